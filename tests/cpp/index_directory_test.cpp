/*
 * Exercises persisting an ExactVectorIndex to a directory and reading it back. save_to_dir takes
 * an exclusive lock on .save.lock, writes the payload files into a fresh directory under
 * .snapshots, and publishes manifest.json naming that snapshot. It also clears older snapshots and
 * leftovers. load_from_dir and validate_dir read the manifest, check it, compare file sizes and
 * then SHA-256 checksums, and only then decode the payloads. refresh_manifest rewrites sizes and
 * checksums after a test alters a file, so the damage reaches the decoders instead of being caught
 * by the checksums.
 */
#include "core/storage/index_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>

#include "address_space.h"
#include "byte_builder.h"
#include "core/storage/file_io.h"
#include "core/storage/payload_files.h"
#include "core/storage/checksums.h"

using namespace tallowbridge;
namespace fs = std::filesystem;

namespace {

// Each test gets a unique directory under /tmp, made by mkdtemp and removed recursively when the
// object goes out of scope.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/tb-index-dir-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() {
    // Removal errors are swallowed, so cleanup in the destructor cannot throw.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string path() const { return path_; }
  // Joins a file or subpath name onto the temporary directory and returns the result as a string.
  std::string operator/(std::string_view name) const { return (fs::path(path_) / name).string(); }

 private:
  std::string path_;
};

// Returns the whole file as raw bytes. A file that cannot be opened yields an empty string,
// because the stream iterator starts at end.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates and replaces the file contents, creating the file if needed.
void write_text(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

MetadataValue S(std::string v) { return MetadataValue::string(std::move(v)); }
MetadataValue I(std::int64_t v) { return MetadataValue::integer(v); }

// Three documents (one replaced, so one chunk is tombstoned), two metadata
// fields, text for keyword search.
ExactVectorIndex sample_index(VectorEncoding encoding = VectorEncoding::I8ScalarQuantized) {
  // Builds a three-dimensional cosine index holding five stored chunks. The second upsert of
  // "beta" replaces its earlier chunk, which stays stored but tombstoned. That gives 4 active
  // chunks and a generation of 4 after four upserts, numbers SaveLoadRoundTripAndLayout asserts.
  auto index = std::move(*ExactVectorIndex::try_with_config(3, VectorMetric::Cosine, encoding));
  // A failed upsert is reported through EXPECT_TRUE, so the test records the failure but keeps
  // building the index.
  auto add = [&](std::string id, std::vector<ChunkInput> chunks, MetadataMap metadata) {
    auto r =
        index.upsert_document(Document{std::move(id), "", std::move(metadata)}, std::move(chunks));
    EXPECT_TRUE(r) << r.error().message();
  };
  add("alpha",
      {{"the quick brown fox", {1, 0, 0}, {}},
       {"jumps over the lazy dog", {0.5, 0.5, 0}, {{"page", I(2)}}}},
      {{"lang", S("en")}});
  add("beta", {{"a stale text", {0, 1, 0}, {}}}, {});
  add("beta", {{"brown bears and quick rivers", {0, 1, 1}, {}}}, {{"lang", S("de")}});
  add("gamma", {{"nothing in common", {0, 0, 1}, {{"page", I(-7)}}}}, {});
  return index;
}

std::string manifest_path(const TempDir& dir) { return dir / "manifest.json"; }

PersistedManifest read_manifest_struct(const TempDir& dir) {
  auto m = PersistedManifest::from_json(read_text(manifest_path(dir)));
  EXPECT_TRUE(m) << m.error();
  return *m;
}

// The snapshot directory that the currently published manifest points to, under .snapshots.
std::string snapshot_dir(const TempDir& dir) {
  return dir / (".snapshots/" + *read_manifest_struct(dir).snapshot_id);
}

// Rewrites the published manifest so that its sizes and checksums match the
// current files (lets a test reach the decoders behind the checksums).
void refresh_manifest(const TempDir& dir) {
  // Uncompressed sizes are left untouched. Tests that change a payload's decoded length set them
  // afterwards themselves.
  PersistedManifest m = read_manifest_struct(dir);
  const std::string data = snapshot_dir(dir);
  auto size = [&](std::string_view name) { return fs::file_size(fs::path(data) / name); };
  auto sum = [&](std::string_view name) { return *sha256_file((fs::path(data) / name).string()); };
  m.vector_bytes = size(kVectorsFileName);
  m.chunk_bytes = size(kChunksFileName);
  m.records_bytes = size(kRecordsFileName);
  m.tombstone_bytes = size(kTombstonesFileName);
  m.checksums->vectors = sum(kVectorsFileName);
  m.checksums->chunks = sum(kChunksFileName);
  m.checksums->records = sum(kRecordsFileName);
  m.checksums->tombstones = sum(kTombstonesFileName);
  // The bm25 size and checksum are filled in only when has_bm25 is set, since validation rejects
  // bm25 data otherwise.
  if (m.has_bm25) {
    m.bm25_bytes = size(kBm25FileName);
    m.checksums->bm25 = sum(kBm25FileName);
  }
  write_text(manifest_path(dir), m.to_json());
}

// Returns the chunk ids of the top 10 vector hits, with no filter, in the order search returns
// them.
std::vector<std::uint64_t> vector_ids(const ExactVectorIndex& index, std::vector<float> query) {
  auto hits = index.search(SearchQuery{std::move(query), std::nullopt, 10});
  EXPECT_TRUE(hits);
  std::vector<std::uint64_t> ids;
  for (const auto& h : *hits) ids.push_back(h.chunk_id);
  return ids;
}

// Returns (chunk id, score) pairs of the top 10 keyword hits, with no filter, so score changes are
// caught as well as order changes.
std::vector<std::pair<std::uint64_t, float>> keyword_hits(const ExactVectorIndex& index,
                                                          std::string_view q) {
  auto hits = index.keyword_search(q, nullptr, 10);
  EXPECT_TRUE(hits);
  std::vector<std::pair<std::uint64_t, float>> out;
  for (const auto& h : *hits) out.emplace_back(h.chunk_id, h.score);
  return out;
}

// Compares configuration, corpus generation and id, every stored chunk, records, identities, and
// the vector payload bytes. It then checks that both indexes answer the same vector query and the
// same keyword query.
void expect_same_index(const ExactVectorIndex& a, const ExactVectorIndex& b) {
  EXPECT_EQ(a.dimension(), b.dimension());
  EXPECT_EQ(a.metric(), b.metric());
  EXPECT_EQ(a.encoding(), b.encoding());
  EXPECT_EQ(a.corpus().generation(), b.corpus().generation());
  EXPECT_EQ(a.corpus().corpus_id(), b.corpus().corpus_id());
  ASSERT_EQ(a.corpus().chunks().size(), b.corpus().chunks().size());
  for (std::size_t i = 0; i < a.corpus().chunks().size(); ++i) {
    EXPECT_EQ(a.corpus().chunks()[i], b.corpus().chunks()[i]) << i;
  }
  EXPECT_EQ(a.corpus().record_store(), b.corpus().record_store());
  EXPECT_EQ(a.corpus().chunk_identities(), b.corpus().chunk_identities());
  EXPECT_EQ(a.vector_store().to_payload_bytes(), b.vector_store().to_payload_bytes());
  EXPECT_EQ(a.active_chunk_count(), b.active_chunk_count());
  EXPECT_EQ(vector_ids(a, {1, 1, 0}), vector_ids(b, {1, 1, 0}));
  EXPECT_EQ(keyword_hits(a, "quick brown"), keyword_hits(b, "quick brown"));
}

// Returns "<loaded>" when the load unexpectedly succeeds, so a following EXPECT_EQ shows a
// readable mismatch instead of failing on a missing error.
std::string error_of(const Result<ExactVectorIndex>& r) {
  EXPECT_FALSE(r.has_value());
  return r ? std::string("<loaded>") : r.error().message();
}

}  // namespace

TEST(IndexDirectory, SaveLoadRoundTripAndLayout) {
  TempDir dir;
  const auto index = sample_index();
  // Passing true stores the keyword index. SavingWithoutKeywordIndexRebuildsItOnLoad shows that
  // false leaves bm25.bin out.
  auto report = save_to_dir(index, dir.path(), true);
  ASSERT_TRUE(report) << report.error().message();

  const PersistedManifest m = read_manifest_struct(dir);
  EXPECT_EQ(m.format_version, 4u);
  EXPECT_TRUE(is_safe_snapshot_id(*m.snapshot_id));
  // The vector count includes the tombstoned chunk (5), while the active count excludes it (4).
  EXPECT_EQ(m.vector_count, 5u);
  EXPECT_EQ(m.active_chunk_count, 4u);
  EXPECT_EQ(m.generation, 4u);
  EXPECT_TRUE(m.has_bm25);
  EXPECT_TRUE(m.has_records);
  // A cosine index records unit_l2 normalisation; the empty dot-product index in the next test
  // records "none".
  EXPECT_EQ(m.normalization, "unit_l2");
  EXPECT_EQ(m.chunk_compression, FileCompression::Zstd);

  const std::string text = read_text(manifest_path(dir));
  // The manifest text is pinned: two-space indentation, format_version first, snapshot_id second,
  // and normalization last. The checksums object names sha256 as its algorithm.
  EXPECT_TRUE(text.starts_with("{\n  \"format_version\": 4,\n  \"snapshot_id\": \"")) << text;
  EXPECT_TRUE(text.ends_with("\"normalization\": \"unit_l2\"\n}")) << text;
  EXPECT_NE(text.find("\n  \"checksums\": {\n    \"algorithm\": \"sha256\",\n    \"vectors\": \""),
            std::string::npos);
  EXPECT_EQ(PersistedManifest::from_json(text).value(), m);

  // The lock file is left in place after the save and stays empty.
  EXPECT_EQ(fs::file_size(dir / ".save.lock"), 0u);
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(snapshot_dir(dir))) files.insert(e.path().filename());
  EXPECT_EQ(files, (std::set<std::string>{"vectors.vec", "chunks.bin", "records.bin", "bm25.bin",
                                          "tombstones.bin"}));

  const IndexFileSizeReport sizes = *persisted_file_sizes(dir.path());
  EXPECT_EQ(*report, sizes);
  EXPECT_EQ(sizes.manifest_bytes, text.size());
  // The tombstone file holds one byte per stored chunk, hence 5 bytes for 5 chunks.
  EXPECT_EQ(sizes.tombstones_bytes, 5u);
  EXPECT_EQ(sizes.vectors_bytes, m.vector_bytes);

  auto loaded = load_from_dir(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().message();
  expect_same_index(index, *loaded);
  // A scope issued before the save is valid against the loaded corpus.
  auto scope = index.corpus().candidate_scope(std::vector<std::uint64_t>{0, 3});
  ASSERT_TRUE(scope);
  EXPECT_TRUE(loaded->corpus().validate_candidate_scope(*scope));
  EXPECT_TRUE(validate_dir(dir.path()));
}

// Every vector encoding must survive a save and load with identical payload bytes and search
// results.
TEST(IndexDirectory, EveryEncodingAndEmptyIndexRoundTrip) {
  for (auto encoding : {VectorEncoding::F32, VectorEncoding::F16, VectorEncoding::BF16,
                        VectorEncoding::I8ScalarQuantized}) {
    TempDir dir;
    const auto index = sample_index(encoding);
    ASSERT_TRUE(save_to_dir(index, dir.path(), true));
    auto loaded = load_from_dir(dir.path());
    ASSERT_TRUE(loaded) << loaded.error().message();
    expect_same_index(index, *loaded);
  }
  TempDir dir;
  // An index with no documents must also save and load, ending with zero chunks.
  auto empty = std::move(
      *ExactVectorIndex::try_with_config(4, VectorMetric::DotProduct, VectorEncoding::F32));
  ASSERT_TRUE(save_to_dir(empty, dir.path(), true));
  EXPECT_EQ(read_manifest_struct(dir).normalization, "none");
  auto loaded = load_from_dir(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->total_chunk_count(), 0u);
}

// Saving with false leaves no bm25.bin and zeroes every bm25 manifest field. The load must still
// answer keyword queries exactly like the original, as expect_same_index checks.
TEST(IndexDirectory, SavingWithoutKeywordIndexRebuildsItOnLoad) {
  TempDir dir;
  const auto index = sample_index();
  ASSERT_TRUE(save_to_dir(index, dir.path(), false));
  const PersistedManifest m = read_manifest_struct(dir);
  EXPECT_FALSE(m.has_bm25);
  EXPECT_EQ(m.bm25_bytes, 0u);
  EXPECT_EQ(m.bm25_compression, FileCompression::None);
  EXPECT_FALSE(m.checksums->bm25);
  EXPECT_FALSE(fs::exists(fs::path(snapshot_dir(dir)) / "bm25.bin"));
  EXPECT_EQ(persisted_file_sizes(dir.path())->bm25_bytes, 0u);
  auto loaded = load_from_dir(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().message();
  expect_same_index(index, *loaded);
}

TEST(IndexDirectory, SecondSaveCleansUpEverythingElse) {
  TempDir dir;
  const auto index = sample_index();
  ASSERT_TRUE(save_to_dir(index, dir.path(), true));
  // Leftovers of interrupted saves and of a legacy directory.
  fs::create_directories(dir / ".snapshots/123-4-5");
  write_text(dir / ".snapshots/123-4-5/vectors.vec", "x");
  write_text(dir / "manifest.123-4-5.tmp", "{");
  write_text(dir / "manifest.json.bak", "not a temporary manifest");
  write_text(dir / "chunks.bin", "legacy");
  write_text(dir / "keep.txt", "unrelated");
  // The second save deletes snapshot directories the manifest does not name, temporary manifests
  // matching manifest.*.tmp, and root payload names such as chunks.bin. It keeps manifest.json.bak
  // and files with unrelated names.
  ASSERT_TRUE(save_to_dir(index, dir.path(), true));
  std::vector<std::string> snapshots;
  for (const auto& e : fs::directory_iterator(dir / ".snapshots"))
    snapshots.push_back(e.path().filename());
  // Only the snapshot named by the newly published manifest is left under .snapshots.
  EXPECT_EQ(snapshots, std::vector<std::string>{*read_manifest_struct(dir).snapshot_id});
  std::set<std::string> root;
  for (const auto& e : fs::directory_iterator(dir.path())) root.insert(e.path().filename());
  EXPECT_EQ(root, (std::set<std::string>{".save.lock", ".snapshots", "manifest.json",
                                         "manifest.json.bak", "keep.txt"}));
}

// A save removes older snapshots, so it refuses a snapshots directory that
// is not the index directory's own, and removes nothing through a link;
// loads follow links, so a directory moved behind one stays readable.
TEST(IndexDirectory, SavesRemoveNothingThroughSymbolicLinks) {
  const auto index = sample_index();
  TempDir foreign;
  fs::create_directories(foreign / "folder");
  write_text(foreign / "folder/file.txt", "foreign");
  auto foreign_intact = [&] { return read_text(foreign / "folder/file.txt") == "foreign"; };
  // The exact error expected when .snapshots exists but is not a real directory.
  auto refusal = [](const std::string& snapshots) {
    return "persistence create snapshots directory failed for '" + snapshots +
           "': not a real directory. Check that the index path exists and is readable when "
           "loading, or that its parent directory is writable when saving";
  };

  // A snapshots directory that is a link to a foreign folder, or a file.
  for (const bool link : {true, false}) {
    TempDir dir;
    if (link) {
      // Two shapes are tried: .snapshots as a link to a foreign folder, and .snapshots as an empty
      // regular file.
      fs::create_directory_symlink(foreign.path(), dir / ".snapshots");
    } else {
      write_text(dir / ".snapshots", "");
    }
    auto saved = save_to_dir(index, dir.path(), true);
    ASSERT_FALSE(saved) << link;
    EXPECT_EQ(saved.error().kind(), ErrorKind::Persistence);
    EXPECT_EQ(saved.error().message(), refusal(dir / ".snapshots"));
    // A refused save publishes no manifest and leaves the foreign folder untouched.
    EXPECT_FALSE(fs::exists(manifest_path(dir)));
    EXPECT_TRUE(foreign_intact());
  }

  // A saved directory whose snapshots were moved behind a link: it loads and
  // validates; a save fails and leaves the snapshot behind the link as it was.
  TempDir dir;
  ASSERT_TRUE(save_to_dir(index, dir.path(), true));
  // The real snapshot directory is moved elsewhere and reached through a link, so loading follows
  // the link.
  fs::rename(dir / ".snapshots", foreign / "moved");
  fs::create_directory_symlink(foreign / "moved", dir / ".snapshots");
  auto loaded = load_from_dir(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().message();
  expect_same_index(index, *loaded);
  EXPECT_TRUE(validate_dir(dir.path()));
  // The same link makes a save refuse to run, and the published snapshot still loads afterwards.
  auto saved = save_to_dir(index, dir.path(), true);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), refusal(dir / ".snapshots"));
  EXPECT_TRUE(load_from_dir(dir.path()));

  // Links among the leftovers a save clears are removed as links.
  TempDir other;
  ASSERT_TRUE(save_to_dir(index, other.path(), true));
  // Leftovers that are links pointing at foreign directories must be unlinked, not followed.
  // symlink_status below checks the link itself, and foreign_intact confirms that nothing behind
  // it was deleted.
  fs::create_directory_symlink(foreign.path(), other / ".snapshots/123-4-5");
  fs::create_directory_symlink(foreign / "folder", other / "manifest.123-4-5.tmp");
  fs::create_directory_symlink(foreign / "folder", other / "chunks.bin");
  ASSERT_TRUE(save_to_dir(index, other.path(), true));
  for (const char* name : {".snapshots/123-4-5", "manifest.123-4-5.tmp", "chunks.bin"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(other / name))) << name;
  }
  EXPECT_TRUE(foreign_intact());
  EXPECT_TRUE(fs::exists(foreign / "moved"));
}

// Payloads far more compressible than the plausible ratio are decoded in
// steps, each checked by its screen as it arrives, and load unchanged.
TEST(IndexDirectory, PayloadsOfAnyRatioLoad) {
  auto index =
      std::move(*ExactVectorIndex::try_with_config(3, VectorMetric::Cosine, VectorEncoding::F32));
  std::string text;
  while (text.size() < (std::size_t{24} << 20)) text += "river stone bridge ";
  ASSERT_TRUE(index.upsert_document(Document{"long", text, {}}, {{text, {1, 0, 0}, {}}}));
  ASSERT_TRUE(index.upsert_document(Document{"short", "", {}}, {{"stone", {0, 1, 0}, {}}}));
  TempDir dir;
  ASSERT_TRUE(save_to_dir(index, dir.path(), true));
  const PersistedManifest m = read_manifest_struct(dir);
  // Both payloads must compress by more than a factor of 64, so the load really goes through the
  // high-ratio decoding path.
  ASSERT_GT(m.chunk_uncompressed_bytes, 64 * m.chunk_bytes);
  ASSERT_GT(m.records_uncompressed_bytes, 64 * m.records_bytes);
  auto loaded = load_from_dir(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().message();
  expect_same_index(index, *loaded);
}

TEST(IndexDirectory, ConcurrentSaveFailsAtOnceOnTheLock) {
  TempDir dir;
  const auto index = sample_index();
  ASSERT_TRUE(save_to_dir(index, dir.path(), true));
  const std::string before = read_text(manifest_path(dir));
  // Holding an exclusive non-blocking flock on the lock file from this process makes the next save
  // fail at once with EWOULDBLOCK instead of waiting.
  const int fd = ::open((dir / ".save.lock").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto second = save_to_dir(index, dir.path(), true);
  ASSERT_FALSE(second);
  EXPECT_EQ(
      second.error().message(),
      "persistence acquire exclusive save lock because another save may already be running failed "
      "for '" +
          (dir / ".save.lock") + "': " + std::strerror(EWOULDBLOCK) +
          ". Check that the index path exists and is readable when loading, or that its parent "
          "directory is writable when saving");
  // The failed save must leave the published manifest byte-for-byte unchanged.
  EXPECT_EQ(read_text(manifest_path(dir)), before);
  ::close(fd);
  // Once the lock is released, saving succeeds again.
  EXPECT_TRUE(save_to_dir(index, dir.path(), true));
}

TEST(IndexDirectory, ManifestRules) {
  // The base manifest is valid as built: snapshot id "1-2-3", records and bm25 present, and all
  // five checksums 64 lowercase hex characters. Each case changes one copy of it.
  PersistedManifest base;
  base.snapshot_id = "1-2-3";
  base.has_records = true;
  base.has_bm25 = true;
  const std::string hex(64, 'a');
  base.checksums = PersistedChecksums{hex, hex, hex, hex, hex};
  ASSERT_TRUE(base.validate());

  struct Case {
    std::function<void(PersistedManifest&)> change;
    std::string message;  // empty: valid
  };
  // The cases cover these rules. Versions 0 and 5 are unsupported. Version 1 may not name a
  // snapshot. Versions 2 and up need a safe snapshot id. Checksums are required from version 3 and
  // forbidden in version 2. Every bm25 or records field requires its has_ flag.
  const Case cases[] = {
      {[](auto& m) { m.format_version = 0; }, "unsupported format version 0"},
      {[](auto& m) { m.format_version = 5; }, "unsupported format version 5"},
      {[](auto& m) { m.format_version = 1; },
       "legacy format must not reference a snapshot generation"},
      {[](auto& m) { m.snapshot_id.reset(); }, "format version 4 requires a safe snapshot_id"},
      {[](auto& m) { m.snapshot_id = ""; }, "format version 4 requires a safe snapshot_id"},
      {[](auto& m) { m.snapshot_id = "a/b"; }, "format version 4 requires a safe snapshot_id"},
      {[](auto& m) { m.snapshot_id = "a.b"; }, "format version 4 requires a safe snapshot_id"},
      {[](auto& m) { m.snapshot_id = "a_b"; }, "format version 4 requires a safe snapshot_id"},
      {[](auto& m) { m.snapshot_id = "a b"; }, "format version 4 requires a safe snapshot_id"},
      {[](auto& m) {
         m.format_version = 2;
         m.snapshot_id = "..";
       },
       "format version 2 requires a safe snapshot_id"},
      {[](auto& m) { m.created_with = "other"; }, "unsupported index creator 'other'"},
      {[](auto& m) {
         m.has_bm25 = false;
         m.bm25_bytes = 1;
       },
       "manifest cannot report bm25 bytes when has_bm25 is false"},
      {[](auto& m) {
         m.has_bm25 = false;
         m.bm25_uncompressed_bytes = 1;
       },
       "manifest cannot report bm25 uncompressed bytes when has_bm25 is false"},
      {[](auto& m) {
         m.has_bm25 = false;
         m.bm25_compression = FileCompression::Zstd;
       },
       "manifest cannot report bm25 compression when has_bm25 is false"},
      {[](auto& m) {
         m.has_records = false;
         m.records_compression = FileCompression::Zstd;
       },
       "manifest cannot report record payload data when has_records is false"},
      {[](auto& m) {
         m.has_records = false;
         m.records_bytes = 3;
       },
       "manifest cannot report record payload data when has_records is false"},
      {[](auto& m) { m.checksums.reset(); }, "format version 4 requires checksums"},
      {[](auto& m) {
         m.format_version = 3;
         m.checksums.reset();
       },
       "format version 3 requires checksums"},
      {[](auto& m) { m.format_version = 2; }, "checksums require format version 3 or newer"},
      {[](auto& m) {
         m.format_version = 2;
         m.checksums.reset();
       },
       ""},
      {[](auto& m) { m.format_version = 3; }, ""},
      {[](auto& m) { m.checksums->records.reset(); },
       "manifest is missing checksum for records.bin"},
      {[](auto& m) { m.checksums->bm25.reset(); }, "manifest is missing checksum for bm25.bin"},
      {[](auto& m) { m.checksums->vectors = std::string(64, 'A'); },
       "manifest checksum for vectors.vec must be 64 lowercase hex characters"},
      {[](auto& m) { m.checksums->tombstones = std::string(63, 'a'); },
       "manifest checksum for tombstones.bin must be 64 lowercase hex characters"},
      {[](auto& m) { m.checksums->chunks = std::string(64, 'g'); },
       "manifest checksum for chunks.bin must be 64 lowercase hex characters"},
      {[](auto& m) {
         // Setting bm25_bytes to zero keeps the byte-count rule satisfied, so the leftover bm25
         // checksum is the rule that fails.
         m.has_bm25 = false;
         m.bm25_bytes = 0;
       },
       "manifest cannot include a bm25 checksum when has_bm25 is false"},
      {[](auto& m) { m.has_records = false; },
       "manifest cannot include a records checksum when has_records is false"},
  };
  for (const Case& c : cases) {
    PersistedManifest m = base;
    c.change(m);
    auto ok = m.validate();
    if (c.message.empty()) {
      EXPECT_TRUE(ok) << ok.error().message();
    } else {
      ASSERT_FALSE(ok) << c.message;
      // Every manifest rule violation carries the "invalid index format: " prefix.
      EXPECT_EQ(ok.error().message(), "invalid index format: " + c.message);
    }
  }
}

TEST(IndexDirectory, ManifestParsing) {
  // A version-1 manifest with only its required fields plus an unknown nested field. The unknown
  // field must be ignored, and the fields that are absent take the defaults asserted below.
  const std::string minimal =
      R"({"format_version": 1, "created_with": "tallowbridge", "dimension": 3,
    "metric": "Cosine", "vector_count": 0, "active_chunk_count": 0, "has_bm25": false,
    "vector_encoding": "F32", "vector_bytes": 0, "chunk_bytes": 20, "bm25_bytes": 0,
    "tombstone_bytes": 0, "normalization": "unit_l2", "unknown": [1, {"x": 2}]})";
  auto m = PersistedManifest::from_json(minimal);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->corpus_id, "default");
  EXPECT_EQ(m->generation, 0u);
  EXPECT_EQ(m->retrieval_mode, RetrievalMode::Hybrid);
  EXPECT_FALSE(m->has_records);
  EXPECT_EQ(m->chunk_compression, FileCompression::None);
  EXPECT_FALSE(m->snapshot_id);
  EXPECT_FALSE(m->checksums);

  struct Case {
    std::string text;
    std::string error;
  };
  // Parse errors are reported as plain strings for a missing field, a duplicated field, an integer
  // outside the u32 range, a wrong value type, and a top-level array instead of an object.
  const Case cases[] = {
      {R"({"created_with": "tallowbridge"})", "missing field `format_version`"},
      {R"({"format_version": 4, "format_version": 4})", "duplicate field `format_version`"},
      {R"({"format_version": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"format_version": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"format_version": "4"})", "invalid type: string, expected u32"},
      {"[]", "invalid type: array, expected struct PersistedManifest"},
  };
  for (const Case& c : cases) {
    auto r = PersistedManifest::from_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
  // Replaces the six characters of "Cosine" with an unsupported metric name to check the
  // enumerated-variant error.
  auto bad_metric = PersistedManifest::from_json(
      std::string(minimal).replace(minimal.find("Cosine"), 6, "Manhattan"));
  ASSERT_FALSE(bad_metric);
  EXPECT_EQ(bad_metric.error(),
            "unknown variant `Manhattan`, expected one of `DotProduct`, `Cosine`");
}

TEST(IndexDirectory, LoadFailuresInOrder) {
  TempDir dir;
  // An empty directory fails at reading the manifest, before anything else is checked.
  EXPECT_TRUE(error_of(load_from_dir(dir.path()))
                  .starts_with("persistence read failed for '" + manifest_path(dir) + "'"));
  ASSERT_TRUE(save_to_dir(sample_index(), dir.path(), true));
  const std::string good = read_text(manifest_path(dir));
  const std::string data = snapshot_dir(dir);

  write_text(manifest_path(dir), "{not json");
  EXPECT_TRUE(
      error_of(load_from_dir(dir.path()))
          .starts_with("invalid index format: could not parse '" + manifest_path(dir) + "': "));

  // Active count checked last.
  PersistedManifest m = *PersistedManifest::from_json(good);
  // Chunks and records are intact here, so only the final comparison of the declared active count
  // 9 against the loaded 4 can fail.
  m.active_chunk_count = 9;
  write_text(manifest_path(dir), m.to_json());
  EXPECT_EQ(error_of(load_from_dir(dir.path())),
            "invalid index format: manifest active chunk count 9 does not match loaded active "
            "chunk count 4");

  // Sizes before checksums; a missing file is a stat failure.
  write_text(manifest_path(dir), good);
  const std::string chunks = data + "/chunks.bin";
  const std::string original = read_text(chunks);
  // Dropping the last byte makes the size check fail before any checksum is computed. The message
  // reports both lengths.
  write_text(chunks, original.substr(0, original.size() - 1));
  EXPECT_EQ(error_of(load_from_dir(dir.path())),
            "invalid index format: manifest file size " + std::to_string(original.size()) +
                " does not match '" + chunks + "' size " + std::to_string(original.size() - 1));
  std::string flipped = original;
  // Flipping one bit keeps the size, so the failure moves on to the checksum. The message gives
  // the manifest's expected digest and the digest actually found.
  flipped[flipped.size() / 2] ^= 0x01;
  write_text(chunks, flipped);
  const std::string found = to_hex(
      sha256(std::span(reinterpret_cast<const std::uint8_t*>(flipped.data()), flipped.size())));
  EXPECT_EQ(
      error_of(load_from_dir(dir.path())),
      "corrupt index file '" + chunks + "': SHA-256 checksum mismatch: expected " +
          m.checksums->chunks + ", found " + found +
          ". Restore the index from a known-good copy, or rebuild and replace the index directory");
  // With the file gone, the size check fails at stat, and validate_dir reports the same directory
  // as invalid.
  fs::remove(chunks);
  EXPECT_TRUE(error_of(load_from_dir(dir.path()))
                  .starts_with("persistence stat failed for '" + chunks + "'"));
  EXPECT_FALSE(validate_dir(dir.path()));
}

TEST(IndexDirectory, OlderFormatVersionsLoad) {
  TempDir dir;
  const auto index = sample_index();
  ASSERT_TRUE(save_to_dir(index, dir.path(), true));
  const PersistedManifest saved = read_manifest_struct(dir);

  // A version-3 manifest differs from version 4 only in its number.
  PersistedManifest v3 = saved;
  v3.format_version = 3;
  write_text(manifest_path(dir), v3.to_json());
  ASSERT_TRUE(load_from_dir(dir.path()));

  PersistedManifest v2 = saved;
  v2.format_version = 2;
  // Version 2 must drop its checksums, since checksums are only allowed from version 3 onward.
  v2.checksums.reset();
  write_text(manifest_path(dir), v2.to_json());
  ASSERT_TRUE(load_from_dir(dir.path()));

  // Version 1: payloads in the root, no snapshot id, no checksums, no records.
  for (const auto& e : fs::directory_iterator(snapshot_dir(dir))) {
    // Version 1 reads payloads from the directory root, so every file except records.bin is copied
    // there.
    if (e.path().filename() != "records.bin")
      fs::copy_file(e.path(), dir / e.path().filename().string());
  }
  PersistedManifest v1 = v2;
  v1.format_version = 1;
  v1.snapshot_id.reset();
  v1.has_records = false;
  v1.records_bytes = v1.records_uncompressed_bytes = 0;
  v1.records_compression = FileCompression::None;
  write_text(manifest_path(dir), v1.to_json());
  auto legacy = load_from_dir(dir.path());
  ASSERT_TRUE(legacy) << legacy.error().message();
  EXPECT_EQ(legacy->corpus().chunks().size(), index.corpus().chunks().size());
  // Without a records file, the legacy load has no chunk identities, yet keyword search still
  // matches the original.
  EXPECT_TRUE(legacy->corpus().chunk_identities().empty());
  EXPECT_EQ(keyword_hits(*legacy, "quick brown"), keyword_hits(index, "quick brown"));
  EXPECT_EQ(persisted_file_sizes(dir.path())->records_bytes, 0u);

  // Saving over a legacy directory removes its root payloads.
  ASSERT_TRUE(save_to_dir(*legacy, dir.path(), true));
  for (std::string_view name : {"vectors.vec", "chunks.bin", "bm25.bin", "tombstones.bin"}) {
    EXPECT_FALSE(fs::exists(dir / name)) << name;
  }
  ASSERT_TRUE(load_from_dir(dir.path()));
}

TEST(IndexDirectory, ValidateChangesNothing) {
  TempDir dir;
  ASSERT_TRUE(save_to_dir(sample_index(), dir.path(), true));
  auto listing = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      out.emplace_back(e.path().string(), e.is_regular_file() ? read_text(e.path()) : "<dir>");
    }
    // Sorted, because directory iteration order is unspecified.
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto before = listing();
  ASSERT_TRUE(validate_dir(dir.path()));
  EXPECT_EQ(listing(), before);
}

// Damage behind correct sizes and checksums reaches the decoders: every
// outcome is a load or a format error, never a crash.
TEST(IndexDirectory, DamagedPayloadsBehindValidChecksumsNeverCrash) {
  TempDir dir;
  // F16 encoding is used for this sample.
  ASSERT_TRUE(save_to_dir(sample_index(VectorEncoding::F16), dir.path(), true));
  const std::string data = snapshot_dir(dir);
  const std::string good_manifest = read_text(manifest_path(dir));
  // A fixed seed makes every damaged file reproducible across runs.
  std::mt19937 rng(7);
  for (std::string_view name :
       {kVectorsFileName, kChunksFileName, kRecordsFileName, kBm25FileName, kTombstonesFileName}) {
    const std::string path = data + "/" + std::string(name);
    const std::string original = read_text(path);
    for (int trial = 0; trial < 60; ++trial) {
      std::string damaged = original;
      // Every third trial, or any trial on an empty file, truncates to a random shorter length; an
      // empty file stays empty. The other trials XOR one byte with a value from 1 to 255, so the
      // byte always changes.
      if (trial % 3 == 0 || damaged.empty()) {
        damaged.resize(damaged.empty() ? 0 : rng() % damaged.size());
      } else {
        damaged[rng() % damaged.size()] ^= static_cast<char>(1 + rng() % 255);
      }
      write_text(path, damaged);
      // The good manifest is restored first, then rewritten to match the damaged file, so the size
      // and checksum checks pass and the decoder sees the damage.
      write_text(manifest_path(dir), good_manifest);
      refresh_manifest(dir);
      auto r = load_from_dir(dir.path());
      // A successful load is acceptable; a failure must be one of the two format error kinds.
      if (!r) {
        EXPECT_TRUE(r.error().kind() == ErrorKind::InvalidIndexFormat ||
                    r.error().kind() == ErrorKind::CorruptIndexFile)
            << name << ": " << r.error().message();
      }
    }
    // The original is restored before the next file is damaged, so each trial damages only one
    // file.
    write_text(path, original);
  }
  // The per-byte tombstone checks name the file.
  write_text(manifest_path(dir), good_manifest);
  const std::string tombstones = data + "/tombstones.bin";
  std::string bytes = read_text(tombstones);
  // Offset 4 is the last of the five tombstone bytes, and 2 is outside the allowed values 0 and 1.
  bytes[4] = 2;
  write_text(tombstones, bytes);
  refresh_manifest(dir);
  EXPECT_EQ(error_of(load_from_dir(dir.path())),
            "corrupt index file '" + tombstones +
                "': invalid tombstone byte 2 at offset 4; expected 0 or 1. Restore the index from "
                "a known-good "
                "copy, or rebuild and replace the index directory");
}

TEST(IndexDirectory, RepeatedIdentityInRecordFileIsRejectedOnLoad) {
  TempDir dir;
  const auto index = sample_index();
  ASSERT_TRUE(save_to_dir(index, dir.path(), true));
  // Builds record state from the in-memory index, then appends a copy of its first chunk identity.
  PersistedRecordState state{index.corpus().record_store(), index.corpus().chunk_identities()};
  ASSERT_FALSE(state.chunk_identities.empty());
  state.chunk_identities.push_back(state.chunk_identities.front());
  const std::string path = snapshot_dir(dir) + "/records.bin";
  auto payload = encode_records(state);
  ASSERT_TRUE(payload);
  // The re-encoded records are written over records.bin through compress_payload.
  ASSERT_TRUE(write_file(path, compress_payload(path, *payload, true).value()));
  refresh_manifest(dir);
  PersistedManifest m = read_manifest_struct(dir);
  // refresh_manifest does not update uncompressed sizes, so the new payload length is set here to
  // let the load reach the duplicate check.
  m.records_uncompressed_bytes = payload->size();
  write_text(manifest_path(dir), m.to_json());
  const auto& first = state.chunk_identities.front().first;
  EXPECT_EQ(error_of(load_from_dir(dir.path())),
            "invalid index format: canonical record payload repeats chunk identity " +
                first.record_id.str() + "/" + first.chunk_key.str());
}

// The keyword payload is checked against the chunk records whether their ids
// are dense (looked up by id) or spread out (searched).
TEST(IndexDirectory, KeywordPayloadIsCheckedAgainstChunkRecords) {
  TempDir dir;
  ASSERT_TRUE(save_to_dir(sample_index(), dir.path(), true));
  const std::string data = snapshot_dir(dir);
  const std::string chunks_path = data + "/chunks.bin";
  const std::string tombstones_path = data + "/tombstones.bin";
  const PersistedManifest saved = read_manifest_struct(dir);
  auto payload = read_payload_file(chunks_path, true, saved.chunk_uncompressed_bytes);
  ASSERT_TRUE(payload);
  const std::vector<StoredChunk> original = decode_chunks(*payload).value();
  ASSERT_EQ(original.size(), 5u);  // ids 0 to 4, chunk 2 tombstoned
  // An id of 2^40 makes the chunk ids sparse, so the check must search rather than index by id.
  const std::uint64_t far = std::uint64_t{1} << 40;
  struct Case {
    const char* name;
    std::uint64_t new_id_of_4;
    bool tombstone_0;
    std::string error;
  };
  // Tombstoning chunk 0 leaves bm25 listing a deleted chunk as active. Renumbering chunk 4 leaves
  // bm25 naming an id that no longer exists.
  const Case cases[] = {
      {"dense, tombstoned", 4, true, "bm25 active chunk 0 is tombstoned"},
      {"dense, missing", 6, false, "bm25 active chunk 4 is missing from chunk records"},
      {"spread, tombstoned", far, true, "bm25 active chunk 0 is tombstoned"},
      {"spread, missing", far, false, "bm25 active chunk 4 is missing from chunk records"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<StoredChunk> chunks = original;
    chunks[4].chunk_id = c.new_id_of_4;
    chunks[0].deleted = c.tombstone_0;
    const auto bytes = encode_chunks(chunks).value();
    ASSERT_TRUE(write_file(chunks_path, compress_payload(chunks_path, bytes, true).value()));
    // The tombstone file is rewritten from the changed chunks, so it agrees with their deleted
    // flags.
    ASSERT_TRUE(write_file(tombstones_path, encode_tombstones(chunks)));
    refresh_manifest(dir);
    PersistedManifest m = read_manifest_struct(dir);
    // The uncompressed length of the re-encoded chunks is set so the size check passes.
    m.chunk_uncompressed_bytes = bytes.size();
    write_text(manifest_path(dir), m.to_json());
    EXPECT_EQ(error_of(load_from_dir(dir.path())), "invalid index format: " + c.error);
  }
}

#if !defined(__SANITIZE_ADDRESS__)
using tallowbridge::test_support::limit_address_space_growth;

// Payloads claiming (and many holding) gibibytes, loaded and validated by a
// process that may grow by 64 MiB: a bomb stops at its first fault whatever
// it claims, and an allocation that fails while a payload is decompressed
// or decoded is the format error naming the file, not an exception.
TEST(IndexDirectoryDeathTest, PayloadsBeyondMemoryFailAsFormatErrors) {
  // The fast style forks a child per EXPECT_EXIT, so each load or validation runs under its own
  // address-space limit.
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::uint64_t gib = std::uint64_t{1} << 30;
  // Builds the start of a chunk file with the given name count.
  const auto chunk_header = [](std::uint32_t names) {
    return test::Bytes{}.raw("VKCH").u32(2).u64(5).u32(names);
  };
  const auto text = [](const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
  };
  // A chunk head that declares a text length of 0x7FFFFFFF; the frame then repeats 'a' that many
  // times, so the payload really holds about 2 GiB.
  const std::string head_of_long_text =
      text(chunk_header(0).u64(0).u64(0).u8(0).str("d").u32(0x7FFFFFFF).bytes());
  const std::string head_of_many_names = text(chunk_header(4u << 20).bytes());
  const std::uint64_t long_text = head_of_long_text.size() + 0x7FFFFFFF;
  // The claim covers the head plus the bytes the frame appends after it.
  const std::uint64_t many_names = head_of_many_names.size() + (16u << 20) + 5 * 29;
  const struct {
    const char* name;
    std::string_view file;
    std::uint64_t claim;  // by the frame and the manifest
    std::vector<std::uint8_t> frame;
    std::string message;  // a prefix; the path follows a quote
  } cases[] = {
      {"zero chunks", kChunksFileName, gib, test::rle_frame(gib, "", gib),
       "chunk file has invalid magic"},
      {"zero records", kRecordsFileName, 3 * gib, test::rle_frame(3 * gib, "", 3 * gib),
       "could not decode canonical records: invalid JSON: "},
      {"zero keyword index", kBm25FileName, gib, test::rle_frame(gib, "", gib),
       "bm25 file has invalid magic"},
      {"a text of 2 GiB", kChunksFileName, long_text,
       test::rle_frame(long_text, head_of_long_text, 0x7FFFFFFF, 'a'),
       "could not zstd-decompress '"},
      {"a dictionary of 4 Mi names", kChunksFileName, many_names,
       test::rle_frame(many_names, head_of_many_names, many_names - head_of_many_names.size()),
       "could not decode '"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ASSERT_TRUE(save_to_dir(sample_index(), dir.path(), true));
    const std::string path = snapshot_dir(dir) + "/" + std::string(c.file);
    write_text(path, text(c.frame));
    refresh_manifest(dir);
    PersistedManifest m = read_manifest_struct(dir);
    // The manifest's uncompressed size for the replaced file is set to the frame's claim, so the
    // load accepts the claim and starts decoding.
    if (c.file == kChunksFileName) m.chunk_uncompressed_bytes = c.claim;
    if (c.file == kRecordsFileName) m.records_uncompressed_bytes = c.claim;
    if (c.file == kBm25FileName) m.bm25_uncompressed_bytes = c.claim;
    write_text(manifest_path(dir), m.to_json());
    std::string expected = "invalid index format: " + c.message;
    // Messages ending in a quote are followed by the file path and "out of memory".
    if (c.message.ends_with('\'')) expected += path + "': out of memory";
    // Load and validate, each in a process of its own.
    const auto error_of_call = [&](bool validate) -> std::string {
      if (validate) {
        auto validated = validate_dir(dir.path());
        return validated ? "<valid>" : validated.error().message();
      }
      auto loaded = load_from_dir(dir.path());
      return loaded ? "<loaded>" : loaded.error().message();
    };
    for (const bool validate : {false, true}) {
      // The child limits its own growth to 64 MiB, prints the error, and exits with 0 only if the
      // error starts with the expected text. std::_Exit skips destructors and exit handlers in the
      // child.
      EXPECT_EXIT(
          {
            limit_address_space_growth(std::uint64_t{64} << 20);
            const std::string error = error_of_call(validate);
            std::fprintf(stderr, "%s\n", error.c_str());
            std::_Exit(error.starts_with(expected) ? 0 : 1);
          },
          ::testing::ExitedWithCode(0), "")
          << c.name << (validate ? " (validate)" : " (load)");
    }
  }
}
#endif
