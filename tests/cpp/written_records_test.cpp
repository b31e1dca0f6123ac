/*
 * Checks that the written-form readers, read_written_record_file and read_written_corpus_snapshot,
 * either decline their input or build a corpus identical to what the general decoders build from
 * the same text. Both sides are compared through CorpusIndex::snapshot_bytes, so any difference in
 * records, chunk identities or chunks shows up as differing bytes. The record-file path must run
 * start_load, then the read, then finish_load, and only after an accepted read. The general path
 * decodes with decode_records and assembles with from_parts and insert_chunk_identity. Inputs come
 * from the writers, from hand-edited variants the writers never produce, and from randomly damaged
 * copies.
 */
#include "core/corpus/written_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/corpus/corpus_index.h"
#include "core/storage/payload_files.h"

using namespace tallowbridge;

namespace {

// The same three chunks, with ids 0 to 2, back both readers. Identities naming those ids therefore
// resolve on either side, and the snapshots can differ only through what was read.
std::vector<StoredChunk> sample_chunks() {
  return {StoredChunk{0, "a", "first text", {}, false, 1},
          StoredChunk{1, "a", "second text", {}, false, 1},
          StoredChunk{2, "b", "third text", {}, false, 1}};
}

const CorpusId kCorpus = CorpusId::unchecked("default");

// The corpus the general reader builds from a record file.
std::string general_snapshot(std::string_view text) {
  // Decodes the whole text with the general decoder. On failure it records a test failure and
  // returns an empty string.
  auto decoded = decode_records({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  EXPECT_TRUE(decoded) << decoded.error().message();
  if (!decoded) return {};
  // Takes the same corpus id and the same 7 as fast_snapshot, so only the decoded parts can
  // differ.
  CorpusIndex corpus =
      CorpusIndex::from_parts(kCorpus, 7, std::move(decoded->record_store), sample_chunks());
  // Each identity must be accepted; a rejected one fails the test instead of being dropped.
  for (auto& [identity, chunk_id] : decoded->chunk_identities) {
    EXPECT_TRUE(corpus.insert_chunk_identity(std::move(identity), chunk_id));
  }
  return corpus.snapshot_bytes().value();
}

// The corpus the written-form reader builds, or nothing when it declines.
std::optional<std::string> fast_snapshot(std::string_view text) {
  // The corpus is opened for loading first, and the reader fills it in place.
  CorpusIndex corpus =
      CorpusIndex::start_load(kCorpus, 7, ChunkTable::from_chunks(sample_chunks()));
  // On a declined file, finish_load is never called and the partly loaded corpus is discarded.
  if (!read_written_record_file(text, corpus)) return std::nullopt;
  corpus.finish_load();
  return corpus.snapshot_bytes().value();
}

// Builds a map-valued RecordValue by moving each key/value pair into a RecordMap; used for nested
// test fields.
RecordValue map_of(std::vector<std::pair<std::string, RecordValue>> entries) {
  RecordMap map;
  for (auto& [k, v] : entries) map.emplace(std::move(k), std::move(v));
  return RecordValue::map(std::move(map));
}

// Every test record has type Note, and its content may be absent or present, even empty.
Record record(std::string id, RecordFields fields, std::optional<std::string> content) {
  return Record{RecordId::unchecked(std::move(id)), RecordType::unchecked("Note"),
                std::move(fields), std::move(content)};
}

// `written` cut short (every fourth trial) or with one byte replaced by a
// JSON-significant character or by a random byte.
std::string damaged(const std::string& written, int trial, std::mt19937& rng) {
  // Trials 3, 7, 11 and so on truncate the text; all other trials replace one byte. Even trials
  // draw the new byte from the 25 listed characters, and trials 1, 5, 9 and so on use a random
  // byte. written must be non-empty, since both branches take rng() modulo its size.
  std::string text = written;
  if (trial % 4 == 3) {
    // The new length is always below the original, and may be zero.
    text.resize(rng() % text.size());
  } else {
    // The replacement may equal the byte it replaces, leaving the text unchanged.
    text[rng() % text.size()] = static_cast<char>(
        trial % 2 == 0 ? "0123456789\"\\{}[],:-.eE an"[rng() % 25] : static_cast<char>(rng()));
  }
  return text;
}

}  // namespace

TEST(WrittenRecords, WrittenFileReadsToTheSameCorpusAsTheGeneralReader) {
  // The fields cover both ends of int64, negative zero, the smallest subnormal double and a
  // whole-valued double. They also cover a string with quote, backslash, control characters and
  // non-ASCII text, and empty and nested lists and maps.
  RecordFields fields;
  fields.emplace("null", RecordValue::null());
  fields.emplace("yes", RecordValue::boolean(true));
  fields.emplace("no", RecordValue::boolean(false));
  fields.emplace("min", RecordValue::i64(std::numeric_limits<std::int64_t>::min()));
  fields.emplace("max", RecordValue::i64(std::numeric_limits<std::int64_t>::max()));
  fields.emplace("zero", RecordValue::i64(0));
  fields.emplace("tenth", RecordValue::f64(0.1));
  fields.emplace("negzero", RecordValue::f64(-0.0));
  fields.emplace("huge", RecordValue::f64(1e300));
  fields.emplace("tiny", RecordValue::f64(5e-324));
  fields.emplace("whole", RecordValue::f64(-123.0));
  fields.emplace("text",
                 RecordValue::string("quote \" backslash \\ tab \t newline \n bell \x07 é 😀"));
  fields.emplace("empty", RecordValue::string(""));
  fields.emplace(
      "list", RecordValue::list({RecordValue::i64(1), RecordValue::list({}), map_of({}),
                                 RecordValue::list({RecordValue::null(), RecordValue::f64(2.5)})}));
  fields.emplace("map", map_of({{"inner", map_of({{"deep", RecordValue::string("x")}})},
                                {"b", RecordValue::i64(-1)}}));

  RecordStore store{kCorpus, {}};
  // Record b has no content. The third record has empty content and an id containing quotes, which
  // must be escaped both as a map key and as the id value.
  for (auto r : {record("a", fields, std::string("content with \"quotes\"\nand lines")),
                 record("b", {}, std::nullopt), record("c \"odd\" id", {}, std::string(""))}) {
    store.records.emplace(r.id, r);
  }
  // The last chunk key is a control character, one more escape the writer must produce and the
  // reader must undo.
  ChunkIdentityList identities = {
      {ChunkIdentity{RecordId::unchecked("a"), ChunkKey::unchecked("k1")}, 0},
      {ChunkIdentity{RecordId::unchecked("a"), ChunkKey::unchecked("k2")}, 1},
      {ChunkIdentity{RecordId::unchecked("b"), ChunkKey::unchecked("\x01")}, 2},
  };
  auto bytes = encode_records(PersistedRecordState{store, identities});
  ASSERT_TRUE(bytes);
  const std::string text(bytes->begin(), bytes->end());
  const auto fast = fast_snapshot(text);
  // The written-form reader has to accept what encode_records produces; on failure the written
  // text is printed.
  ASSERT_TRUE(fast.has_value()) << text;
  EXPECT_EQ(*fast, general_snapshot(text));

  // Escapes save does not write but JSON allows are decoded alike.
  const std::string escapes =
      R"({"record_store":{"corpus_id":"default","records":{"a":{"id":"a","record_type":"Note",)"
      R"("fields":{"s":{"String":"\/ \u00e9 \u20AC \u0000 \b\f\r"}},"content":"x\u0041"}}},"chunk_identities":[]})";
  const auto fast_escapes = fast_snapshot(escapes);
  ASSERT_TRUE(fast_escapes.has_value());
  EXPECT_EQ(*fast_escapes, general_snapshot(escapes));

  // An empty store with no identities is also written form, and must read the same both ways.
  const std::string empty =
      R"({"record_store":{"corpus_id":"default","records":{}},"chunk_identities":[]})";
  ASSERT_TRUE(fast_snapshot(empty).has_value());
  EXPECT_EQ(*fast_snapshot(empty), general_snapshot(empty));
}

TEST(WrittenRecords, OtherFormsAreLeftToTheGeneralReader) {
  const std::string base =
      R"({"record_store":{"corpus_id":"default","records":{"a":{"id":"a","record_type":"Note",)"
      R"("fields":{"n":{"I64":1}},"content":null}}},"chunk_identities":[[{"record_id":"a","chunk_key":"k"},0]]})";
  // The unedited base must be accepted, so each rejection below comes from its single edit.
  ASSERT_TRUE(fast_snapshot(base).has_value());
  // Replaces the first occurrence of from. The EXPECT_NE reports a from that does not occur, since
  // replace at npos would throw std::out_of_range.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string text = base;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    return text;
  };
  // Two records keyed b then a, the reverse of sorted key order.
  const std::string two_records =
      R"({"record_store":{"corpus_id":"default","records":{"b":{"id":"b","record_type":"Note","fields":{},)"
      R"("content":null},"a":{"id":"a","record_type":"Note","fields":{},"content":null}}},"chunk_identities":[]})";
  // The same identity maps to chunk 0 and again to chunk 1.
  const std::string two_identities =
      R"({"record_store":{"corpus_id":"default","records":{}},"chunk_identities":)"
      R"([[{"record_id":"a","chunk_key":"k"},0],[{"record_id":"a","chunk_key":"k"},1]]})";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"leading whitespace", " " + base},
      {"trailing whitespace", base + "\n"},
      {"space after a colon", with(R"("corpus_id":)", R"("corpus_id": )")},
      {"minus zero integer", with(R"({"I64":1})", R"({"I64":-0})")},
      {"leading zero", with(R"({"I64":1})", R"({"I64":01})")},
      {"integer out of range", with(R"({"I64":1})", R"({"I64":9223372036854775808})")},
      {"F64 without fraction", with(R"({"I64":1})", R"({"F64":1})")},
      {"F64 out of range", with(R"({"I64":1})", R"({"F64":1e999})")},
      {"Null as an object", with(R"({"I64":1})", R"({"Null":null})")},
      {"unknown variant", with(R"({"I64":1})", R"({"U64":1})")},
      {"repeated field", with(R"({"n":{"I64":1}})", R"({"n":{"I64":1},"n":{"I64":2}})")},
      {"content missing", with(R"(,"content":null)", "")},
      {"extra member", with(R"("content":null)", R"("content":null,"extra":1)")},
      {"members reordered",
       with(R"("id":"a","record_type":"Note")", R"("record_type":"Note","id":"a")")},
      {"key differs from id", with(R"("a":{"id":"a")", R"("b":{"id":"a")")},
      {"records out of order", two_records},
      {"repeated identity", two_identities},
      {"surrogate escape", with(R"("content":null)", R"("content":"\ud83d\ude00")")},
      {"invalid UTF-8", with(R"("content":null)", "\"content\":\"\xff\"")},
      {"raw control character", with(R"("content":null)", "\"content\":\"a\tb\"")},
      {"unknown escape", with(R"("content":null)", R"("content":"\q")")},
      {"chunk id as float", with(R"(},0]])", R"(},0.0]])")},
      {"truncated", base.substr(0, base.size() - 1)},
  };
  // Only the decline is checked here, not whether the general reader accepts each text.
  for (const auto& [name, text] : cases) {
    EXPECT_FALSE(fast_snapshot(text).has_value()) << name;
  }
}

// Whatever a damaged written file holds, the written-form reader either
// declines it or builds exactly what the general reader builds.
TEST(WrittenRecords, DamagedFilesAreDeclinedOrReadAlike) {
  // These fields give the random damage strings, escapes, numbers and a list to land in.
  RecordFields fields;
  fields.emplace("n", RecordValue::i64(-42));
  fields.emplace("f", RecordValue::f64(2.5e-3));
  fields.emplace("s", RecordValue::string("é\n\"x\""));
  fields.emplace("l", RecordValue::list({RecordValue::boolean(true), RecordValue::null()}));
  RecordStore store{kCorpus, {}};
  for (auto r : {record("a", fields, std::string("body")), record("b", {}, std::nullopt)}) {
    store.records.emplace(r.id, r);
  }
  ChunkIdentityList identities = {
      {ChunkIdentity{RecordId::unchecked("a"), ChunkKey::unchecked("k")}, 0},
      {ChunkIdentity{RecordId::unchecked("b"), ChunkKey::unchecked("k")}, 2}};
  auto bytes = encode_records(PersistedRecordState{store, identities});
  ASSERT_TRUE(bytes);
  const std::string written(bytes->begin(), bytes->end());

  // Compares snapshot bytes, or the error text when a snapshot fails, so both readers must also
  // fail alike.
  auto outcome = [](const CorpusIndex& corpus) {
    auto snapshot = corpus.snapshot_bytes();
    return snapshot ? *snapshot : "error: " + snapshot.error().message();
  };
  std::mt19937 rng(11);
  int accepted = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    const std::string text = damaged(written, trial, rng);
    // Each trial uses a fresh corpus, so no earlier read affects this one.
    CorpusIndex fast =
        CorpusIndex::start_load(kCorpus, 7, ChunkTable::from_chunks(sample_chunks()));
    // A declined text is allowed; only accepted texts are compared.
    if (!read_written_record_file(text, fast)) continue;
    fast.finish_load();
    ++accepted;
    auto decoded =
        decode_records({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    // Anything the written-form reader accepts must also decode with the general reader.
    ASSERT_TRUE(decoded) << text;
    CorpusIndex general =
        CorpusIndex::from_parts(kCorpus, 7, std::move(decoded->record_store), sample_chunks());
    for (auto& [identity, chunk_id] : decoded->chunk_identities) {
      ASSERT_TRUE(general.insert_chunk_identity(std::move(identity), chunk_id)) << text;
    }
    EXPECT_EQ(outcome(fast), outcome(general)) << text;
  }
  // At least one damaged copy must be accepted, or the comparison above never ran.
  EXPECT_GT(accepted, 0);
}

namespace {

// A corpus with chunks of every metadata kind, a replaced (tombstoned)
// chunk, a record without chunks, and its snapshot bytes.
std::string sample_corpus_snapshot() {
  // Record b is upserted twice with the same chunk key, so its first chunk is replaced. Record c
  // has empty content and no chunks, but is given projected metadata.
  CorpusIndex corpus = CorpusIndex::create(CorpusId::unchecked("notes"));
  MetadataMap projected;
  projected.emplace("lang", MetadataValue::string("en \"quoted\"\n"));
  projected.emplace("n", MetadataValue::integer(std::numeric_limits<std::int64_t>::min()));
  MetadataMap own;
  own.emplace("Score", MetadataValue::floating(0.1));
  own.emplace("flag", MetadataValue::boolean(true));
  own.emplace("off", MetadataValue::boolean(false));
  own.emplace("at", MetadataValue::timestamp_millis(-1));
  own.emplace("whole", MetadataValue::floating(-3.0));
  RecordFields fields;
  fields.emplace("cites", RecordValue::list({RecordValue::string("b"), RecordValue::i64(2)}));
  auto chunk = [](std::string key, std::string text, MetadataMap metadata) {
    return CorpusChunkInput{ChunkKey::unchecked(std::move(key)), std::move(text),
                            std::move(metadata)};
  };
  EXPECT_TRUE(corpus.upsert(record("a", fields, std::string("body")),
                            {chunk("k1", "first é", own), chunk("k2", "", {})}, projected));
  EXPECT_TRUE(corpus.upsert(record("b", {}, std::nullopt), {chunk("k", "old", {})}, {}));
  EXPECT_TRUE(corpus.upsert(record("b", {}, std::nullopt), {chunk("k", "new", own)}, {}));
  EXPECT_TRUE(corpus.upsert(record("c", {}, std::string("")), {}, projected));
  return corpus.snapshot_bytes().value();
}

// What a corpus snapshot reads to: its own snapshot bytes, or the error.
std::string corpus_outcome(const Result<CorpusIndex>& corpus) {
  // A failed load and a failed snapshot both become an error string, so outcomes compare as plain
  // strings.
  if (!corpus) return "error: " + corpus.error().message();
  auto snapshot = corpus->snapshot_bytes();
  return snapshot ? *snapshot : "error: " + snapshot.error().message();
}

// The written-form reader with the check the corpus decoder runs after it.
std::optional<std::string> fast_corpus(std::string_view text) {
  // Only a decline yields nullopt; a corpus that reads but fails validate becomes an error string
  // like any other outcome.
  std::optional<CorpusIndex> corpus = read_written_corpus_snapshot(text);
  if (!corpus) return std::nullopt;
  if (auto ok = corpus->validate(); !ok) return "error: " + ok.error().message();
  return corpus_outcome(std::move(*corpus));
}

// The general decoder: a leading space is valid JSON but not written form.
std::string general_corpus(std::string_view text) {
  return corpus_outcome(CorpusIndex::from_snapshot_bytes(" " + std::string(text)));
}

}  // namespace

TEST(WrittenRecords, CorpusSnapshotReadsBackToTheSameBytes) {
  const std::string written = sample_corpus_snapshot();
  // Ensures the sample contains a tombstone, so the deleted form gets read as well.
  ASSERT_NE(written.find("\"deleted\":true"), std::string::npos);
  const auto fast = fast_corpus(written);
  ASSERT_TRUE(fast.has_value());
  // Read-back must reproduce the written bytes exactly: by the written-form reader, by the general
  // decoder, and by from_snapshot_bytes called directly.
  EXPECT_EQ(*fast, written);
  EXPECT_EQ(general_corpus(written), written);
  EXPECT_EQ(corpus_outcome(CorpusIndex::from_snapshot_bytes(written)), written);

  // Forms the writer never produces are left to the general decoder.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string text = written;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    return text;
  };
  // Each edit is valid JSON in a form the writer does not produce. The edits are a float without a
  // fraction, a key with changed case, an integer in place of a boolean, an extra member before
  // next_chunk_id, and a float chunk id.
  for (const std::string& text :
       {with(R"("Score":{"Float":0.1})", R"("Score":{"Float":1})"),
        with(R"("Score":{"Float":0.1})", R"("score":{"Float":0.1})"),
        with(R"("deleted":true)", R"("deleted":1)"), with(R"("next_chunk_id":)", R"("x":0,"next_chunk_id":)"),
        with(R"({"chunk_id":0,)", R"({"chunk_id":0.0,)")}) {
    EXPECT_FALSE(read_written_corpus_snapshot(text).has_value()) << text;
  }

  // Damaged bytes are declined, or read to what the general decoder reads.
  std::mt19937 rng(5);
  int accepted = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    const std::string text = damaged(written, trial, rng);
    // Any accepted read, even one that then fails validation, must give exactly what the general
    // decoder gives from the same text.
    const auto read = fast_corpus(text);
    if (!read) continue;
    ++accepted;
    EXPECT_EQ(*read, general_corpus(text)) << text;
  }
  // At least one damaged copy must get through, or no comparison was made.
  EXPECT_GT(accepted, 0);
}
