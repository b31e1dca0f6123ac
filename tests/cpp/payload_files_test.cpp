/*
 * Tests the index payload files: the binary chunk file in versions 1 and 2, the tombstone bytes,
 * the record file held as compact canonical JSON, the screens that check decompressed bytes as
 * they arrive, and zstd compression with the manifest's size checks. Expected chunk files are
 * built by hand with the Bytes builder, so the tests pin the exact byte layout, not only round
 * trips. decode_error folds a decode into "ok" or its message and checks that every failure is
 * InvalidIndexFormat. chunk_record_faults is shared by the decoder and screen tests, so a screen
 * must report the decoder's own message.
 */
#include "core/storage/payload_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "byte_builder.h"
#include "core/keyword/bm25_payload.h"
#include "core/storage/compression.h"

namespace tallowbridge {
namespace {

using ByteVec = std::vector<std::uint8_t>;

// Chunk id, version, deleted byte, document id, text, metadata count.
struct Bytes : test::ByteBuilder<Bytes> {
  // Writes the fixed part of a chunk record: u64 id, u64 version (always 7 here), the deleted
  // byte, document id "doc", text "text", then the u32 metadata count. Callers append that many
  // metadata entries themselves, or leave the count unmatched to build faults.
  Bytes& chunk(std::uint64_t id, std::uint8_t deleted, std::uint32_t metadata_count) {
    return u64(id).u64(7).u8(deleted).str("doc").str("text").u32(metadata_count);
  }
};

// A version 2 header is the magic, u32 version, u64 chunk count, u32 dictionary size, then each
// name as a string; with no names it is 4+4+8+4 = 20 bytes, the whole of an empty file.
Bytes v2_header(std::uint64_t chunks, std::vector<std::string> dictionary) {
  Bytes b;
  b.raw("VKCH").u32(2).u64(chunks).u32(static_cast<std::uint32_t>(dictionary.size()));
  for (const auto& name : dictionary) b.str(name);
  return b;
}

// Returns "ok" on success so a test can compare success and failure in one EXPECT_EQ; any failure
// must be of kind InvalidIndexFormat.
std::string decode_error(const ByteVec& bytes) {
  auto decoded = decode_chunks(bytes);
  if (decoded) return "ok";
  EXPECT_EQ(decoded.error().kind(), ErrorKind::InvalidIndexFormat);
  return decoded.error().message();
}

// Every InvalidIndexFormat message carries this prefix, so tests state only the varying tail.
std::string fmt(std::string_view message) {
  return "invalid index format: " + std::string(message);
}

// The version is id * 3 and the text holds non-ASCII UTF-8, so both vary per chunk and string
// bytes are checked to survive.
StoredChunk make_chunk(std::uint64_t id, MetadataMap metadata, bool deleted = false) {
  StoredChunk c;
  c.chunk_id = id;
  c.document_id = "doc-" + std::to_string(id);
  c.text = "text \xC3\xA9 " + std::to_string(id);
  c.metadata = std::move(metadata);
  c.deleted = deleted;
  c.version = id * 3;
  return c;
}

// Chunk ids 0, 5, 2 are out of order, so round trips prove file order is kept rather than sorted.
// Keys differing only in case, INT64_MIN, an empty string and one deleted chunk cover the awkward
// values.
std::vector<StoredChunk> sample_chunks() {
  MetadataMap a;
  a.emplace("author", MetadataValue::string("ann"));
  a.emplace("Author", MetadataValue::string("Ann"));
  a.emplace("n", MetadataValue::integer(-64));
  a.emplace("f", MetadataValue::floating(-0.5));
  a.emplace("b", MetadataValue::boolean(true));
  a.emplace("t", MetadataValue::timestamp_millis(1'700'000'000'000));
  MetadataMap b;
  b.emplace("author", MetadataValue::string(""));
  b.emplace("n", MetadataValue::integer(std::numeric_limits<std::int64_t>::min()));
  b.emplace("b", MetadataValue::boolean(false));
  return {make_chunk(0, a), make_chunk(5, {}, true), make_chunk(2, b)};
}

// ---------------------------------------------------------------- chunk file

TEST(PayloadChunks, EmptyIndexWritesTwentyBytes) {
  auto bytes = encode_chunks(std::span<const StoredChunk>{});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, v2_header(0, {}).bytes());
  EXPECT_EQ(bytes->size(), 20u);
  auto decoded = decode_chunks(*bytes);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->empty());
  // Tombstones hold one byte per chunk, so an empty index writes no tombstone bytes at all.
  EXPECT_TRUE(encode_tombstones(std::span<const StoredChunk>{}).empty());
}

TEST(PayloadChunks, RoundTripKeepsOrderAndValues) {
  const auto chunks = sample_chunks();
  auto bytes = encode_chunks(chunks);
  ASSERT_TRUE(bytes);
  auto decoded = decode_chunks(*bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, chunks);
}

TEST(PayloadChunks, LayoutWithSortedDictionary) {
  MetadataMap a;
  a.emplace("author", MetadataValue::string("x"));
  a.emplace("Author", MetadataValue::integer(64));
  MetadataMap b;
  b.emplace("author", MetadataValue::boolean(true));
  StoredChunk c1{1, "d", "t", a, false, 2};
  StoredChunk c2{9, "e", "", b, true, 0};
  StoredChunk c3{3, "f", "g", {}, false, 1};
  auto bytes = encode_chunks(std::vector<StoredChunk>{c1, c2, c3});
  ASSERT_TRUE(bytes);
  // The dictionary lists each metadata name once, sorted byte-wise, so "Author" (0x41) gets id 0
  // before "author" (0x61) gets id 1; entries then refer to names by id.
  Bytes want = v2_header(3, {"Author", "author"});
  // A version 2 metadata entry is a u32 dictionary id, a u8 type tag (here 0 string, 1 integer, 3
  // boolean), then the value: a string as length and bytes, a boolean as one byte, an integer as a
  // varint.
  want.u64(1).u64(2).u8(0).str("d").str("t").u32(2);
  // 64 is written as 0x80 0x01: zigzag maps 64 to 128, whose low seven bits are 0 with the
  // continuation bit set, followed by 1.
  want.u32(0).u8(1).u8(0x80).u8(0x01);  // Author: Integer 64
  want.u32(1).u8(0).str("x");           // author: String
  // Chunk 9 keeps its place between 1 and 3, and its empty text is written as a zero length with
  // no bytes.
  want.u64(9).u64(0).u8(1).str("e").str("").u32(1);
  want.u32(1).u8(3).u8(1);  // author: Boolean true
  want.u64(3).u64(1).u8(0).str("f").str("g").u32(0);
  EXPECT_EQ(*bytes, want.bytes());
}

TEST(PayloadChunks, VarIntTenthByte) {
  // Only the lowest bit of the tenth byte counts.
  const ByteVec extra_bits = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
  ByteReader reader(extra_bits);
  auto value = reader.read_var_i64();
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, std::numeric_limits<std::int64_t>::min());

  // Here the tenth byte still has its continuation bit set (0x81), so an eleventh byte would be
  // needed and the read fails instead.
  const ByteVec too_long = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x00};
  ByteReader long_reader(too_long);
  auto rejected = long_reader.read_var_i64();
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().message(),
            fmt("variable-length integer in chunk file is longer than 10 bytes"));

  // Both bytes say that more follow, but the input ends.
  const ByteVec unfinished = {0x80, 0x80};
  ByteReader short_reader(unfinished);
  auto failed = short_reader.read_var_i64();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), fmt("chunk file ended unexpectedly"));
}

TEST(PayloadChunks, VersionOneLoadsLikeVersionTwo) {
  const auto chunks = sample_chunks();
  // Version 1 has no dictionary. Each entry writes its name inline, then the tag from kind(), then
  // the value: integers and timestamps as fixed 8-byte two's complement, floats as their bit
  // pattern.
  Bytes v1;
  v1.raw("VKCH").u32(1).u64(chunks.size());
  for (const auto& c : chunks) {
    v1.u64(c.chunk_id).u64(c.version).u8(c.deleted ? 1 : 0).str(c.document_id).str(c.text);
    v1.u32(static_cast<std::uint32_t>(c.metadata.size()));
    for (const auto& [name, value] : c.metadata) {
      v1.str(name).u8(static_cast<std::uint8_t>(value.kind()));
      if (auto s = value.get_if<std::string>()) v1.str(*s);
      if (auto i = value.get_if<std::int64_t>()) v1.u64(static_cast<std::uint64_t>(*i));
      if (auto f = value.get_if<double>()) v1.u64(std::bit_cast<std::uint64_t>(*f));
      if (auto b = value.get_if<bool>()) v1.u8(*b ? 1 : 0);
      if (auto t = value.get_if<TimestampMillis>()) v1.u64(static_cast<std::uint64_t>(t->millis));
    }
  }
  auto from_v1 = decode_chunks(v1.bytes());
  ASSERT_TRUE(from_v1) << from_v1.error().message();
  auto v2 = encode_chunks(chunks);
  ASSERT_TRUE(v2);
  auto from_v2 = decode_chunks(*v2);
  ASSERT_TRUE(from_v2);
  // Both versions must decode to the same chunks, and those must equal the source.
  EXPECT_EQ(*from_v1, *from_v2);
  EXPECT_EQ(*from_v1, chunks);
}

TEST(PayloadChunks, RepeatedFieldKeepsLaterValue) {
  Bytes v2 = v2_header(1, {"k"});
  // Version 2 repeats dictionary id 0 and version 1 repeats the name "k"; in both cases the
  // decoded map must hold one entry, with the second value.
  v2.chunk(1, 0, 2).u32(0).u8(1).var(1).u32(0).u8(1).var(2);
  Bytes v1;
  v1.raw("VKCH").u32(1).u64(1).chunk(1, 0, 2);
  v1.str("k").u8(1).u64(1).str("k").u8(1).u64(2);
  for (const ByteVec& bytes : {v2.bytes(), v1.bytes()}) {
    auto decoded = decode_chunks(bytes);
    ASSERT_TRUE(decoded) << decoded.error().message();
    ASSERT_EQ(decoded->size(), 1u);
    EXPECT_EQ(decoded->front().metadata.size(), 1u);
    EXPECT_EQ(decoded->front().metadata.at("k"), MetadataValue::integer(2));
  }
}

TEST(PayloadChunks, HeaderErrors) {
  EXPECT_EQ(decode_error({}), fmt("chunk file ended unexpectedly"));
  EXPECT_EQ(decode_error(Bytes{}.raw("VKC").bytes()), fmt("chunk file ended unexpectedly"));
  EXPECT_EQ(decode_error(Bytes{}.raw("VKBM").u32(2).u64(0).u32(0).bytes()),
            fmt("chunk file has invalid magic"));
  // Only versions 1 and 2 are accepted; 0 and 3 are both refused and the number is named.
  EXPECT_EQ(decode_error(Bytes{}.raw("VKCH").u32(3).u64(0).bytes()),
            fmt("unsupported chunk file version 3"));
  EXPECT_EQ(decode_error(Bytes{}.raw("VKCH").u32(0).u64(0).bytes()),
            fmt("unsupported chunk file version 0"));
  // 4 to 15 bytes with the right magic end early, whatever the version.
  for (std::uint32_t version : {1u, 2u, 3u, 99u}) {
    const ByteVec full = Bytes{}.raw("VKCH").u32(version).u64(0).bytes();
    // Version 99 with 8 to 15 bytes still reports an early end, so the whole 16-byte fixed header
    // is read before the version is judged.
    for (std::size_t n = 4; n < 16; ++n) {
      EXPECT_EQ(decode_error(ByteVec(full.begin(), full.begin() + static_cast<long>(n))),
                fmt("chunk file ended unexpectedly"))
          << version << " " << n;
    }
  }
  // A version 2 file needs its dictionary count.
  EXPECT_EQ(decode_error(Bytes{}.raw("VKCH").u32(2).u64(0).bytes()),
            fmt("chunk file ended unexpectedly"));
  // A version 1 file is complete at 16 bytes when its count is zero.
  EXPECT_EQ(decode_error(Bytes{}.raw("VKCH").u32(1).u64(0).bytes()), "ok");
}

TEST(PayloadChunks, CompressedFileReadAsPlainHasInvalidMagic) {
  auto bytes = encode_chunks(sample_chunks());
  ASSERT_TRUE(bytes);
  // The compressed frame no longer starts with the chunk magic, so a frame taken for a plain file
  // fails on the magic check.
  auto compressed = compress_payload("chunks.bin", *bytes, true);
  ASSERT_TRUE(compressed);
  EXPECT_EQ(decode_error(*compressed), fmt("chunk file has invalid magic"));
}

struct ChunkFault {
  const char* name;
  ByteVec bytes;
  std::string message;
};

// Chunk files with one fault each, and the decoder's message for it.
std::vector<ChunkFault> chunk_record_faults() {
  // "trailing after empty" is a header with count 0 followed by four stray bytes. The huge counts
  // and the huge string length are followed by too few bytes, and each fails only with an early
  // end once the bytes run out. The invalid UTF-8 messages give the sequence length and its index
  // in the string.
  return {
      {"trailing byte", v2_header(1, {}).chunk(1, 0, 0).u8(0).bytes(),
       "chunk file has 1 trailing bytes"},
      {"trailing after empty", v2_header(0, {}).u32(0).bytes(), "chunk file has 4 trailing bytes"},
      {"deleted byte", v2_header(1, {}).chunk(1, 2, 0).bytes(), "invalid boolean byte 2"},
      {"boolean value", v2_header(1, {"b"}).chunk(1, 0, 1).u32(0).u8(3).u8(7).bytes(),
       "invalid boolean byte 7"},
      {"unknown tag", v2_header(1, {"b"}).chunk(1, 0, 1).u32(0).u8(5).bytes(),
       "unknown metadata value type 5"},
      {"field id", v2_header(1, {"a", "b"}).chunk(1, 0, 1).u32(2).u8(0).str("x").bytes(),
       "metadata dictionary field id 2 is out of bounds"},
      {"field id no dictionary", v2_header(1, {}).chunk(1, 0, 1).u32(0).u8(0).str("x").bytes(),
       "metadata dictionary field id 0 is out of bounds"},
      {"huge chunk count", v2_header(0xFFFFFFFFFFFFFFFFull, {}).chunk(1, 0, 0).bytes(),
       "chunk file ended unexpectedly"},
      {"huge dictionary count", Bytes{}.raw("VKCH").u32(2).u64(0).u32(0xFFFFFFFF).str("a").bytes(),
       "chunk file ended unexpectedly"},
      {"huge metadata count",
       v2_header(1, {"a"}).chunk(1, 0, 0xFFFFFFFF).u32(0).u8(3).u8(1).bytes(),
       "chunk file ended unexpectedly"},
      {"huge string length", v2_header(1, {}).u64(1).u64(0).u8(0).u32(0xFFFFFFFF).raw("ab").bytes(),
       "chunk file ended unexpectedly"},
      {"invalid utf-8 text",
       v2_header(1, {}).u64(1).u64(0).u8(0).str("d").str("a\xFF").u32(0).bytes(),
       "invalid UTF-8 string in chunk file: invalid utf-8 sequence of 1 bytes from index 1"},
      {"invalid utf-8 dictionary", v2_header(0, {"\xE2\x82"}).bytes(),
       "invalid UTF-8 string in chunk file: incomplete utf-8 byte sequence from index 0"},
      {"invalid utf-8 v1 name",
       Bytes{}.raw("VKCH").u32(1).u64(1).chunk(1, 0, 1).str("\xC0\x80").u8(3).u8(1).bytes(),
       "invalid UTF-8 string in chunk file: invalid utf-8 sequence of 1 bytes from index 0"},
      {"v1 unknown tag", Bytes{}.raw("VKCH").u32(1).u64(1).chunk(1, 0, 1).str("k").u8(9).bytes(),
       "unknown metadata value type 9"},
      {"v1 short integer",
       Bytes{}.raw("VKCH").u32(1).u64(1).chunk(1, 0, 1).str("k").u8(1).u32(5).bytes(),
       "chunk file ended unexpectedly"},
  };
}

TEST(PayloadChunks, RecordErrors) {
  for (const auto& c : chunk_record_faults()) {
    EXPECT_EQ(decode_error(c.bytes), fmt(c.message)) << c.name;
  }
}

TEST(PayloadChunks, CorruptionNeverCrashes) {
  auto bytes = encode_chunks(sample_chunks());
  ASSERT_TRUE(bytes);
  // Every strict prefix of a valid file must fail, since the header promises more than remains.
  for (std::size_t n = 0; n < bytes->size(); ++n) {
    const ByteVec cut(bytes->begin(), bytes->begin() + static_cast<long>(n));
    EXPECT_FALSE(decode_chunks(cut)) << n;
  }
  for (std::size_t i = 0; i < bytes->size(); ++i) {
    // A flipped byte may still give a decodable file, for example a changed id; the only demand is
    // that any failure comes back as InvalidIndexFormat.
    for (std::uint8_t mask : {0x01, 0x80, 0xFF}) {
      ByteVec flipped = *bytes;
      flipped[i] ^= mask;
      auto decoded = decode_chunks(flipped);
      if (!decoded) {
        EXPECT_EQ(decoded.error().kind(), ErrorKind::InvalidIndexFormat);
      }
    }
  }
}

// ---------------------------------------------------------------- tombstones

TEST(PayloadTombstones, EncodeAndCheck) {
  std::vector<StoredChunk> chunks;
  // Seven chunks with only chunk 2 deleted give the bytes 0 0 1 0 0 0 0, one per chunk in file
  // order.
  for (std::uint64_t i = 0; i < 7; ++i) chunks.push_back(make_chunk(i, {}, i == 2));
  const auto bytes = encode_tombstones(chunks);
  EXPECT_EQ(bytes, (ByteVec{0, 0, 1, 0, 0, 0, 0}));
  EXPECT_TRUE(check_tombstones("/x/tombstones.bin", bytes, chunks));

  const std::string advice =
      ". Restore the index from a known-good copy, or rebuild and replace the index directory";
  struct Case {
    std::size_t position;
    std::uint8_t byte;
    std::string message;
  };
  // A byte other than 0 or 1 is reported with its offset. A valid byte that disagrees with the
  // chunk's deleted flag is reported by chunk index; here byte 5 is set to 1 and byte 2 is cleared
  // to 0.
  const std::vector<Case> cases = {
      {5, 2, "invalid tombstone byte 2 at offset 5; expected 0 or 1"},
      {5, 255, "invalid tombstone byte 255 at offset 5; expected 0 or 1"},
      {5, 1, "chunk 5 tombstone does not match chunk record"},
      {2, 0, "chunk 2 tombstone does not match chunk record"},
  };
  for (const auto& c : cases) {
    ByteVec bad = bytes;
    bad[c.position] = c.byte;
    auto status = check_tombstones("/x/tombstones.bin", bad, chunks);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), ErrorKind::CorruptIndexFile);
    // Tombstone faults are CorruptIndexFile and name the file and the recovery advice. The count
    // mismatch below instead uses the invalid-index-format prefix and names no path.
    EXPECT_EQ(status.error().message(),
              "corrupt index file '/x/tombstones.bin': " + c.message + advice);
  }

  auto short_file = check_tombstones("t", ByteVec(6, 0), chunks);
  ASSERT_FALSE(short_file);
  EXPECT_EQ(short_file.error().message(), fmt("tombstone count 6 does not match chunk count 7"));
  auto empty = check_tombstones("t", {}, std::span<const StoredChunk>{});
  EXPECT_TRUE(empty);
}

TEST(PayloadChunks, ChunkCountCheck) {
  // check_chunk_count takes the manifest's vector count first and the chunk count second.
  EXPECT_TRUE(check_chunk_count(3, 3));
  auto status = check_chunk_count(4, 3);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), fmt("manifest vector count 4 does not match chunk count 3"));
}

// ---------------------------------------------------------------- records

PersistedRecordState sample_state() {
  // The unchecked constructors skip name validation, so the sample state is built without
  // unwrapping results.
  PersistedRecordState state{RecordStore{CorpusId::unchecked("corpus"), {}}, {}};
  Record record{RecordId::unchecked("r1"), RecordType::unchecked("Doc"), {}, "body"};
  record.fields.emplace("n", RecordValue::i64(3));
  record.fields.emplace("x", RecordValue::f64(1.5));
  state.record_store.records.emplace(record.id, record);
  state.chunk_identities = {
      {ChunkIdentity{RecordId::unchecked("r1"), ChunkKey::unchecked("a")}, 4},
      {ChunkIdentity{RecordId::unchecked("r1"), ChunkKey::unchecked("b")}, 9},
  };
  return state;
}

TEST(PayloadRecords, RoundTripCompactJson) {
  const auto state = sample_state();
  auto bytes = encode_records(state);
  ASSERT_TRUE(bytes);
  const std::string text(bytes->begin(), bytes->end());
  // Compact style: the text starts with the record_store member, chunk identities are [identity,
  // id] pairs, and neither spaces nor newlines appear anywhere.
  EXPECT_EQ(text.rfind("{\"record_store\":", 0), 0u) << text;
  EXPECT_NE(text.find(",\"chunk_identities\":[[{"), std::string::npos) << text;
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  auto decoded = decode_records(*bytes);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, state);
}

TEST(PayloadRecords, Errors) {
  auto state = sample_state();
  // Encoding accepts a second entry for identity r1/a, but decoding refuses it and names the
  // identity as record/key.
  state.chunk_identities.push_back(
      {ChunkIdentity{RecordId::unchecked("r1"), ChunkKey::unchecked("a")}, 11});
  auto bytes = encode_records(state);
  ASSERT_TRUE(bytes);
  auto repeated = decode_records(*bytes);
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().message(),
            fmt("canonical record payload repeats chunk identity r1/a"));

  // Empty, truncated, wrongly shaped, incomplete and non-UTF-8 inputs all fail under the decode
  // prefix.
  for (std::string_view text : {"", "{", "[]", "{\"record_store\":{}}", "\xFF"}) {
    const ByteVec bad(text.begin(), text.end());
    auto decoded = decode_records(bad);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().kind(), ErrorKind::InvalidIndexFormat);
    EXPECT_EQ(decoded.error().message().rfind(fmt("could not decode canonical records: "), 0), 0u)
        << decoded.error().message();
  }

  // append_json_f64 prints infinity as null, which does not read back as an F64; encode_records
  // refuses such a field with an encode error instead.
  auto non_finite = sample_state();
  non_finite.record_store.records.begin()->second.fields.emplace(
      "z", RecordValue::f64(std::numeric_limits<double>::infinity()));
  auto encoded = encode_records(non_finite);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().message().rfind(fmt("could not encode canonical records: "), 0), 0u)
      << encoded.error().message();
}

TEST(PayloadRecords, TruncationNeverCrashes) {
  auto bytes = encode_records(sample_state());
  ASSERT_TRUE(bytes);
  // Every strict prefix of the JSON is incomplete, so each one must fail.
  for (std::size_t n = 0; n < bytes->size(); ++n) {
    EXPECT_FALSE(decode_records(ByteVec(bytes->begin(), bytes->begin() + static_cast<long>(n))));
  }
}

// ---------------------------------------------------------------- screening

// The first error of `screen` fed `payload` as a decompression hands it
// over: each call sees all the bytes so far, `step` more each time, but
// never the whole payload (that is the decoder's). "" when none fails.
std::string screen_error(PayloadScreen screen, const ByteVec& payload, std::size_t step = 1) {
  const std::span<const std::uint8_t> all(payload);
  // With step 7, a 30-byte payload is screened at 7, 14, 21 and 28 bytes.
  for (std::size_t n = step; n < payload.size(); n += step) {
    // The total size is passed on every call, so a screen can weigh counts against the bytes still
    // to come.
    auto screened = screen(all.first(n), payload.size());
    if (!screened) {
      EXPECT_EQ(screened.error().kind(), ErrorKind::InvalidIndexFormat);
      return screened.error().message();
    }
  }
  return "";
}

// Zero padding lets a screen that only ever sees strict prefixes get past a fault at the very end.
ByteVec with_zeros(ByteVec bytes, std::size_t zeros) {
  bytes.resize(bytes.size() + zeros, 0);
  return bytes;
}

TEST(PayloadScreens, ChunkFileScreenStopsWhereTheDecoderFails) {
  const ByteVec valid = *encode_chunks(sample_chunks());
  for (std::size_t step : {1, 7, 64}) {
    // ChunkFileScreen(3) also checks the chunk count against 3 manifest vectors, one per sample
    // chunk; the default screen skips that check.
    EXPECT_EQ(screen_error(ChunkFileScreen(3), valid, step), "") << step;
    EXPECT_EQ(screen_error(ChunkFileScreen(), valid, step), "") << step;
  }
  // A version 1 file with one integer entry checks that the screen follows the version 1 layout as
  // well.
  const ByteVec v1 = Bytes{}.raw("VKCH").u32(1).u64(1).chunk(1, 0, 1).str("k").u8(1).u64(5).bytes();
  ASSERT_EQ(decode_error(v1), "ok");
  EXPECT_EQ(screen_error(ChunkFileScreen(1), v1), "");

  // Each fault, followed by bytes enough for the screen to see it: the
  // screen stops with the decoder's message, except where the decoder only
  // runs out of bytes at the end.
  std::vector<ChunkFault> faults = chunk_record_faults();
  faults.push_back({"magic", Bytes{}.raw("VKBM").bytes(), "chunk file has invalid magic"});
  faults.push_back(
      {"version", Bytes{}.raw("VKCH").u32(3).u64(0).bytes(), "unsupported chunk file version 3"});
  faults.push_back(
      {"long varint",
       v2_header(1, {"n"}).chunk(1, 0, 1).u32(0).u8(1).raw(std::string(10, '\x80')).bytes(),
       "variable-length integer in chunk file is longer than 10 bytes"});
  for (const auto& c : faults) {
    // 64 zero bytes after each fault let the screen, which never sees the last byte, still see the
    // whole fault.
    const ByteVec padded = with_zeros(c.bytes, 64);
    const std::string decoded = decode_error(padded);
    const std::string screened = screen_error(ChunkFileScreen(), padded);
    if (c.message == "chunk file ended unexpectedly") {
      EXPECT_TRUE(screened.empty() || screened == decoded) << c.name << ": " << screened;
    } else {
      EXPECT_EQ(screened, decoded) << c.name;
    }
  }

  // Whatever a flipped byte does, the screen stops nothing the decoder
  // takes, and stops with the decoder's message, or, for a count whose
  // records cannot fit in the bytes left, with the message the decoder gives
  // when they run out.
  for (std::size_t i = 0; i < valid.size(); ++i) {
    for (std::uint8_t mask : {0x01, 0x80, 0xFF}) {
      ByteVec flipped = valid;
      flipped[i] ^= mask;
      const std::string screened = screen_error(ChunkFileScreen(), flipped);
      if (screened.empty()) continue;
      const std::string decoded = decode_error(flipped);
      EXPECT_NE(decoded, "ok") << i;
      if (screened != fmt("chunk file ended unexpectedly")) {
        EXPECT_EQ(screened, decoded) << i;
      }
    }
  }

  // Valid headers before zeros: zeros make empty chunk records, as many as
  // the count says; the count bounded by the bytes, records by the vectors.
  const std::string mismatch = check_chunk_count(2, 3).error().message();
  // An all-zero chunk record is 8+8+1+4+4+4 = 29 bytes: id, version, deleted, two empty strings,
  // no metadata. A count of 2^40 cannot fit in 4096 bytes. A count of 100 would fit, so the
  // mismatch with 2 vectors is what stops it. A count of 3 uses 87 bytes and leaves 4096 - 87 =
  // 4009 trailing. The last case has three real records but a manifest claiming 2 vectors.
  const struct {
    ByteVec bytes;
    std::optional<std::uint64_t> vectors;
    std::string message;
  } zeros[] = {
      {with_zeros(v2_header(std::uint64_t{1} << 40, {}).bytes(), 4096), std::nullopt,
       fmt("chunk file ended unexpectedly")},
      {with_zeros(v2_header(100, {}).bytes(), 4096), 2,
       fmt("manifest vector count 2 does not match chunk count 100")},
      {with_zeros(v2_header(3, {}).bytes(), 4096), 3,
       fmt("chunk file has " + std::to_string(4096 - 3 * 29) + " trailing bytes")},
      {with_zeros(v2_header(3, {}).chunk(1, 0, 0).chunk(2, 0, 0).chunk(3, 0, 0).bytes(), 8), 2,
       mismatch},
  };
  for (const auto& z : zeros) {
    EXPECT_EQ(screen_error(ChunkFileScreen(z.vectors), z.bytes), z.message);
  }
}

TEST(PayloadScreens, RecordFileScreenStopsAtTheFirstByteJsonCannotHave) {
  const ByteVec valid = *encode_records(sample_state());
  for (std::size_t step : {1, 5}) EXPECT_EQ(screen_error(RecordFileScreen(), valid, step), "");
  for (const std::size_t keep : {std::size_t{0}, std::size_t{16}, valid.size()}) {
    const ByteVec bad =
        with_zeros(ByteVec(valid.begin(), valid.begin() + static_cast<long>(keep)), 64);
    const auto expected =
        decode_records(ByteVec(bad.begin(), bad.begin() + static_cast<long>(keep) + 1));
    ASSERT_FALSE(expected);
    EXPECT_EQ(screen_error(RecordFileScreen(), bad, 3), expected.error().message()) << keep;
  }
}

TEST(PayloadScreens, BombsStopAtTheirFirstFaultWhateverTheyClaim) {
  // Frames claiming 1 GiB that hold 8 MiB of zeros after their head, with
  // the manifest claiming the same: the screen's error ends the read as soon
  // as the bytes so far show the fault.
  const std::uint64_t claim = std::uint64_t{1} << 30;
  const ByteVec bm25_header = Bytes{}.raw("VKBM").u32(1).u32(5).bytes();
  // For "chunks after a header", the zeros form four 29-byte records and the rest counts as
  // trailing. The message is computed from the claimed size, 2^30 - 20 - 116, not from the 8 MiB
  // actually present. The records case expects whatever decode_records says of one zero byte, a
  // byte no JSON text starts with.
  const struct {
    const char* name;
    ByteVec head;
    PayloadScreen screen;
    std::string message;
  } cases[] = {
      {"chunks", {}, ChunkFileScreen(4), fmt("chunk file has invalid magic")},
      {"chunks after a header", v2_header(4, {}).bytes(), ChunkFileScreen(4),
       fmt("chunk file has " + std::to_string(claim - 20 - 4 * 29) + " trailing bytes")},
      {"bm25", {}, Bm25PayloadScreen(), fmt("bm25 file has invalid magic")},
      {"bm25 after a header", bm25_header, Bm25PayloadScreen(), fmt("bm25 term cannot be empty")},
      {"records", {}, RecordFileScreen(), decode_records(ByteVec(1, 0)).error().message()},
  };
  for (const auto& c : cases) {
    const ByteVec frame = test::rle_frame(
        claim, std::string_view(reinterpret_cast<const char*>(c.head.data()), c.head.size()),
        std::uint64_t{8} << 20);
    // Both the matching manifest size and 0, which skips the size check, must end on the screen's
    // error.
    for (std::uint64_t expected : {claim, std::uint64_t{0}}) {
      // Passing claim as the limit keeps the limit from refusing the frame, so only the screen can
      // end the read early.
      auto read = payload_from_file_bytes("/d/p.bin", frame, true, expected, claim, c.screen);
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().message(), c.message) << c.name;
    }
    // Without a screen, the frame is decoded to its end and found short.
    auto unscreened = payload_from_file_bytes("/d/p.bin", frame, true, claim);
    ASSERT_FALSE(unscreened);
    EXPECT_EQ(unscreened.error().message().rfind(fmt("could not zstd-decompress '/d/p.bin': "), 0),
              0u);
  }

  // A valid payload of any ratio passes its screen on the way.
  std::vector<StoredChunk> big = sample_chunks();
  // A 40 MiB run of one letter compresses more than 64 times over, yet it must pass its screen and
  // come back byte for byte.
  big[1].text.assign(std::size_t{40} << 20, 'a');
  const ByteVec payload = *encode_chunks(big);
  auto frame = compress_payload("p", payload, true);
  ASSERT_TRUE(frame);
  ASSERT_LT(frame->size() * 64, payload.size());
  auto read =
      payload_from_file_bytes("p", *frame, true, payload.size(), std::nullopt, ChunkFileScreen(3));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(*read == payload);
}

// ---------------------------------------------------------------- compression

TEST(PayloadCompression, CompressAndRead) {
  const ByteVec payload(1000, 'a');
  // With compression off, compress_payload returns the bytes unchanged.
  auto copy = compress_payload("p", payload, false);
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, payload);

  auto frame = compress_payload("p", payload, true);
  ASSERT_TRUE(frame);
  EXPECT_LT(frame->size(), payload.size());
  // An expected size of 0 skips the size check, and 1000 matches, so both reads succeed,
  // compressed and plain.
  for (std::uint64_t expected : {std::uint64_t{0}, std::uint64_t{1000}}) {
    auto read = payload_from_file_bytes("p", *frame, true, expected);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, payload);
    auto plain = payload_from_file_bytes("p", payload, false, expected);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, payload);
  }
}

TEST(PayloadCompression, SizeAndFrameErrors) {
  const ByteVec payload(1000, 'a');
  auto frame = compress_payload("p", payload, true);
  ASSERT_TRUE(frame);
  struct Case {
    ByteVec file;
    bool compressed;
    std::uint64_t expected;
    std::string message;
  };
  const std::string size_999 =
      "manifest uncompressed file size 999 does not match '/d/c.bin' size 1000";
  // The manifest size is compared with the uncompressed size for plain and compressed files alike,
  // and a mismatch in either direction names both sizes and the path.
  const std::vector<Case> cases = {
      {payload, false, 999, size_999},
      {*frame, true, 999, size_999},
      {*frame, true, 1001,
       "manifest uncompressed file size 1001 does not match '/d/c.bin' size 1000"},
  };
  for (const auto& c : cases) {
    auto read = payload_from_file_bytes("/d/c.bin", c.file, c.compressed, c.expected);
    ASSERT_FALSE(read) << c.message;
    EXPECT_EQ(read.error().message(), fmt(c.message));
  }

  const std::string prefix = fmt("could not zstd-decompress '/d/c.bin': ");
  // Plain bytes claimed to be compressed, an empty file, and a frame missing its last byte all
  // fail inside zstd decompression.
  for (const ByteVec& bad : {payload, ByteVec{}, ByteVec(frame->begin(), frame->end() - 1)}) {
    auto read = payload_from_file_bytes("/d/c.bin", bad, true, 0);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message().rfind(prefix, 0), 0u) << read.error().message();
  }
  // A frame that announces more than the limit is not decompressed.
  auto limited = payload_from_file_bytes("/d/c.bin", *frame, true, 0, 999);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message().rfind(prefix, 0), 0u);
}

TEST(PayloadCompression, HighlyCompressiblePayloadsDecodeInSteps) {
  // Far beyond what the frame's size makes plausible at first sight: decoded
  // step by step into a growing buffer, to exactly the same bytes.
  ByteVec payload(std::size_t{40} << 20, 0);
  // Setting one byte every 4093 positions keeps the payload from being all zeros while leaving it
  // highly compressible.
  for (std::size_t i = 0; i < payload.size(); i += 4093) payload[i] = static_cast<std::uint8_t>(i);
  auto frame = compress_payload("p", payload, true);
  ASSERT_TRUE(frame);
  ASSERT_LT(frame->size() * 64, payload.size());
  for (std::uint64_t expected : {std::uint64_t{0}, std::uint64_t{payload.size()}}) {
    auto read = payload_from_file_bytes("p", *frame, true, expected);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_TRUE(*read == payload);
  }
  // Without an expected size, the limit is a multiple of the file's size.
  EXPECT_EQ(plausible_uncompressed_limit(10), std::size_t{64} << 20);
  EXPECT_EQ(plausible_uncompressed_limit(std::size_t{1} << 20), std::size_t{4096} << 20);
}

TEST(PayloadCompression, CorruptFramesNeverCrash) {
  auto chunks = encode_chunks(sample_chunks());
  ASSERT_TRUE(chunks);
  auto frame = compress_payload("c", *chunks, true);
  ASSERT_TRUE(frame);
  // Expected size 0 is used here, so any failure must come from the truncated frame itself.
  for (std::size_t n = 0; n < frame->size(); ++n) {
    EXPECT_FALSE(payload_from_file_bytes(
        "c", ByteVec(frame->begin(), frame->begin() + static_cast<long>(n)), true, 0));
  }
  for (std::size_t i = 0; i < frame->size(); ++i) {
    ByteVec flipped = *frame;
    // XOR with 0x5A changes several bits of one byte. If the read still succeeds, the bytes go to
    // decode_chunks and its result is ignored: the test only requires that nothing crashes.
    flipped[i] ^= 0x5A;
    auto read = payload_from_file_bytes("c", flipped, true, chunks->size());
    if (read) (void)decode_chunks(*read);
  }
}

}  // namespace
}  // namespace tallowbridge
