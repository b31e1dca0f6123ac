/*
 * Encodes and decodes the chunk, tombstone and record payloads of an index snapshot, and wraps
 * payloads in zstd. ByteReader adds the chunk file's messages and metadata-entry reads to the
 * shared cursor, and read_chunk_records is the single decoding loop behind decode_chunks and
 * decode_chunk_table, which differ only in their reserve and add callbacks. ChunkFileScreen and
 * RecordFileScreen follow a payload while payload_from_file_bytes decompresses it in steps. They
 * keep their position between calls, so each call reads only bytes not yet checked, and they fail
 * with the messages the full decoders would give. Tombstones are checked against chunks that are
 * already decoded, so the chunk file is decoded first.
 */
#include "core/storage/payload_files.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <utility>

#include "core/corpus/canonical_json.h"
#include "core/keyword/bm25_payload.h"
#include "core/storage/compression.h"

namespace tallowbridge {

namespace {

using payload_format::check_u32;
using payload_format::format_error;

// The encoder writes the numeric value of MetadataValue::Kind as the tag, so these numbers must
// stay equal to that enum's String, Integer, Float, Boolean, TimestampMillis values or written
// files will not read back.
constexpr std::uint8_t kTagString = 0;
constexpr std::uint8_t kTagInteger = 1;
constexpr std::uint8_t kTagFloat = 2;
constexpr std::uint8_t kTagBoolean = 3;
constexpr std::uint8_t kTagTimestamp = 4;

// Turns ByteCursor failures into chunk-file messages. The screen also uses the "ended" text
// directly, so running short of bytes there reads the same as it does in the decoder.
constexpr CodingMessages kChunkFileMessages{
    "chunk file ended unexpectedly", "chunk reader offset overflow",
    "variable-length integer in chunk file is longer than 10 bytes",
    "invalid UTF-8 string in chunk file: "};

// Wraps format_error in std::unexpected, so every failure in this file can be returned in one
// line.
std::unexpected<TallowbridgeError> format_failure(std::string message) {
  return std::unexpected(format_error(std::move(message)));
}

// Shared by the deleted flag and by boolean metadata values, in both the decoder and the screen,
// so a byte such as 2 gives "invalid boolean byte 2" in every path.
std::unexpected<TallowbridgeError> invalid_boolean(std::uint8_t byte) {
  return format_failure("invalid boolean byte " + std::to_string(byte));
}

}  // namespace

// ---------------------------------------------------------------- reader

TallowbridgeError ByteReader::error(CodingError error) const {
  // A coding error from the cursor becomes the format error, worded with the chunk file's
  // messages.
  return format_error(cursor_.message(error, kChunkFileMessages));
}

// Copies the view into an owned string, so names and values outlive the input buffer.
Result<std::string> ByteReader::read_string() {
  TB_ASSIGN_OR_RETURN(const std::string_view view, read_string_view());
  return std::string(view);
}

// compact_integers picks a zigzag varint (version 2) or a fixed i64 (version 1). It affects only
// Integer and TimestampMillis; Float is eight bytes in both versions.
Result<MetadataValue> ByteReader::read_metadata_value(std::uint8_t tag, bool compact_integers) {
  auto integer = [&]() { return compact_integers ? read_var_i64() : read_i64(); };
  switch (tag) {
    case kTagString: {
      TB_ASSIGN_OR_RETURN(auto s, read_string());
      return MetadataValue::string(std::move(s));
    }
    case kTagInteger: {
      TB_ASSIGN_OR_RETURN(const std::int64_t v, integer());
      return MetadataValue::integer(v);
    }
    case kTagFloat: {
      TB_ASSIGN_OR_RETURN(const double v, read_f64());
      return MetadataValue::floating(v);
    }
    case kTagBoolean: {
      TB_ASSIGN_OR_RETURN(const std::uint8_t v, read_u8());
      if (v > 1) return invalid_boolean(v);
      return MetadataValue::boolean(v == 1);
    }
    case kTagTimestamp: {
      TB_ASSIGN_OR_RETURN(const std::int64_t v, integer());
      return MetadataValue::timestamp_millis(v);
    }
    // The width of a value is known only from its tag, so a tag of 5 or higher fails before any
    // value byte is read.
    default:
      return format_failure("unknown metadata value type " + std::to_string(tag));
  }
}

// Version 1 entries carry their field name inline as a string.
Result<std::pair<std::string, MetadataValue>> ByteReader::read_metadata_v1() {
  TB_ASSIGN_OR_RETURN(auto name, read_string());
  TB_ASSIGN_OR_RETURN(const std::uint8_t tag, read_u8());
  TB_ASSIGN_OR_RETURN(auto value, read_metadata_value(tag, false));
  return std::pair<std::string, MetadataValue>(std::move(name), std::move(value));
}

Result<std::pair<std::string, MetadataValue>> ByteReader::read_metadata_v2(
    std::span<const std::string> dictionary) {
  // The id is a position in the dictionary. With three names, ids 0 to 2 pass and 3 fails. An
  // empty dictionary rejects every entry.
  TB_ASSIGN_OR_RETURN(const std::uint32_t id, read_u32());
  if (id >= dictionary.size()) {
    return format_failure("metadata dictionary field id " + std::to_string(id) +
                          " is out of bounds");
  }
  TB_ASSIGN_OR_RETURN(const std::uint8_t tag, read_u8());
  TB_ASSIGN_OR_RETURN(auto value, read_metadata_value(tag, true));
  // Each entry gets its own copy of the dictionary name.
  return std::pair<std::string, MetadataValue>(dictionary[id], std::move(value));
}

// Any bytes left after the last record fail. For example, five extra bytes give "chunk file has 5
// trailing bytes".
Status ByteReader::finish() const {
  if (remaining() == 0) return {};
  return format_failure("chunk file has " + std::to_string(remaining()) + " trailing bytes");
}

// ---------------------------------------------------------------- chunk file

namespace {

// The chunk file of any range of chunks (StoredChunk or ChunkView elements).
template <class Chunks>
Result<std::vector<std::uint8_t>> encode_chunk_range(const Chunks& chunks) {
  using payload_format::put_string;
  // The dictionary, and room for the file: exact but for metadata values,
  // each counted at its longest (a ten-byte varint, or a string's bytes).
  // Chunks mostly share a few field names: each name is looked up among the
  // first 64 distinct ones (kept sorted) first, and the set is touched only
  // on a miss.
  std::set<std::string_view> names;
  // Holds at most 64 names. Any name past the first 64 distinct ones is found in the set on every
  // use.
  std::vector<std::string_view> known;  // the first distinct names, sorted
  // Header: magic 4, version 4, chunk count 8, dictionary count 4.
  std::size_t room = 4 + 4 + 8 + 4;
  for (auto&& chunk : chunks) {
    // Fixed part of each record: id 8, version 8, deleted 1, then a 4-byte length plus the bytes
    // of both strings, then a 4-byte metadata count.
    room += 8 + 8 + 1 + 4 + chunk.document_id.size() + 4 + chunk.text.size() + 4;
    for (const auto& entry : chunk.metadata) {
      const std::string_view name = entry.first;
      // A hit in the sorted `known` skips the set. A miss inserts into the set, and a name new to
      // the set joins `known` only while it has fewer than 64 entries.
      if (!std::binary_search(known.begin(), known.end(), name)) {
        if (names.insert(name).second && known.size() < 64) {
          known.insert(std::lower_bound(known.begin(), known.end(), name), name);
        }
      }
      const std::string* text = entry.second.template get_if<std::string>();
      // Field id 4, tag 1, and 10 for the value, which covers the longest varint and an 8-byte
      // float. A string value adds its bytes. So `room` is never less than what is written: an
      // integer 5 takes one varint byte but is counted as ten.
      room += 4 + 1 + 10 + (text != nullptr ? text->size() : 0);
    }
  }
  // The set iterates in ascending byte-wise order, so the dictionary is sorted and lower_bound can
  // find each name's id below. The views point into the chunks' metadata keys, which live through
  // the whole call.
  const std::vector<std::string_view> dictionary(names.begin(), names.end());
  // The count must fit in u32 before the cast below.
  TB_TRY(check_u32(dictionary.size(), "metadata dictionary field count"));
  for (std::string_view name : dictionary) room += 4 + name.size();

  ByteWriter out(room);
  out.put_bytes(kChunkMagic, 4);
  out.put_u32(kChunkFileVersion);
  out.put_u64(chunks.size());
  out.put_u32(static_cast<std::uint32_t>(dictionary.size()));
  for (std::string_view name : dictionary) TB_TRY(put_string(out, name, "string length"));
  for (auto&& chunk : chunks) {
    out.put_u64(chunk.chunk_id);
    out.put_u64(chunk.version);
    out.put_u8(chunk.deleted ? 1 : 0);
    TB_TRY(put_string(out, chunk.document_id, "string length"));
    TB_TRY(put_string(out, chunk.text, "string length"));
    const MetadataMap& metadata = chunk.metadata;
    TB_TRY(payload_format::put_u32(out, metadata.size(), "metadata field count"));
    for (const auto& entry : metadata) {
      const MetadataValue& value = entry.second;
      // lower_bound always lands on the exact name, because the first pass put every metadata name
      // into the set.
      const auto it =
          std::lower_bound(dictionary.begin(), dictionary.end(), std::string_view(entry.first));
      TB_TRY(payload_format::put_u32(out, static_cast<std::uint64_t>(it - dictionary.begin()),
                                     "metadata dictionary field id"));
      // The kind's numeric value is the tag, matching the kTag constants.
      out.put_u8(static_cast<std::uint8_t>(value.kind()));
      switch (value.kind()) {
        case MetadataValue::Kind::String:
          TB_TRY(put_string(out, *value.get_if<std::string>(), "string length"));
          break;
        case MetadataValue::Kind::Integer:
          // Zigzag varint, so small magnitudes of either sign take one byte.
          out.put_var_i64(*value.get_if<std::int64_t>());
          break;
        case MetadataValue::Kind::Float:
          out.put_f64(*value.get_if<double>());
          break;
        case MetadataValue::Kind::Boolean:
          out.put_u8(*value.get_if<bool>() ? 1 : 0);
          break;
        case MetadataValue::Kind::TimestampMillis:
          out.put_var_i64(value.get_if<TimestampMillis>()->millis);
          break;
      }
    }
  }
  return std::move(out).take();
}

}  // namespace

// Both overloads share the template; StoredChunk and ChunkTable elements expose the same fields.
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
// And a metadata entry: a field id or an empty name, the tag and a one-byte
// value.
constexpr std::size_t kMinMetadataEntryBytes = 4 + 1 + 1;

// Reads a version 1 or 2 chunk file, handing each record to `add(chunk_id,
// version, deleted, document_id, text, metadata)`; the two views point into
// `bytes`. `reserve(n)` is told first how many records the bytes can hold
// at most (the count in the file, bounded by the bytes that follow it).
// Every check and message of both decoders is here.
template <class Reserve, class Add>
Status read_chunk_records(std::span<const std::uint8_t> bytes, Reserve&& reserve, Add&& add) {
  // Each read is bounded by the bytes that remain, and a short read fails with "chunk file ended
  // unexpectedly".
  ByteReader reader(bytes);
  TB_ASSIGN_OR_RETURN(const auto magic, reader.read_exact(4));
  if (std::memcmp(magic.data(), kChunkMagic, 4) != 0) {
    return format_failure("chunk file has invalid magic");
  }
  TB_ASSIGN_OR_RETURN(const std::uint32_t version, reader.read_u32());
  TB_ASSIGN_OR_RETURN(const std::uint64_t chunk_count, reader.read_u64());
  // The version is checked only after the count is read, so a header cut short fails as "ended"
  // first. The screen keeps the same order so it gives the same message.
  if (version != kChunkFileVersion && version != kChunkFileVersionInlineNames) {
    return format_failure("unsupported chunk file version " + std::to_string(version));
  }
  const bool v2 = version == kChunkFileVersion;

  std::vector<std::string> dictionary;
  if (v2) {
    // No reserve from the count: names are appended one at a time, and each read is bounded by the
    // bytes left.
    TB_ASSIGN_OR_RETURN(const std::uint32_t count, reader.read_u32());
    for (std::uint32_t i = 0; i < count; ++i) {
      TB_ASSIGN_OR_RETURN(auto name, reader.read_string());
      dictionary.push_back(std::move(name));
    }
  }

  // Caps the reserve by the bytes left. With 29 bytes per minimal record, a count of 1,000,000
  // with 290 bytes left reserves 10.
  reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>(chunk_count, reader.remaining() / kMinChunkRecordBytes)));
  for (std::uint64_t i = 0; i < chunk_count; ++i) {
    TB_ASSIGN_OR_RETURN(const std::uint64_t id, reader.read_u64());
    TB_ASSIGN_OR_RETURN(const std::uint64_t chunk_version, reader.read_u64());
    TB_ASSIGN_OR_RETURN(const std::uint8_t deleted, reader.read_u8());
    // The flag is checked before the strings are read; the screen checks it at the same point.
    if (deleted > 1) return invalid_boolean(deleted);
    // Both views point into `bytes`. decode_chunks copies them, and decode_chunk_table interns the
    // document id.
    TB_ASSIGN_OR_RETURN(const std::string_view document_id, reader.read_string_view());
    TB_ASSIGN_OR_RETURN(const std::string_view text, reader.read_string_view());
    TB_ASSIGN_OR_RETURN(const std::uint32_t metadata_count, reader.read_u32());
    MetadataMap metadata;
    for (std::uint32_t m = 0; m < metadata_count; ++m) {
      TB_ASSIGN_OR_RETURN(auto entry,
                          v2 ? reader.read_metadata_v2(dictionary) : reader.read_metadata_v1());
      // Written in ascending name order, so each entry normally goes last.
      if (metadata.empty() || std::prev(metadata.end())->first < entry.first) {
        metadata.emplace_hint(metadata.end(), std::move(entry.first), std::move(entry.second));
      } else {
        // A name out of order or repeated falls back to a keyed insert, and a repeated name keeps
        // the later value.
        metadata.insert_or_assign(std::move(entry.first), std::move(entry.second));
      }
    }
    add(id, chunk_version, deleted == 1, document_id, text, std::move(metadata));
  }
  // After chunk_count records, any leftover bytes fail.
  return reader.finish();
}

}  // namespace

// The reserve callback does nothing here; the vector grows as records arrive.
Result<std::vector<StoredChunk>> decode_chunks(std::span<const std::uint8_t> bytes) {
  std::vector<StoredChunk> chunks;
  TB_TRY(read_chunk_records(
      bytes, [](std::size_t) {},
      [&](std::uint64_t id, std::uint64_t version, bool deleted, std::string_view document_id,
          std::string_view text, MetadataMap&& metadata) {
        chunks.push_back(StoredChunk{id, std::string(document_id), std::string(text),
                                     std::move(metadata), deleted, version});
      }));
  return chunks;
}

// The table is reserved up to the bound, and each document id goes through the table's name
// interning.
Result<ChunkTable> decode_chunk_table(std::span<const std::uint8_t> bytes) {
  ChunkTable table;
  TB_TRY(read_chunk_records(
      bytes, [&](std::size_t n) { table.reserve_for_append(n); },
      [&](std::uint64_t id, std::uint64_t version, bool deleted, std::string_view document_id,
          std::string_view text, MetadataMap&& metadata) {
        table.append(id, table.names().intern(document_id), text, std::move(metadata), deleted,
                     version);
      }));
  return table;
}

// Equal counts pass. A manifest count of 10 against 9 records fails with both numbers in the
// message.
Status check_chunk_count(std::uint64_t manifest_vector_count, std::uint64_t chunk_records) {
  if (manifest_vector_count == chunk_records) return {};
  return format_failure("manifest vector count " + std::to_string(manifest_vector_count) +
                        " does not match chunk count " + std::to_string(chunk_records));
}

// ---------------------------------------------------------------- screening

Status ChunkFileScreen::operator()(std::span<const std::uint8_t> prefix, std::uint64_t size) {
  // Reads whole units while unchecked bytes remain. A unit cut off by the end of the prefix sets
  // `waiting` and leaves position_ at its start, so the next, longer prefix reads it again from
  // the beginning.
  bool waiting = false;
  while (!waiting && position_ < prefix.size()) TB_TRY(read_unit(prefix, size, waiting));
  return {};
}

Status ChunkFileScreen::read_unit(std::span<const std::uint8_t> prefix, std::uint64_t size,
                                  bool& waiting) {
  // The cursor sees only unchecked bytes, so in.position() is relative to position_.
  ByteCursor in(prefix.subspan(position_));
  // The payload's bytes after the cursor, arrived or not.
  auto left = [&] { return size - position_ - in.position(); };
  auto ended = [] { return format_failure(std::string(kChunkFileMessages.ended)); };
  // A read that runs past the bytes so far waits for more, and the unit is
  // read again from its start then; any other failed read is the decoder's.
  PrefixReads reads;
  // Running out of prefix only pauses the screen. Any other read failure is reported as the
  // decoder would report it.
  auto halt = [&]() -> Status {
    if (reads.ran_out()) {
      waiting = true;
      return {};
    }
    return format_failure(in.message(reads.error(), kChunkFileMessages));
  };

  switch (stage_) {
    case Stage::Header: {
      std::span<const std::uint8_t> magic;
      if (!reads.take(in.read_exact(4), magic)) return halt();
      if (std::memcmp(magic.data(), kChunkMagic, 4) != 0) {
        return format_failure("chunk file has invalid magic");
      }
      std::uint32_t version = 0;
      // The version and count are read before the version is checked, the same order the decoder
      // uses.
      if (!reads.take(in.read_u32(), version) || !reads.take(in.read_u64(), chunk_count_)) return halt();
      if (version != kChunkFileVersion && version != kChunkFileVersionInlineNames) {
        return format_failure("unsupported chunk file version " + std::to_string(version));
      }
      v2_ = version == kChunkFileVersion;
      // In version 2 the dictionary count follows, and its names are checked one unit at a time.
      if (v2_ && !reads.take(in.read_u32(), names_)) return halt();
      stage_ = v2_ ? Stage::Names : Stage::Records;
      break;
    }
    case Stage::Names: {
      // Moves to the records without consuming bytes. The loop goes on if more bytes are present.
      if (names_read_ == names_) {
        stage_ = Stage::Records;
        break;
      }
      // Each name takes at least its 4-byte length, and left() counts against the full size, even
      // bytes not yet arrived. So 1,000 names with 2,000 bytes left fail at once (1,000 > 500).
      if (names_ - names_read_ > left() / 4) return ended();
      std::string_view name;
      // Only the count of names matters later, because field ids are checked against names_, so
      // each name is read and dropped.
      if (!reads.take(in.read_string(), name)) return halt();
      ++names_read_;
      break;
    }
    case Stage::Records: {
      // Once every announced record is read, any further byte lands in the End stage.
      if (records_ == chunk_count_) {
        stage_ = Stage::End;
        break;
      }
      // Each record needs at least 29 bytes, so too many announced records fail as "ended" before
      // their bytes would arrive.
      if (chunk_count_ - records_ > left() / kMinChunkRecordBytes) return ended();
      // More records than vectors, and bytes for one more: the decoder
      // reads them all and then compares the counts.
      if (expected_count_ && records_ == *expected_count_) {
        // Reports the file's announced count, not records_. With 3 expected and 5 announced, the
        // check fires after 3 records: "manifest vector count 3 does not match chunk count 5". A
        // file announcing fewer than expected ends in the Records branch above first.
        return check_chunk_count(*expected_count_, chunk_count_);
      }
      std::uint64_t id = 0, version = 0;
      std::uint8_t deleted = 0;
      std::string_view document_id, text;
      std::uint32_t metadata_count = 0;
      if (!reads.take(in.read_u64(), id) || !reads.take(in.read_u64(), version) ||
          !reads.take(in.read_u8(), deleted)) {
        return halt();
      }
      if (deleted > 1) return invalid_boolean(deleted);
      if (!reads.take(in.read_string(), document_id) || !reads.take(in.read_string(), text) ||
          !reads.take(in.read_u32(), metadata_count)) {
        return halt();
      }
      // Each entry needs at least six bytes, so a count of 100 with 300 bytes left fails (100 >
      // 50).
      if (metadata_count > left() / kMinMetadataEntryBytes) return ended();
      for (std::uint32_t m = 0; m < metadata_count; ++m) {
        if (v2_) {
          std::uint32_t field = 0;
          if (!reads.take(in.read_u32(), field)) return halt();
          // Checks against names_, which equals the decoder's dictionary size once every name has
          // been read.
          if (field >= names_) {
            return format_failure("metadata dictionary field id " + std::to_string(field) +
                                  " is out of bounds");
          }
        } else {
          std::string_view name;
          if (!reads.take(in.read_string(), name)) return halt();
        }
        std::uint8_t tag = 0;
        if (!reads.take(in.read_u8(), tag)) return halt();
        bool read = true;
        switch (tag) {
          case kTagString: {
            std::string_view value;
            read = reads.take(in.read_string(), value);
            break;
          }
          case kTagInteger:
          case kTagTimestamp: {
            std::int64_t value = 0;
            // Version 2 integers are varints, version 1 integers are fixed eight bytes.
            read = v2_ ? reads.take(in.read_var_i64(), value) : reads.take(in.read_i64(), value);
            break;
          }
          case kTagFloat: {
            double value = 0;
            read = reads.take(in.read_f64(), value);
            break;
          }
          case kTagBoolean: {
            std::uint8_t value = 0;
            // The value is checked as soon as it is read, so this case never sets `read`.
            if (!reads.take(in.read_u8(), value)) return halt();
            if (value > 1) return invalid_boolean(value);
            break;
          }
          default:
            return format_failure("unknown metadata value type " + std::to_string(tag));
        }
        if (!read) return halt();
      }
      // The record is complete; position_ advances past it below.
      ++records_;
      break;
    }
    case Stage::End:
      // size - position_ counts every remaining byte, arrived or not, which matches the decoder's
      // trailing-byte count on the full payload.
      return format_failure("chunk file has " + std::to_string(size - position_) +
                            " trailing bytes");
  }
  // Reached only when a unit is read whole. Waiting and failing return earlier and leave position_
  // unchanged.
  position_ += in.position();
  return {};
}

// The size is unused. Only bytes after position_ are fed to the scanner, because it keeps its own
// state across calls.
Status RecordFileScreen::operator()(std::span<const std::uint8_t> prefix, std::uint64_t) {
  if (done_ || position_ >= prefix.size()) return {};
  const std::size_t stop = scanner_.scan(prefix.subspan(position_));
  // kPasses means every new byte can still belong to some JSON text.
  if (stop == JsonPrefixScanner::kPasses) {
    position_ = prefix.size();
    return {};
  }
  // After the first offending byte the screen makes no further checks.
  done_ = true;
  // `stop` indexes the offending byte within the new bytes. Adding position_ and one gives
  // decode_records the text up to and including that byte, so its message describes the same
  // fault.
  auto decoded = decode_records(prefix.first(position_ + stop + 1));
  if (decoded) return {};  // not the reader's view: the complete text is its to judge
  return std::unexpected(std::move(decoded).error());
}

// ---------------------------------------------------------------- tombstone file

namespace {

template <class Chunks>
std::vector<std::uint8_t> encode_tombstone_range(const Chunks& chunks) {
  std::vector<std::uint8_t> out;
  // Exactly one byte per chunk, so the file's length is the chunk count.
  out.reserve(chunks.size());
  for (auto&& chunk : chunks) out.push_back(chunk.deleted ? 1 : 0);
  return out;
}

template <class Chunks>
Status check_tombstone_range(std::string_view path, std::span<const std::uint8_t> bytes,
                             const Chunks& chunks) {
  // The length is compared before any byte, and a mismatch is a format error rather than
  // CorruptIndexFile.
  if (bytes.size() != chunks.size()) {
    return format_failure("tombstone count " + std::to_string(bytes.size()) +
                          " does not match chunk count " + std::to_string(chunks.size()));
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // For example, a byte 2 at offset 7 fails and names the file and the offset.
    if (bytes[i] > 1) {
      return std::unexpected(TallowbridgeError(errors::CorruptIndexFile{
          std::string(path), "invalid tombstone byte " + std::to_string(bytes[i]) + " at offset " +
                                 std::to_string(i) + "; expected 0 or 1"}));
    }
    // Offset i is also chunk i, so each byte must agree with that chunk record's deleted flag.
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
  // The validation message is kept after the prefix, so the caller sees which record failed.
  if (auto ok = state.record_store.validate(); !ok) {
    return format_failure("could not encode canonical records: " + ok.error().message());
  }
  const std::string json = to_canonical_json(state);
  return std::vector<std::uint8_t>(json.begin(), json.end());
}

Result<PersistedRecordState> decode_records(std::span<const std::uint8_t> bytes,
                                            bool check_repeated_identities) {
  // The bytes are read as text in place, with no copy.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto state = persisted_record_state_from_json(text);
  if (!state) {
    return format_failure("could not decode canonical records: " + state.error().message);
  }
  if (!check_repeated_identities) return std::move(*state);
  // The first identity that repeats fails, naming its record id and chunk key.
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
  // Uncompressed payloads are written as a copy of the bytes.
  if (!compress) return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  auto out = zstd_compress(bytes, kPayloadCompressionLevel);
  if (!out) {
    return format_failure("could not zstd-compress '" + std::string(path) + "': " + out.error());
  }
  return std::move(*out);
}

std::size_t plausible_uncompressed_limit(std::size_t compressed_bytes) {
  // Saturates instead of overflowing when multiplying by 4096. A 1 MiB file allows 4 GiB, while a
  // 1,000-byte file's 4,096,000 is raised to the 64 MiB floor.
  const std::uint64_t expanded = compressed_bytes > UINT64_MAX / kPlausibleCompressionRatio
                                     ? UINT64_MAX
                                     : kPlausibleCompressionRatio * compressed_bytes;
  // Clamped to size_t, so the limit fits where size_t is narrower than 64 bits.
  return static_cast<std::size_t>(std::min<std::uint64_t>(
      std::max(expanded, kMinUncompressedPayloadLimit), std::numeric_limits<std::size_t>::max()));
}

Result<std::vector<std::uint8_t>> payload_from_file_bytes(
    std::string_view path, std::vector<std::uint8_t> file_bytes, bool compressed,
    std::uint64_t expected_uncompressed_bytes, std::optional<std::size_t> max_uncompressed_bytes,
    PayloadScreen screen) {
  auto size_mismatch = [&](std::uint64_t actual) {
    return format_failure("manifest uncompressed file size " +
                          std::to_string(expected_uncompressed_bytes) + " does not match '" +
                          std::string(path) + "' size " + std::to_string(actual));
  };
  std::vector<std::uint8_t> payload;
  if (compressed) {
    // The expected size is the exact cap when known. Otherwise the caller's maximum is used, and
    // failing that the plausible limit: a 10 KiB file with neither gets 64 MiB.
    const std::size_t limit =
        expected_uncompressed_bytes != 0
            ? static_cast<std::size_t>(std::min<std::uint64_t>(
                  expected_uncompressed_bytes, std::numeric_limits<std::size_t>::max()))
            : max_uncompressed_bytes.value_or(plausible_uncompressed_limit(file_bytes.size()));
    // Starts as success. The watch stores each screen result and returns false on failure, which
    // stops the decompression.
    Status screened;
    OutputWatch watch;
    // Without a screen the watch stays empty.
    if (screen) {
      watch = [&](std::span<const std::uint8_t> output, std::size_t total) {
        screened = screen(output, total);
        return screened.has_value();
      };
    }
    auto out = zstd_decompress(file_bytes, limit, watch);
    // Checked before the decompressor's result, so when the screen stops the decompression the
    // screen's message is the one reported.
    if (!screened) return std::unexpected(std::move(screened).error());
    if (!out) {
      // A well-formed single frame that announces more than the expected
      // size is a size mismatch; it is not decompressed to find out.
      if (expected_uncompressed_bytes != 0 &&
          ZSTD_findFrameCompressedSize(file_bytes.data(), file_bytes.size()) == file_bytes.size()) {
        // Only a frame that spans the whole file is examined. An announced size that is unknown or
        // unreadable falls through to the generic decompression error.
        const unsigned long long announced =
            ZSTD_getFrameContentSize(file_bytes.data(), file_bytes.size());
        if (announced != ZSTD_CONTENTSIZE_ERROR && announced != ZSTD_CONTENTSIZE_UNKNOWN &&
            announced > expected_uncompressed_bytes) {
          return size_mismatch(announced);
        }
      }
      return format_failure("could not zstd-decompress '" + std::string(path) +
                            "': " + out.error());
    }
    payload = std::move(*out);
  } else {
    // An uncompressed file is moved, not copied, because file_bytes was taken by value.
    payload = std::move(file_bytes);
  }
  // Applies to both branches. An expected 100 bytes against 90 read fails with both sizes and the
  // path.
  if (expected_uncompressed_bytes != 0 && payload.size() != expected_uncompressed_bytes) {
    return size_mismatch(payload.size());
  }
  return payload;
}

}  // namespace tallowbridge
