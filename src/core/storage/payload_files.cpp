#include "core/storage/payload_files.h"

#include <simdjson.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <set>
#include <utility>

#include "core/keyword/bm25_payload.h"
#include "core/corpus/canonical_json.h"
#include "core/storage/compression.h"

namespace tallowbridge {

namespace {

constexpr std::uint8_t kTagString = 0;
constexpr std::uint8_t kTagInteger = 1;
constexpr std::uint8_t kTagFloat = 2;
constexpr std::uint8_t kTagBoolean = 3;
constexpr std::uint8_t kTagTimestamp = 4;

TallowbridgeError format_error(std::string message) {
  return errors::InvalidIndexFormat{std::move(message)};
}

std::unexpected<TallowbridgeError> format_failure(std::string message) {
  return std::unexpected(format_error(std::move(message)));
}

std::unexpected<TallowbridgeError> ended_unexpectedly() {
  return format_failure("chunk file ended unexpectedly");
}

std::unexpected<TallowbridgeError> invalid_boolean(std::uint8_t byte) {
  return format_failure("invalid boolean byte " + std::to_string(byte));
}

Status check_u32(std::uint64_t value, std::string_view label) {
  if (value <= std::numeric_limits<std::uint32_t>::max()) return {};
  return format_failure(std::string(label) + " does not fit in u32");
}

class ChunkWriter {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void var_i64(std::int64_t v) { append_var_i64(out_, v); }
  void f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }
  void raw(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    out_.insert(out_.end(), p, p + n);
  }
  Status string(std::string_view s) {
    if (auto ok = check_u32(s.size(), "string length"); !ok) return ok;
    u32(static_cast<std::uint32_t>(s.size()));
    raw(s.data(), s.size());
    return {};
  }
  std::vector<std::uint8_t> take() && { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

}  // namespace

// ---------------------------------------------------------------- reader

Result<std::span<const std::uint8_t>> ByteReader::read_exact(std::size_t n) {
  if (n > std::numeric_limits<std::size_t>::max() - position_) {
    return format_failure("chunk reader offset overflow");
  }
  const std::size_t end = position_ + n;
  if (end > bytes_.size()) return ended_unexpectedly();
  const auto out = bytes_.subspan(position_, n);
  position_ = end;
  return out;
}

Result<std::uint8_t> ByteReader::read_u8() {
  auto bytes = read_exact(1);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return (*bytes)[0];
}

Result<std::uint32_t> ByteReader::read_u32() {
  auto bytes = read_exact(4);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | (*bytes)[i];
  return value;
}

Result<std::uint64_t> ByteReader::read_u64() {
  auto bytes = read_exact(8);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | (*bytes)[i];
  return value;
}

Result<std::int64_t> ByteReader::read_i64() {
  auto value = read_u64();
  if (!value) return std::unexpected(std::move(value.error()));
  return static_cast<std::int64_t>(*value);
}

Result<double> ByteReader::read_f64() {
  auto value = read_u64();
  if (!value) return std::unexpected(std::move(value.error()));
  return std::bit_cast<double>(*value);
}

Result<std::int64_t> ByteReader::read_var_i64() {
  std::uint64_t u = 0;
  for (int i = 0; i < 10; ++i) {
    auto byte = read_u8();
    if (!byte) return std::unexpected(std::move(byte.error()));
    if (i == 9) {
      if ((*byte & 0x80) != 0) {
        return format_failure("variable-length integer in chunk file is longer than 10 bytes");
      }
      u |= static_cast<std::uint64_t>(*byte & 0x01) << 63;
      break;
    }
    u |= static_cast<std::uint64_t>(*byte & 0x7F) << (7 * i);
    if ((*byte & 0x80) == 0) break;
  }
  return static_cast<std::int64_t>((u >> 1) ^ (std::uint64_t{0} - (u & 1)));
}

Result<std::string_view> ByteReader::read_string_view() {
  auto length = read_u32();
  if (!length) return std::unexpected(std::move(length.error()));
  auto bytes = read_exact(*length);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const auto* data = reinterpret_cast<const char*>(bytes->data());
  // The vectorised check passes valid text; only invalid text is walked
  // again for the description of its first bad sequence.
  if (!simdjson::validate_utf8(data, bytes->size())) {
    return format_failure("invalid UTF-8 string in chunk file: " +
                          bm25_payload_detail::utf8_error(*bytes));
  }
  return std::string_view(data, bytes->size());
}

Result<std::string> ByteReader::read_string() {
  auto view = read_string_view();
  if (!view) return std::unexpected(std::move(view.error()));
  return std::string(*view);
}

Result<MetadataValue> ByteReader::read_metadata_value(std::uint8_t tag, bool compact_integers) {
  auto integer = [&]() { return compact_integers ? read_var_i64() : read_i64(); };
  switch (tag) {
    case kTagString: {
      auto s = read_string();
      if (!s) return std::unexpected(std::move(s.error()));
      return MetadataValue::string(std::move(*s));
    }
    case kTagInteger: {
      auto v = integer();
      if (!v) return std::unexpected(std::move(v.error()));
      return MetadataValue::integer(*v);
    }
    case kTagFloat: {
      auto v = read_f64();
      if (!v) return std::unexpected(std::move(v.error()));
      return MetadataValue::floating(*v);
    }
    case kTagBoolean: {
      auto v = read_u8();
      if (!v) return std::unexpected(std::move(v.error()));
      if (*v > 1) return invalid_boolean(*v);
      return MetadataValue::boolean(*v == 1);
    }
    case kTagTimestamp: {
      auto v = integer();
      if (!v) return std::unexpected(std::move(v.error()));
      return MetadataValue::timestamp_millis(*v);
    }
    default:
      return format_failure("unknown metadata value type " + std::to_string(tag));
  }
}

Result<std::pair<std::string, MetadataValue>> ByteReader::read_metadata_v1() {
  auto name = read_string();
  if (!name) return std::unexpected(std::move(name.error()));
  auto tag = read_u8();
  if (!tag) return std::unexpected(std::move(tag.error()));
  auto value = read_metadata_value(*tag, false);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::pair<std::string, MetadataValue>(std::move(*name), std::move(*value));
}

Result<std::pair<std::string, MetadataValue>> ByteReader::read_metadata_v2(
    std::span<const std::string> dictionary) {
  auto id = read_u32();
  if (!id) return std::unexpected(std::move(id.error()));
  if (*id >= dictionary.size()) {
    return format_failure("metadata dictionary field id " + std::to_string(*id) +
                          " is out of bounds");
  }
  auto tag = read_u8();
  if (!tag) return std::unexpected(std::move(tag.error()));
  auto value = read_metadata_value(*tag, true);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::pair<std::string, MetadataValue>(dictionary[*id], std::move(*value));
}

Status ByteReader::finish() const {
  if (remaining() == 0) return {};
  return format_failure("chunk file has " + std::to_string(remaining()) + " trailing bytes");
}

void append_var_i64(std::vector<std::uint8_t>& out, std::int64_t value) {
  const auto v = static_cast<std::uint64_t>(value);
  // Arithmetic shift of the sign into every bit, done on the unsigned form.
  const std::uint64_t sign = (v >> 63) != 0 ? ~std::uint64_t{0} : 0;
  std::uint64_t u = (v << 1) ^ sign;
  while (u >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(u | 0x80));
    u >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(u));
}

// ---------------------------------------------------------------- chunk file

namespace {

// The chunk file of any range of chunks (StoredChunk or ChunkView elements).
template <class Chunks>
Result<std::vector<std::uint8_t>> encode_chunk_range(const Chunks& chunks) {
  std::set<std::string_view> names;
  for (auto&& chunk : chunks) {
    for (const auto& entry : chunk.metadata) names.insert(entry.first);
  }
  const std::vector<std::string_view> dictionary(names.begin(), names.end());
  if (auto ok = check_u32(dictionary.size(), "metadata dictionary field count"); !ok) {
    return std::unexpected(std::move(ok.error()));
  }

  ChunkWriter w;
  w.raw(kChunkMagic, 4);
  w.u32(kChunkFileVersion);
  w.u64(chunks.size());
  w.u32(static_cast<std::uint32_t>(dictionary.size()));
  for (std::string_view name : dictionary) {
    if (auto ok = w.string(name); !ok) return std::unexpected(std::move(ok.error()));
  }
  for (auto&& chunk : chunks) {
    w.u64(chunk.chunk_id);
    w.u64(chunk.version);
    w.u8(chunk.deleted ? 1 : 0);
    if (auto ok = w.string(chunk.document_id); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = w.string(chunk.text); !ok) return std::unexpected(std::move(ok.error()));
    const MetadataMap& metadata = chunk.metadata;
    if (auto ok = check_u32(metadata.size(), "metadata field count"); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    w.u32(static_cast<std::uint32_t>(metadata.size()));
    for (const auto& entry : metadata) {
      const std::string& name = entry.first;
      const MetadataValue& value = entry.second;
      const auto it = std::lower_bound(dictionary.begin(), dictionary.end(),
                                       std::string_view(name));
      const auto id = static_cast<std::uint64_t>(it - dictionary.begin());
      if (auto ok = check_u32(id, "metadata dictionary field id"); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
      w.u32(static_cast<std::uint32_t>(id));
      w.u8(static_cast<std::uint8_t>(value.kind()));
      switch (value.kind()) {
        case MetadataValue::Kind::String:
          if (auto ok = w.string(*value.get_if<std::string>()); !ok) {
            return std::unexpected(std::move(ok.error()));
          }
          break;
        case MetadataValue::Kind::Integer:
          w.var_i64(*value.get_if<std::int64_t>());
          break;
        case MetadataValue::Kind::Float:
          w.f64(*value.get_if<double>());
          break;
        case MetadataValue::Kind::Boolean:
          w.u8(*value.get_if<bool>() ? 1 : 0);
          break;
        case MetadataValue::Kind::TimestampMillis:
          w.var_i64(value.get_if<TimestampMillis>()->millis);
          break;
      }
    }
  }
  return std::move(w).take();
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_chunks(std::span<const StoredChunk> chunks) {
  return encode_chunk_range(chunks);
}

Result<std::vector<std::uint8_t>> encode_chunks(const ChunkTable& chunks) {
  return encode_chunk_range(chunks);
}

namespace {

// The fewest bytes a chunk record takes: ids, version, deleted flag, two
// string lengths and the metadata count.
constexpr std::size_t kMinChunkRecordBytes = 8 + 8 + 1 + 4 + 4 + 4;

// Reads a version 1 or 2 chunk file, handing each record to `add(chunk_id,
// version, deleted, document_id, text, metadata)`; the two views point into
// `bytes`. `reserve(n)` is told first how many records the bytes can hold
// at most (the count in the file, bounded by the bytes that follow it).
template <class Reserve, class Add>
Status read_chunk_records(std::span<const std::uint8_t> bytes, Reserve&& reserve, Add&& add) {
  ByteReader reader(bytes);
  if (reader.remaining() < 4) return ended_unexpectedly();
  auto magic = reader.read_exact(4);
  if (std::memcmp(magic->data(), kChunkMagic, 4) != 0) {
    return format_failure("chunk file has invalid magic");
  }
  auto version = reader.read_u32();
  if (!version) return std::unexpected(std::move(version.error()));
  auto chunk_count = reader.read_u64();
  if (!chunk_count) return std::unexpected(std::move(chunk_count.error()));
  if (*version != kChunkFileVersion && *version != kChunkFileVersionInlineNames) {
    return format_failure("unsupported chunk file version " + std::to_string(*version));
  }
  const bool v2 = *version == kChunkFileVersion;

  std::vector<std::string> dictionary;
  if (v2) {
    auto count = reader.read_u32();
    if (!count) return std::unexpected(std::move(count.error()));
    for (std::uint32_t i = 0; i < *count; ++i) {
      auto name = reader.read_string();
      if (!name) return std::unexpected(std::move(name.error()));
      dictionary.push_back(std::move(*name));
    }
  }

  reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>(*chunk_count, reader.remaining() / kMinChunkRecordBytes)));
  for (std::uint64_t i = 0; i < *chunk_count; ++i) {
    auto id = reader.read_u64();
    if (!id) return std::unexpected(std::move(id.error()));
    auto chunk_version = reader.read_u64();
    if (!chunk_version) return std::unexpected(std::move(chunk_version.error()));
    auto deleted = reader.read_u8();
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    if (*deleted > 1) return invalid_boolean(*deleted);
    auto document_id = reader.read_string_view();
    if (!document_id) return std::unexpected(std::move(document_id.error()));
    auto text = reader.read_string_view();
    if (!text) return std::unexpected(std::move(text.error()));
    auto metadata_count = reader.read_u32();
    if (!metadata_count) return std::unexpected(std::move(metadata_count.error()));
    MetadataMap metadata;
    for (std::uint32_t m = 0; m < *metadata_count; ++m) {
      auto entry = v2 ? reader.read_metadata_v2(dictionary) : reader.read_metadata_v1();
      if (!entry) return std::unexpected(std::move(entry.error()));
      metadata.insert_or_assign(std::move(entry->first), std::move(entry->second));
    }
    add(*id, *chunk_version, *deleted == 1, *document_id, *text, std::move(metadata));
  }
  return reader.finish();
}

}  // namespace

Result<std::vector<StoredChunk>> decode_chunks(std::span<const std::uint8_t> bytes) {
  std::vector<StoredChunk> chunks;
  auto ok = read_chunk_records(
      bytes, [](std::size_t) {},
      [&](std::uint64_t id, std::uint64_t version, bool deleted, std::string_view document_id,
          std::string_view text, MetadataMap&& metadata) {
        chunks.push_back(StoredChunk{id, std::string(document_id), std::string(text), std::move(metadata),
                                     deleted, version});
      });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return chunks;
}

Result<ChunkTable> decode_chunk_table(std::span<const std::uint8_t> bytes) {
  ChunkTable table;
  auto ok = read_chunk_records(
      bytes, [&](std::size_t n) { table.reserve_for_append(n); },
      [&](std::uint64_t id, std::uint64_t version, bool deleted, std::string_view document_id,
          std::string_view text, MetadataMap&& metadata) {
        table.append(id, table.names().intern(document_id), text, std::move(metadata), deleted, version);
      });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return table;
}

Status check_chunk_count(std::uint64_t manifest_vector_count, std::uint64_t chunk_records) {
  if (manifest_vector_count == chunk_records) return {};
  return format_failure("manifest vector count " + std::to_string(manifest_vector_count) +
                        " does not match chunk count " + std::to_string(chunk_records));
}

// ---------------------------------------------------------------- tombstone file

namespace {

template <class Chunks>
std::vector<std::uint8_t> encode_tombstone_range(const Chunks& chunks) {
  std::vector<std::uint8_t> out;
  out.reserve(chunks.size());
  for (auto&& chunk : chunks) out.push_back(chunk.deleted ? 1 : 0);
  return out;
}

template <class Chunks>
Status check_tombstone_range(std::string_view path, std::span<const std::uint8_t> bytes,
                             const Chunks& chunks) {
  if (bytes.size() != chunks.size()) {
    return format_failure("tombstone count " + std::to_string(bytes.size()) +
                          " does not match chunk count " + std::to_string(chunks.size()));
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] > 1) {
      return std::unexpected(TallowbridgeError(errors::CorruptIndexFile{
          std::string(path), "invalid tombstone byte " + std::to_string(bytes[i]) +
                                 " at offset " + std::to_string(i) + "; expected 0 or 1"}));
    }
    if ((bytes[i] == 1) != chunks[i].deleted) {
      return std::unexpected(TallowbridgeError(errors::CorruptIndexFile{
          std::string(path),
          "chunk " + std::to_string(i) + " tombstone does not match chunk record"}));
    }
  }
  return {};
}

}  // namespace

std::vector<std::uint8_t> encode_tombstones(std::span<const StoredChunk> chunks) {
  return encode_tombstone_range(chunks);
}

std::vector<std::uint8_t> encode_tombstones(const ChunkTable& chunks) {
  return encode_tombstone_range(chunks);
}

Status check_tombstones(std::string_view path, std::span<const std::uint8_t> bytes,
                        std::span<const StoredChunk> chunks) {
  return check_tombstone_range(path, bytes, chunks);
}

Status check_tombstones(std::string_view path, std::span<const std::uint8_t> bytes,
                        const ChunkTable& chunks) {
  return check_tombstone_range(path, bytes, chunks);
}

// ---------------------------------------------------------------- record file

Result<std::vector<std::uint8_t>> encode_records(const PersistedRecordState& state) {
  if (auto ok = state.record_store.validate(); !ok) {
    return format_failure("could not encode canonical records: " + ok.error().message());
  }
  const std::string json = to_canonical_json(state);
  return std::vector<std::uint8_t>(json.begin(), json.end());
}

Result<PersistedRecordState> decode_records(std::span<const std::uint8_t> bytes,
                                            bool check_repeated_identities) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto state = persisted_record_state_from_json(text);
  if (!state) {
    return format_failure("could not decode canonical records: " + state.error().message);
  }
  if (!check_repeated_identities) return std::move(*state);
  std::set<ChunkIdentity> seen;
  for (const auto& [identity, chunk_id] : state->chunk_identities) {
    if (!seen.insert(identity).second) {
      return format_failure("canonical record payload repeats chunk identity " +
                            identity.record_id.str() + "/" + identity.chunk_key.str());
    }
  }
  return std::move(*state);
}

// ---------------------------------------------------------------- compression

Result<std::vector<std::uint8_t>> compress_payload(std::string_view path,
                                                   std::span<const std::uint8_t> bytes,
                                                   bool compress) {
  if (!compress) return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  auto out = zstd_compress(bytes, kPayloadCompressionLevel);
  if (!out) {
    return format_failure("could not zstd-compress '" + std::string(path) + "': " + out.error());
  }
  return std::move(*out);
}

std::size_t plausible_uncompressed_limit(std::size_t compressed_bytes) {
  const std::uint64_t expanded =
      compressed_bytes > UINT64_MAX / kPlausibleCompressionRatio
          ? UINT64_MAX
          : kPlausibleCompressionRatio * compressed_bytes;
  return static_cast<std::size_t>(std::min<std::uint64_t>(
      std::max(expanded, kMinUncompressedPayloadLimit), std::numeric_limits<std::size_t>::max()));
}

Result<std::vector<std::uint8_t>> payload_from_file_bytes(
    std::string_view path, std::vector<std::uint8_t> file_bytes, bool compressed,
    std::uint64_t expected_uncompressed_bytes, std::optional<std::size_t> max_uncompressed_bytes) {
  auto size_mismatch = [&](std::uint64_t actual) {
    return format_failure("manifest uncompressed file size " +
                          std::to_string(expected_uncompressed_bytes) + " does not match '" +
                          std::string(path) + "' size " + std::to_string(actual));
  };
  std::vector<std::uint8_t> payload;
  if (compressed) {
    const std::size_t limit =
        expected_uncompressed_bytes != 0
            ? static_cast<std::size_t>(std::min<std::uint64_t>(
                  expected_uncompressed_bytes, std::numeric_limits<std::size_t>::max()))
            : max_uncompressed_bytes.value_or(plausible_uncompressed_limit(file_bytes.size()));
    auto out = zstd_decompress(file_bytes, limit);
    if (!out) {
      // A well-formed single frame that announces more than the expected
      // size is a size mismatch; it is not decompressed to find out.
      if (expected_uncompressed_bytes != 0 &&
          ZSTD_findFrameCompressedSize(file_bytes.data(), file_bytes.size()) ==
              file_bytes.size()) {
        const unsigned long long announced =
            ZSTD_getFrameContentSize(file_bytes.data(), file_bytes.size());
        if (announced != ZSTD_CONTENTSIZE_ERROR && announced != ZSTD_CONTENTSIZE_UNKNOWN &&
            announced > expected_uncompressed_bytes) {
          return size_mismatch(announced);
        }
      }
      return format_failure("could not zstd-decompress '" + std::string(path) + "': " +
                            out.error());
    }
    payload = std::move(*out);
  } else {
    payload = std::move(file_bytes);
  }
  if (expected_uncompressed_bytes != 0 && payload.size() != expected_uncompressed_bytes) {
    return size_mismatch(payload.size());
  }
  return payload;
}

}  // namespace tallowbridge
