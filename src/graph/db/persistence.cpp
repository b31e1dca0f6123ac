/*
 * Saves and loads graph databases kept in a root directory that holds manifest.json, a writer lock
 * file and a .snapshots directory with one generation per save. A save takes the writer lock
 * exclusively and removes leftovers. It then writes a generation into a staging directory, loads
 * it back as a reader would, renames it into place, and only then publishes a manifest naming it;
 * old generations that hold no lease are removed last. A load holds the same lock shared only
 * while it reads the manifest and leases the named generation. It then reads that generation's
 * files, checking each size and blake3 checksum against the manifest. Graph-only generations carry
 * a corpus file, and retrieval generations carry a retrieval database directory instead.
 */
#include "graph/db/persistence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/json_reader.h"
#include "core/base/json_writer.h"
#include "core/storage/file_io.h"
#include "core/storage/generation_directory.h"
#include "core/storage/snapshot_files.h"
#include "core/storage/checksums.h"
#include "graph/format/snapshot.h"
#include "graph/format/storage_checks.h"

namespace tallowbridge::graph {
namespace {

constexpr std::string_view kManifestName = "manifest.json";
constexpr std::string_view kLockName = ".writer.lock";
constexpr std::string_view kSnapshotsName = ".snapshots";
constexpr std::string_view kStagingPrefix = ".staging-";
constexpr std::string_view kLeaseName = ".lease";
// Any manifest whose format_version differs from this is refused, both on load and when a save
// reads the manifest it is about to replace.
constexpr std::uint32_t kFormatVersion = kGraphManifestFormatVersion;

// "could not {action} '{path}': {system error}"
std::unexpected<GraphError> io_failure(std::string_view action, const std::string& path,
                                       int error_number) {
  // Every I/O failure becomes an InvalidSnapshot error, so callers see one error kind for damaged
  // files and failing system calls alike; the text ends with strerror of the errno given.
  return graph_fail(graph_errors::InvalidSnapshot{"could not " + std::string(action) + " '" + path +
                                                  "': " + std::strerror(error_number)});
}
std::unexpected<GraphError> io_failure(std::string_view action, const std::string& path,
                                       std::string_view reason) {
  return graph_fail(graph_errors::InvalidSnapshot{"could not " + std::string(action) + " '" + path +
                                                  "': " + std::string(reason)});
}
std::unexpected<GraphError> invalid(std::string message) {
  return graph_fail(graph_errors::InvalidSnapshot{std::move(message)});
}

namespace gd = generation_directory;

// A failed step of the generation directory in the words of graph errors.
std::unexpected<GraphError> io_failure(std::string_view action, const gd::Failure& failure) {
  return io_failure(action, failure.path, failure.error_number);
}
std::unexpected<GraphError> io_failure(const gd::Failure& failure) {
  // Only these four steps get their own verb; every other step of the generation directory is
  // reported as "write file".
  switch (failure.step) {
    case gd::Step::CreateFile:
      return io_failure("create file", failure);
    case gd::Step::SyncFile:
      return io_failure("sync file", failure);
    case gd::Step::SyncDirectory:
      return io_failure("sync directory", failure);
    case gd::Step::OpenLockFile:
      return io_failure("open lock file", failure);
    default:
      return io_failure("write file", failure);
  }
}

// ---------------------------------------------------------------- file steps

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

GraphStatus write_synced(const std::string& path, std::string_view bytes) {
  if (auto written = gd::write_synced(path, bytes); !written) return io_failure(written.error());
  return {};
}

GraphStatus sync_directory(const std::string& path) {
  if (auto synced = gd::sync_directory(path); !synced) return io_failure(synced.error());
  return {};
}

GraphStatus make_directory(const std::string& path, std::string_view action) {
  // mkdir fails with EEXIST on an existing path, so this is used only where the directory must be
  // new: a staging directory named by a fresh id, and the payload directories inside it. The
  // process umask narrows the 0777 mode.
  if (::mkdir(path.c_str(), 0777) != 0) return io_failure(action, path, errno);
  return {};
}

GraphStatus make_directories(const std::string& path, std::string_view action) {
  if (auto made = gd::make_directories(path); !made) return io_failure(action, made.error());
  return {};
}

// The same function produces the manifest's checksums on save and the values compared on load, so
// both sides hash the same bytes in the same way.
std::string checksum(std::string_view bytes) { return blake3_hex(as_bytes(bytes)); }

GraphStatus verify_checksum(std::string_view label, std::string_view bytes,
                            const std::string& expected) {
  // The error names only which payload (corpus, schema or graph) differs, not the two digests.
  if (checksum(bytes) != expected) {
    return invalid("graph " + std::string(label) +
                   " checksum mismatch; restore or rebuild the database");
  }
  return {};
}

// The whole payload, which must be a regular file (a link is followed) of
// exactly the manifest's size. Nothing past that size is read, and opening
// never blocks on a FIFO or device.
// A payload file opened and inspected, to be read later.
struct OpenPayload {
  // The descriptor stays open from the check until the read, so the file whose type and size were
  // checked is the file that gets read, even if the path is replaced meanwhile.
  FileDescriptor fd;
  std::string path;
  std::uint64_t size = 0;
  // Views the caller's label; every caller passes a string literal.
  std::string_view label;
};

GraphExpected<OpenPayload> open_payload(std::string path, std::uint64_t expected,
                                        std::string_view label) {
  const std::string inspect = "inspect graph " + std::string(label) + " payload";
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and the regular-file
  // check below then refuses it. O_CLOEXEC keeps the descriptor out of child processes.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return io_failure(inspect, path, errno);
  struct stat info{};
  // fstat on the open descriptor, not stat on the path, so the type and size belong to the same
  // file.
  if (::fstat(fd.get(), &info) != 0) return io_failure(inspect, path, errno);
  if (!S_ISREG(info.st_mode)) return io_failure(inspect, path, "not a regular file");
  const auto actual = static_cast<std::uint64_t>(info.st_size);
  // A size mismatch is reported as a damaged snapshot before any byte is read. For example, a
  // manifest size of 1024 and a file size of 1000 give "graph schema payload size 1000 does not
  // match manifest 1024".
  if (actual != expected) {
    return invalid("graph " + std::string(label) + " payload size " + std::to_string(actual) +
                   " does not match manifest " + std::to_string(expected));
  }
  return OpenPayload{std::move(fd), std::move(path), actual, label};
}

GraphExpected<std::string> read_payload(OpenPayload payload) {
  // The buffer is sized to the checked size, so reading stops there even if the file has grown
  // since.
  std::string bytes(payload.size, '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(payload.fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // An interrupted read moved no bytes, so the same read is retried.
      if (errno == EINTR) continue;
      return io_failure("read graph " + std::string(payload.label) + " payload", payload.path,
                        errno);
    }
    // A file that shrank after the size check ends early; this is an error rather than a short
    // buffer.
    if (n == 0) {
      return io_failure("read graph " + std::string(payload.label) + " payload", payload.path,
                        "the file ended before its recorded size");
    }
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

GraphExpected<std::string> read_exact_payload(std::string path, std::uint64_t expected,
                                              std::string_view label) {
  TB_ASSIGN_OR_RETURN(OpenPayload payload, open_payload(std::move(path), expected, label));
  return read_payload(std::move(payload));
}

// ---------------------------------------------------------------- locks
//
// Lock and lease files are never opened through a symbolic link: a link is
// refused with the open error.

// `.writer.lock`: exclusive, without waiting, for a save; shared, waiting,
// while a database is opened. Dropping it unlocks and closes.
GraphExpected<gd::FileLock> try_acquire_writer_lock(const std::string& root) {
  auto lock = gd::try_lock_exclusive(join_path(root, kLockName), false);
  if (!lock) {
    if (lock.error().step == gd::Step::OpenLockFile) return io_failure(lock.error());
    // EWOULDBLOCK means another holder has the lock. It becomes WriterActive naming the root, so a
    // second save is refused immediately instead of waiting.
    if (lock.error().error_number == EWOULDBLOCK) {
      return graph_fail(graph_errors::WriterActive{root});
    }
    return io_failure("acquire graph database writer lock", lock.error());
  }
  return std::move(*lock);
}

GraphExpected<gd::FileLock> acquire_open_lock(const std::string& root) {
  // Waits for a running save to release its exclusive lock, so the manifest is read while no save
  // holds it. While any opener holds the shared lock, a save's non-waiting attempt fails with
  // WriterActive.
  auto lock = gd::lock_shared(join_path(root, kLockName));
  if (!lock) {
    if (lock.error().step == gd::Step::OpenLockFile) return io_failure(lock.error());
    return io_failure("acquire graph database open lock", lock.error());
  }
  return std::move(*lock);
}

GraphExpected<GenerationLease> acquire_generation_lease(const std::string& generation) {
  auto lease = GenerationLease::acquire(generation, kLeaseName);
  if (!lease) {
    // A failure at the lock step is worded as acquiring the lease; failures at other steps, such
    // as opening the lease file, keep their own verb.
    if (lease.error().step == gd::Step::Lock) {
      return io_failure("acquire graph generation lease", lease.error());
    }
    return io_failure(lease.error());
  }
  return std::move(*lease);
}

// Removes leftover staging directories and unleased old generations before a
// save; a failure to list the directory fails the save.
GraphStatus preclean_snapshots(const std::string& snapshots,
                               const std::optional<std::string>& active) {
  auto names = gd::list_directory(snapshots);
  if (!names) {
    return io_failure(names.error().step == gd::Step::ListDirectory ? "list graph snapshots"
                                                                     : "read graph snapshot entry",
                      names.error());
  }
  for (const std::string& name : *names) {
    // Every staging directory is removed whatever its age: the caller already holds the writer
    // lock, so no other save can be writing one.
    if (name.starts_with(kStagingPrefix)) {
      gd::remove_entry(snapshots, name);  // a link is removed as a link
    } else if (!active || name != *active) {
      gd::remove_unleased_generation(snapshots, name, kLeaseName);
    }
  }
  return {};
}

// Removes the generations but `active` that nobody holds a lease on.
void cleanup_unreferenced_snapshots(const std::string& snapshots, const std::string& active) {
  // Runs after the new manifest is published, so failures are ignored here: the save has already
  // succeeded.
  const auto names = gd::list_directory(snapshots);
  if (!names) return;
  for (const std::string& name : *names) {
    if (name != active) gd::remove_unleased_generation(snapshots, name, kLeaseName);
  }
}

// "g{generation}-{nanoseconds}-{process id}".
GraphExpected<std::string> next_snapshot_id(std::uint64_t generation) {
  // For generation 7 this gives an id such as "g7-123456789-4242". Every character is a letter,
  // digit or '-', and with at most 20 digits per number the id stays far below the 128-character
  // limit that is_safe_snapshot_id enforces.
  const std::int64_t nanos = gd::clock_nanoseconds();
  // A negative reading is refused rather than formatted, so the middle field is always a
  // non-negative count.
  if (nanos < 0) {
    return invalid("system clock precedes Unix epoch: the clock reads " + std::to_string(nanos) +
                   " ns before 1970-01-01");
  }
  return "g" + std::to_string(generation) + "-" + std::to_string(nanos) + "-" +
         std::to_string(::getpid());
}

bool is_safe_snapshot_id(std::string_view id) {
  // The id becomes a directory name under .snapshots. Allowing only letters, digits and '-' keeps
  // out '/' and '.', and so "..", so a manifest cannot name a path outside that directory.
  if (id.empty() || id.size() > 128) return false;
  for (const char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_lower_hex_digest(std::string_view text) {
  // 64 hex characters encode the 32-byte blake3 digest. Uppercase is refused, so a stored checksum
  // compares against a freshly computed one as an exact string.
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// ---------------------------------------------------------------- manifests

using Manifest = GraphManifest;

// validate_manifest requires the manifest's capability to match the flag the caller passed. A
// retrieval load therefore refuses a graph-only manifest, and a graph-only load refuses a
// retrieval one.
std::string_view capability_of(bool retrieval) { return retrieval ? "graph_retrieval" : "graph"; }

std::string encode_manifest(const Manifest& m) {
  JsonWriter w(JsonWriter::Style::Pretty);
  w.begin_object();
  w.key("format_version");
  w.u64(m.format_version);
  w.key("capability");
  w.string(m.capability);
  w.key("snapshot_id");
  w.string(m.snapshot_id);
  w.key("corpus_id");
  w.string(m.corpus_id);
  w.key("generation");
  w.u64(m.generation);
  w.key("schema_hash");
  write_schema_hash_json(w, m.schema_hash);
  // Retrieval manifests carry neither corpus_bytes nor a corpus checksum, because their corpus
  // lives in the retrieval directory; the reader skips the same two fields.
  if (!m.retrieval) {
    w.key("corpus_bytes");
    w.u64(m.corpus_bytes);
  }
  w.key("schema_bytes");
  w.u64(m.schema_bytes);
  w.key("graph_bytes");
  w.u64(m.graph_bytes);
  w.key("checksums");
  w.begin_object();
  w.key("algorithm");
  w.string(m.algorithm);
  if (!m.retrieval) {
    w.key("corpus");
    w.string(m.corpus_checksum);
  }
  w.key("schema");
  w.string(m.schema_checksum);
  w.key("graph");
  w.string(m.graph_checksum);
  w.end_object();
  w.end_object();
  return std::move(w).take();
}

JsonResult<std::string> read_text(json::element value) {
  TB_ASSIGN_OR_RETURN(const std::string_view text, json::as_string(value));
  return std::string(text);
}

JsonResult<Manifest> read_manifest_json(json::element root, bool retrieval) {
  // Positions in this array are used below: index 6 is corpus_bytes and index 9 is checksums.
  static constexpr std::array<std::string_view, 10> kGraphNames = {
      "format_version", "capability",   "snapshot_id",  "corpus_id",   "generation",
      "schema_hash",    "corpus_bytes", "schema_bytes", "graph_bytes", "checksums"};
  static constexpr std::array<std::string_view, 4> kGraphChecksums = {"algorithm", "corpus",
                                                                      "schema", "graph"};
  static constexpr std::array<std::string_view, 3> kRetrievalChecksums = {"algorithm", "schema",
                                                                          "graph"};
  TB_ASSIGN_OR_RETURN(const auto m, json::struct_members(root,
                                                         retrieval ? "struct GraphRetrievalManifest"
                                                                   : "struct GraphOnlyManifest",
                                                         kGraphNames));
  Manifest out;
  out.retrieval = retrieval;
  for (std::size_t i = 0; i < kGraphNames.size(); ++i) {
    // For retrieval, corpus_bytes may be absent, and it is never read even when present.
    if (retrieval && i == 6) continue;  // no corpus size
    if (!m[i]) return json::missing_field(kGraphNames[i]);
  }
  TB_ASSIGN_OR_RETURN(const std::uint64_t version, json::as_u64(*m[0]));
  // The version is read as u64 and range-checked, so 4294967296 is refused with a u32 message
  // instead of being truncated to 0.
  if (version > 0xFFFFFFFFu) {
    return json::error("invalid value: integer `" + std::to_string(version) + "`, expected u32");
  }
  out.format_version = static_cast<std::uint32_t>(version);
  TB_ASSIGN_OR_RETURN(out.capability, read_text(*m[1]));
  TB_ASSIGN_OR_RETURN(out.snapshot_id, read_text(*m[2]));
  TB_ASSIGN_OR_RETURN(out.corpus_id, read_text(*m[3]));
  TB_ASSIGN_OR_RETURN(out.generation, json::as_u64(*m[4]));
  TB_ASSIGN_OR_RETURN(out.schema_hash, read_schema_hash(*m[5]));
  if (!retrieval) {
    TB_ASSIGN_OR_RETURN(out.corpus_bytes, json::as_u64(*m[6]));
  }
  TB_ASSIGN_OR_RETURN(out.schema_bytes, json::as_u64(*m[7]));
  TB_ASSIGN_OR_RETURN(out.graph_bytes, json::as_u64(*m[8]));
  if (retrieval) {
    TB_ASSIGN_OR_RETURN(const auto c,
                        json::struct_members(*m[9], "struct Checksums", kRetrievalChecksums));
    for (std::size_t i = 0; i < c.size(); ++i) {
      if (!c[i]) return json::missing_field(kRetrievalChecksums[i]);
    }
    TB_ASSIGN_OR_RETURN(out.algorithm, read_text(*c[0]));
    TB_ASSIGN_OR_RETURN(out.schema_checksum, read_text(*c[1]));
    TB_ASSIGN_OR_RETURN(out.graph_checksum, read_text(*c[2]));
  } else {
    TB_ASSIGN_OR_RETURN(const auto c,
                        json::struct_members(*m[9], "struct GraphOnlyChecksums", kGraphChecksums));
    for (std::size_t i = 0; i < c.size(); ++i) {
      if (!c[i]) return json::missing_field(kGraphChecksums[i]);
    }
    TB_ASSIGN_OR_RETURN(out.algorithm, read_text(*c[0]));
    TB_ASSIGN_OR_RETURN(out.corpus_checksum, read_text(*c[1]));
    TB_ASSIGN_OR_RETURN(out.schema_checksum, read_text(*c[2]));
    TB_ASSIGN_OR_RETURN(out.graph_checksum, read_text(*c[3]));
  }
  return out;
}

GraphStatus validate_manifest(const Manifest& m) {
  // Version and capability are checked together. For example, a graph-only manifest at version 3
  // gives "unsupported graph database capability format version 3 (graph)".
  if (m.format_version != kFormatVersion || m.capability != capability_of(m.retrieval)) {
    return graph_fail(graph_errors::IncompatibleVersion{
        std::string(m.retrieval ? "unsupported graph retrieval capability format version "
                                : "unsupported graph database capability format version ") +
        std::to_string(m.format_version) + " (" + m.capability + ")"});
  }
  if (!is_safe_snapshot_id(m.snapshot_id)) {
    return invalid("manifest snapshot ID is not a safe path component");
  }
  if (m.algorithm != "blake3") return invalid("manifest checksum algorithm must be blake3");
  // For retrieval manifests the corpus entry is skipped by its label, so only the schema and graph
  // checksums must be valid digests there.
  const std::pair<std::string_view, const std::string*> checksums[] = {
      {"corpus", &m.corpus_checksum}, {"schema", &m.schema_checksum}, {"graph", &m.graph_checksum}};
  for (const auto& [label, value] : checksums) {
    if (m.retrieval && label == "corpus") continue;
    if (!is_lower_hex_digest(*value)) {
      return invalid("manifest " + std::string(label) +
                     " checksum must be 64 lowercase hexadecimal characters");
    }
  }
  return {};
}

}  // namespace

std::string encode_graph_manifest(const GraphManifest& manifest) {
  return encode_manifest(manifest);
}

GraphExpected<GraphManifest> parse_graph_manifest(std::string_view text, bool retrieval) {
  auto document = JsonDocument::parse(text);
  // JSON syntax errors and shape errors share one prefix and the InvalidSnapshot kind, while
  // validate_manifest keeps its own kinds, such as IncompatibleVersion.
  if (!document) return invalid("could not decode graph manifest: " + document.error().message);
  auto manifest = read_manifest_json(document->root(), retrieval);
  if (!manifest) return invalid("could not decode graph manifest: " + manifest.error().message);
  TB_TRY(validate_manifest(*manifest));
  return std::move(*manifest);
}

namespace {

// Reads, parses and validates the root's manifest.json.
GraphExpected<Manifest> read_manifest(const std::string& root, bool retrieval) {
  const std::string path = join_path(root, kManifestName);
  // The manifest gets the same non-blocking open and regular-file check as the payloads, but it
  // has no expected size and is read to end of file.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return io_failure("read graph manifest", path, errno);
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0) return io_failure("read graph manifest", path, errno);
  if (!S_ISREG(info.st_mode)) return io_failure("read graph manifest", path, "not a regular file");
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_failure("read graph manifest", path, errno);
    }
    // Unlike read_payload, an early end is accepted: the text is cut to the bytes read, and any
    // truncation then shows up as a JSON error.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  return parse_graph_manifest(text, retrieval);
}

// ---------------------------------------------------------------- generations

struct GraphFiles {
  std::string schema;
  std::string graph;
};

// Reads and verifies schema.json and graph.bin of a generation.
GraphExpected<GraphFiles> read_graph_files(const std::string& generation, const Manifest& m) {
  // Used by the retrieval load; the schema and graph bytes are held together, and the caller
  // checks their checksums.
  const std::string graph_dir = join_path(generation, "graph");
  GraphFiles files;
  TB_ASSIGN_OR_RETURN(files.schema, read_exact_payload(join_path(graph_dir, "schema.json"),
                                                       m.schema_bytes, "schema"));
  TB_ASSIGN_OR_RETURN(
      files.graph, read_exact_payload(join_path(graph_dir, "graph.bin"), m.graph_bytes, "graph"));
  return files;
}

GraphExpected<GraphEngine> decode_graph(const CorpusIndex& corpus, GraphFiles files,
                                        const Manifest& m) {
  // decode_snapshot gets the manifest's schema_hash together with both payloads and the corpus the
  // graph is decoded against.
  TB_ASSIGN_OR_RETURN(
      GraphParts parts,
      decode_snapshot(corpus, GraphSnapshotPayload{std::move(files.schema), std::move(files.graph),
                                                   m.schema_hash}));
  return GraphEngine::from_parts(std::move(parts.schema), std::move(parts.storage));
}

// Every file is opened and its size checked first; then the corpus is read,
// checked and decoded, and its bytes dropped, before the graph file is read,
// so that the two files' bytes are never held at once.
GraphExpected<GraphDatabase> load_graph_only_generation(const std::string& generation,
                                                        const Manifest& m) {
  const std::string graph_dir = join_path(generation, "graph");
  // All three files are opened and size-checked before any read, so a missing or wrong-size file
  // fails the load before any large read.
  TB_ASSIGN_OR_RETURN(
      OpenPayload corpus_file,
      open_payload(join_path(join_path(generation, "corpus"), "corpus.bin"), m.corpus_bytes,
                   "corpus"));
  TB_ASSIGN_OR_RETURN(OpenPayload schema_file,
                      open_payload(join_path(graph_dir, "schema.json"), m.schema_bytes, "schema"));
  TB_ASSIGN_OR_RETURN(OpenPayload graph_file,
                      open_payload(join_path(graph_dir, "graph.bin"), m.graph_bytes, "graph"));
  TB_ASSIGN_OR_RETURN(std::string corpus_bytes, read_payload(std::move(corpus_file)));
  GraphFiles files;
  TB_ASSIGN_OR_RETURN(files.schema, read_payload(std::move(schema_file)));
  // Checksums are checked after reading and before decoding, so bytes that differ from the
  // manifest never reach a decoder.
  TB_TRY(verify_checksum("corpus", corpus_bytes, m.corpus_checksum));
  TB_TRY(verify_checksum("schema", files.schema, m.schema_checksum));
  TB_ASSIGN_OR_RETURN(CorpusIndex corpus, CorpusIndex::from_snapshot_bytes(corpus_bytes));
  // Swapping with an empty string frees the buffer, which clear() would keep. This is what keeps
  // the corpus and graph bytes from being held at once.
  std::string().swap(corpus_bytes);
  // Ties the decoded corpus to the manifest: its id and generation must equal the ones recorded
  // there.
  if (corpus.corpus_id().view() != m.corpus_id || corpus.generation() != m.generation) {
    return invalid("corpus identity or generation does not match the graph manifest");
  }
  TB_ASSIGN_OR_RETURN(files.graph, read_payload(std::move(graph_file)));
  TB_TRY(verify_checksum("graph", files.graph, m.graph_checksum));
  TB_ASSIGN_OR_RETURN(GraphEngine engine, decode_graph(corpus, std::move(files), m));
  return GraphDatabase(std::move(corpus), std::move(engine));
}

GraphExpected<GraphRetrievalDatabase> load_graph_retrieval_generation(const std::string& generation,
                                                                      const Manifest& m) {
  // The retrieval database reads its own directory; only its corpus identity is checked against
  // the manifest here.
  TB_ASSIGN_OR_RETURN(RetrievalDatabase database,
                      RetrievalDatabase::load(join_path(generation, "retrieval")));
  if (database.corpus().corpus_id().view() != m.corpus_id ||
      database.corpus().generation() != m.generation) {
    return invalid("retrieval corpus identity or generation does not match the graph manifest");
  }
  TB_ASSIGN_OR_RETURN(GraphFiles files, read_graph_files(generation, m));
  TB_TRY(verify_checksum("schema", files.schema, m.schema_checksum));
  TB_TRY(verify_checksum("graph", files.graph, m.graph_checksum));
  TB_ASSIGN_OR_RETURN(GraphEngine engine, decode_graph(database.corpus(), std::move(files), m));
  return GraphRetrievalDatabase::from_parts(std::move(database), std::move(engine));
}

// ---------------------------------------------------------------- saving

// What the two capabilities do differently in a save.
struct SaveTarget {
  bool retrieval = false;
  // Non-null in every save; for retrieval it is the retrieval database's corpus.
  const CorpusIndex* corpus = nullptr;
  const GraphEngine* engine = nullptr;
  // Null for a graph-only save, which never reads it.
  const RetrievalDatabase* database = nullptr;  // retrieval only
};

// Removes the staging directory `name` of `snapshots` unless the save got
// past publishing it.
class StagingGuard {
 public:
  StagingGuard(std::string snapshots, std::string name)
      : snapshots_(std::move(snapshots)), name_(std::move(name)) {}
  ~StagingGuard() {
    // Runs on every early return after the staging directory is made, so a failed save leaves no
    // staged generation behind.
    if (!name_.empty()) gd::remove_entry(snapshots_, name_);
  }
  // Called right after the rename, when the staging name no longer exists and the published
  // directory must stay.
  void dismiss() { name_.clear(); }
  StagingGuard(const StagingGuard&) = delete;
  StagingGuard& operator=(const StagingGuard&) = delete;

 private:
  std::string snapshots_;
  std::string name_;
};

GraphExpected<GraphDatabaseFileSizes> save(const SaveTarget& target, const std::string& root) {
  TB_TRY(make_directories(root, target.retrieval ? "create graph retrieval database directory"
                                                 : "create graph database directory"));
  // The lock lives until save returns by any path, so it still covers the final clean-up.
  TB_ASSIGN_OR_RETURN(const gd::FileLock lock, try_acquire_writer_lock(root));
  const std::string snapshots = join_path(root, kSnapshotsName);
  // The clean-up below removes entries of `.snapshots`; through a link it
  // would remove another tree's directories, so only a real one is used.
  if (auto made = gd::make_real_directory(snapshots); !made) {
    if (made.error().step == gd::Step::NotRealDirectory) {
      return io_failure("create graph snapshots directory", snapshots, "not a real directory");
    }
    return io_failure("create graph snapshots directory", made.error());
  }

  std::optional<std::string> active;
  struct stat info{};
  // lstat sees the manifest even when it is a link. A manifest that is present but unreadable or
  // invalid fails the save rather than being overwritten.
  if (::lstat(join_path(root, kManifestName).c_str(), &info) == 0) {
    TB_ASSIGN_OR_RETURN(Manifest current, read_manifest(root, target.retrieval));
    active = std::move(current.snapshot_id);
  }
  // Runs under the writer lock and before anything is written, so the active generation is known
  // and kept.
  TB_TRY(preclean_snapshots(snapshots, active));
  gd::remove_temporary_manifests(root);

  const CorpusIndex& corpus = *target.corpus;
  // The graph payload is encoded before anything is written: a graph the
  // format cannot hold is refused with nothing left behind.
  TB_ASSIGN_OR_RETURN(const GraphSnapshotPayload payload,
                      encode_snapshot(target.engine->storage(), target.engine->schema(),
                                      corpus.corpus_id().view(), corpus.generation()));
  TB_ASSIGN_OR_RETURN(const std::string id, next_snapshot_id(corpus.generation()));
  const std::string staging_name = std::string(kStagingPrefix) + id;
  const std::string staging = join_path(snapshots, staging_name);
  const std::string final_dir = join_path(snapshots, id);
  // make_directory fails if the name exists, so two saves can never share a staging directory.
  TB_TRY(make_directory(staging, "create staged graph snapshot"));
  StagingGuard guard(snapshots, staging_name);
  // The lease file is written in staging, so the generation can be leased as soon as it is
  // published; loads lock this file.
  TB_TRY(write_synced(join_path(staging, kLeaseName), ""));

  Manifest m;
  m.retrieval = target.retrieval;
  m.capability = std::string(capability_of(target.retrieval));
  m.snapshot_id = id;
  m.corpus_id = corpus.corpus_id().str();
  m.generation = corpus.generation();

  const std::string graph_dir = join_path(staging, "graph");
  std::vector<std::string> synced_dirs;
  // The retrieval database saves itself into its own directory, which is therefore not created
  // here; only the graph directory is made next to it.
  if (target.retrieval) {
    const std::string retrieval_dir = join_path(staging, "retrieval");
    TB_TRY(target.database->save(retrieval_dir));
    TB_TRY(make_directory(graph_dir, "create graph payload directory"));
    synced_dirs = {retrieval_dir, graph_dir};
  } else {
    const std::string corpus_dir = join_path(staging, "corpus");
    TB_TRY(make_directory(corpus_dir, "create corpus payload directory"));
    TB_TRY(make_directory(graph_dir, "create graph payload directory"));
    synced_dirs = {corpus_dir, graph_dir};
  }
  if (!target.retrieval) {
    // The checksum and size come from the same bytes that were written, and those bytes are freed
    // when this block ends.
    TB_ASSIGN_OR_RETURN(const std::string corpus_bytes, corpus.snapshot_bytes());
    TB_TRY(write_synced(join_path(join_path(staging, "corpus"), "corpus.bin"), corpus_bytes));
    m.corpus_bytes = corpus_bytes.size();
    m.corpus_checksum = checksum(corpus_bytes);
  }
  TB_TRY(write_synced(join_path(graph_dir, "schema.json"), payload.schema_bytes));
  TB_TRY(write_synced(join_path(graph_dir, "graph.bin"), payload.graph_bytes));
  m.schema_hash = payload.schema_hash;
  m.schema_bytes = payload.schema_bytes.size();
  m.graph_bytes = payload.graph_bytes.size();
  m.schema_checksum = checksum(payload.schema_bytes);
  m.graph_checksum = checksum(payload.graph_bytes);

  // Verify before publishing: the manifest as a reader checks it, then a
  // full load of the staged generation.
  TB_TRY(validate_manifest(m));
  if (target.retrieval) {
    // Loads the staging directory, not the final one, and discards the result; any failure returns
    // with nothing published and the guard removes the staging directory.
    TB_TRY(load_graph_retrieval_generation(staging, m));
  } else {
    TB_TRY(load_graph_only_generation(staging, m));
  }
  // The payload directories are synced before staging, and staging is synced before the rename, so
  // the new entries are durable before the generation appears under its final name.
  for (const std::string& dir : synced_dirs) TB_TRY(sync_directory(dir));
  TB_TRY(sync_directory(staging));

  if (auto renamed = gd::rename_into_place(staging, final_dir); !renamed) {
    return io_failure("publish graph snapshot", renamed.error());
  }
  guard.dismiss();
  // Makes the rename durable before the manifest points at the new generation.
  TB_TRY(sync_directory(snapshots));

  // The manifest is published last, so readers see the old manifest and its generation until this
  // succeeds. If it fails, the new generation stays unreferenced, and the next save's preclean
  // removes it because it is not active.
  if (auto published = gd::publish_manifest(root, gd::temporary_manifest_name(id),
                                             std::string(kManifestName), encode_manifest(m));
      !published) {
    if (published.error().step == gd::Step::Rename) {
      return io_failure("activate graph manifest", published.error());
    }
    return io_failure(published.error());
  }
  cleanup_unreferenced_snapshots(snapshots, id);
  return GraphDatabaseFileSizes{m.corpus_bytes, m.schema_bytes, m.graph_bytes};
}

// ---------------------------------------------------------------- loading

template <class Database, class LoadGeneration>
GraphExpected<Database> load(const std::string& root, bool retrieval, LoadGeneration&& generation) {
  std::optional<GenerationLease> lease;
  std::string directory;
  Manifest m;
  {
    // Opening creates nothing where there is no database: without a
    // manifest the load fails as reading it does, before any lock file.
    struct stat info{};
    // With no manifest, read_manifest runs only to return its error, so a missing database fails
    // before the lock file is created.
    if (::stat(join_path(root, kManifestName).c_str(), &info) != 0) {
      TB_TRY(read_manifest(root, retrieval));
    }
    // Held only within these braces: long enough to read the manifest and lease the generation it
    // names.
    TB_ASSIGN_OR_RETURN(const gd::FileLock opening, acquire_open_lock(root));
    TB_ASSIGN_OR_RETURN(m, read_manifest(root, retrieval));
    directory = join_path(join_path(root, kSnapshotsName), m.snapshot_id);
    // The lease is taken while the open lock still excludes saves, so no save can remove the
    // generation between reading the manifest and leasing it.
    TB_ASSIGN_OR_RETURN(GenerationLease held, acquire_generation_lease(directory));
    lease.emplace(std::move(held));
  }  // the open lock is released here; the lease stays
  // Files are read after the open lock is released; from here on only the lease protects the
  // generation directory.
  TB_ASSIGN_OR_RETURN(Database database, generation(directory, m));
  // The lease moves into the database and is released when the database is destroyed.
  database.attach_lease(std::move(*lease));
  return database;
}

}  // namespace

GraphExpected<GraphDatabaseFileSizes> save_graph_database(const GraphDatabase& database,
                                                          const std::string& root) {
  return save(SaveTarget{false, &database.corpus(), &database.engine(), nullptr}, root);
}

GraphExpected<GraphDatabaseFileSizes> save_graph_retrieval_database(
    const GraphRetrievalDatabase& database, const std::string& root) {
  return save(SaveTarget{true, &database.corpus(), &database.engine(), &database.database()}, root);
}

GraphExpected<GraphDatabase> load_graph_database(const std::string& root) {
  return load<GraphDatabase>(root, false, load_graph_only_generation);
}

GraphExpected<GraphRetrievalDatabase> load_graph_retrieval_database(const std::string& root) {
  return load<GraphRetrievalDatabase>(root, true, load_graph_retrieval_generation);
}

// A validation runs every check of a load first, so that it refuses what a
// load refuses with the same error; then it proves the graph by rebuilding
// it from the loaded corpus and schema.
GraphStatus validate_graph_database(const std::string& root) {
  TB_ASSIGN_OR_RETURN(const GraphDatabase database, load_graph_database(root));
  // Compares the loaded graph storage with one rebuilt from the loaded corpus under the loaded
  // schema, so the check covers the graph's content and not just its checksums.
  return check_against_rebuild(database.engine().storage(), database.corpus(),
                               database.engine().schema());
}

GraphStatus validate_graph_retrieval_database(const std::string& root) {
  TB_ASSIGN_OR_RETURN(const GraphRetrievalDatabase database, load_graph_retrieval_database(root));
  return check_against_rebuild(database.engine().storage(), database.corpus(),
                               database.engine().schema());
}

}  // namespace tallowbridge::graph
