/*
 * Checks the record layer's rules by building values through the public factories and comparing
 * exact results and whole error messages. Identifiers are tested at their byte-length and pattern
 * bounds and for byte-wise ordering, and record values for the path named at the first non-finite
 * float. The store is tested for upserts that leave it unchanged on failure, for the order in
 * which validation reports faults, and for payload estimates. Metadata is tested for size
 * estimates and conversion to record fields. The helpers at the top build known-valid ids and
 * records and turn failed creation into message text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "core/records/metadata.h"
#include "core/records/record_store.h"
#include "core/records/types.h"

using namespace tallowbridge;

namespace {

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Returns the marker "<accepted>" on success rather than calling error(), so an input that is
// wrongly accepted shows up as a string mismatch in the expectation.
template <class Id>
std::string rejection(const std::string& text) {
  auto id = Id::create(text);
  return id ? std::string("<accepted>") : id.error().message();
}

// Meant only for ids the test knows to be valid, since it unwraps the result with value() without
// checking it.
RecordId rid(std::string s) { return RecordId::create(std::move(s)).value(); }

// Every record gets the type "Document", which is 8 bytes in the payload estimates; the default
// content is an empty optional, meaning no content at all.
Record make_record(std::string id, RecordFields fields, std::optional<std::string> content = {}) {
  return Record{rid(std::move(id)), RecordType::create("Document").value(), std::move(fields),
                std::move(content)};
}

// Both are non-finite, so any record value holding them fails validation.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

TEST(Identifier, ByteLengthRuleCountsBytesInclusively) {
  // Each "é" is two UTF-8 bytes, so 256 copies make exactly 512 bytes and are accepted; appending
  // "a" makes 513, one over the inclusive bound, which shows that bytes are counted, not
  // characters.
  const std::string two_byte_512 = repeat("\xC3\xA9", 256);  // 256 x "é"
  ASSERT_EQ(two_byte_512.size(), 512u);
  const std::string too_long = two_byte_512 + "a";

  EXPECT_TRUE(RecordId::create(two_byte_512));
  EXPECT_TRUE(ChunkKey::create(two_byte_512));
  // CorpusId has the tighter bound of 128 bytes, and 129 is rejected further down.
  EXPECT_TRUE(CorpusId::create(std::string(128, 'c')));
  EXPECT_TRUE(RecordId::create("x"));
  // Surrounding spaces are neither trimmed nor rejected.
  EXPECT_TRUE(RecordId::create(" padded "));  // kept byte-exact
  EXPECT_EQ(RecordId::create(" padded ")->str(), " padded ");

  EXPECT_EQ(rejection<RecordId>(""), "invalid RecordId '': must contain 1-512 UTF-8 bytes");
  EXPECT_EQ(rejection<RecordId>(too_long),
            "invalid RecordId '" + too_long + "': must contain 1-512 UTF-8 bytes");
  EXPECT_EQ(rejection<ChunkKey>(""), "invalid ChunkKey '': must contain 1-512 UTF-8 bytes");
  EXPECT_EQ(rejection<CorpusId>(std::string(129, 'c')),
            "invalid CorpusId '" + std::string(129, 'c') + "': must contain 1-128 UTF-8 bytes");

  auto err = RecordId::create("").error();
  EXPECT_EQ(err.kind(), ErrorKind::InvalidIdentifier);
}

TEST(Identifier, IdentifierRule) {
  // Sixty-four characters is the longest name accepted: one leading character plus at most 63
  // more.
  const std::string ok[] = {"a", "_abc", "Z", "_", "A_1", "snake_case_9", std::string(64, 'x')};
  for (const auto& name : ok) {
    EXPECT_TRUE(is_identifier(name)) << name;
    EXPECT_TRUE(RecordType::create(name)) << name;
  }
  // The three-argument string constructor keeps the embedded NUL, so "a\0b" is really tested as
  // three bytes rather than stopping at "a".
  const std::string bad[] = {"",          "1a",  "a-b", std::string(65, 'x'),  "\xC3\xA9",
                             "a\xC3\xA9", "a b", "a.b", std::string("a\0b", 3)};
  for (const auto& name : bad) {
    EXPECT_FALSE(is_identifier(name)) << name;
    EXPECT_EQ(rejection<FieldName>(name),
              "invalid FieldName '" + name + "': must match [A-Za-z_][A-Za-z0-9_]{0,63}");
  }
  EXPECT_EQ(rejection<RecordType>("1a"),
            "invalid RecordType '1a': must match [A-Za-z_][A-Za-z0-9_]{0,63}");
  EXPECT_EQ(validate_identifier("FieldName", "a-b").error().message(),
            "invalid FieldName 'a-b': must match [A-Za-z_][A-Za-z0-9_]{0,63}");
  // The third argument is the length bound and is inclusive: "abc" passes at 3, while "abcd"
  // fails.
  EXPECT_TRUE(validate_byte_exact_id("RecordId", "abc", 3));
  EXPECT_FALSE(validate_byte_exact_id("RecordId", "abcd", 3));
}

TEST(Identifier, OrdersByteWise) {
  // Upper case before lower case, a proper prefix first, non-ASCII after ASCII.
  const std::vector<std::string> sorted = {
      "A", "Z", "a", "ab", "b", "\x7F", "\xC3\xA9", "\xC3\xA9x", "\xF0\x9F\x98\x80"};
  std::map<RecordId, int> ids;
  // Insertion runs in reverse, so the sorted result can only come from the map's own key ordering.
  for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) ids.emplace(rid(*it), 0);
  std::vector<std::string> seen;
  for (const auto& [id, _] : ids) seen.push_back(id.str());
  EXPECT_EQ(seen, sorted);

  // The pair compares by record id first and by chunk key only on a tie; "z" (0x7A) sorts before
  // "é" because 0xC3 is compared as an unsigned byte.
  auto key = [](std::string r, std::string k) {
    return ChunkIdentity{rid(std::move(r)), ChunkKey::create(std::move(k)).value()};
  };
  EXPECT_LT(key("a", "z"), key("b", "a"));  // record id first
  EXPECT_LT(key("a", "a"), key("a", "b"));
  EXPECT_LT(key("a", "z"), key("a", "\xC3\xA9"));
  EXPECT_EQ(key("a", "b"), key("a", "b"));
}

TEST(RecordValue, ValidateReportsPathOfFirstNonFiniteValue) {
  RecordFields fields;
  // Map keys join the path with dots and list positions appear in brackets; the NaN at index 2 is
  // reported, not the infinity after it.
  fields["place"] = RecordValue::map(
      {{"geo", RecordValue::list({RecordValue::f64(1.0), RecordValue::i64(2),
                                  RecordValue::f64(kNaN), RecordValue::f64(kInf)})}});
  fields["address"] =
      RecordValue::map({{"geo", RecordValue::map({{"lat", RecordValue::f64(-kInf)}})}});
  fields["score"] = RecordValue::f64(kNaN);

  struct Case {
    std::string field;
    std::string path;
  };
  const Case cases[] = {
      {"place", "place.geo[2]"}, {"address", "address.geo.lat"}, {"score", "score"}};
  for (const auto& c : cases) {
    auto status = fields.at(c.field).validate(c.field);
    ASSERT_FALSE(status) << c.field;
    EXPECT_EQ(status.error().message(), "invalid canonical record value at '" + c.path +
                                            "': non-finite floating-point values are not "
                                            "canonical");
  }
  // The record reports its first failing field in field order.
  auto record = make_record("r", fields);
  // The fields are ordered by key, and "address" sorts before "place" and "score", so its path is
  // reported.
  EXPECT_EQ(record.validate().error().as<errors::InvalidRecordValue>()->path, "address.geo.lat");

  // Negative zero is finite and therefore allowed, and "nan" here is only text.
  auto fine = RecordValue::list({RecordValue::map({{"x", RecordValue::f64(-0.0)}}),
                                 RecordValue::string("nan"), RecordValue::null()});
  EXPECT_TRUE(fine.validate("f"));
}

TEST(RecordStore, UpsertValidatesReplacesAndReturnsOld) {
  RecordStore store{CorpusId::create("c").value(), {}};
  auto first = store.upsert(make_record("r1", {{"n", RecordValue::i64(1)}}, "one"));
  ASSERT_TRUE(first);
  // Inserting a new id succeeds and holds an empty optional, because no record was replaced.
  EXPECT_FALSE(first->has_value());

  // This copy is compared after the failed upserts, to show that neither replacing r1 nor adding
  // r2 changed the store.
  const RecordStore before = store;
  auto bad = store.upsert(make_record("r1", {{"x", RecordValue::f64(kNaN)}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidRecordValue);
  auto bad_new = store.upsert(make_record("r2", {{"x", RecordValue::f64(kInf)}}));
  ASSERT_FALSE(bad_new);
  EXPECT_EQ(store, before);

  auto second = store.upsert(make_record("r1", {{"n", RecordValue::i64(2)}}));
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->has_value());
  // The replaced record comes back whole, with its old content "one", while the new r1 has no
  // content.
  EXPECT_EQ(**second, make_record("r1", {{"n", RecordValue::i64(1)}}, "one"));
  ASSERT_NE(store.get(rid("r1")), nullptr);
  EXPECT_EQ(store.get(rid("r1"))->fields.at("n"), RecordValue::i64(2));
  EXPECT_EQ(store.get(rid("r2")), nullptr);
  EXPECT_EQ(store.records.size(), 1u);
}

TEST(RecordStore, ValidateChecksKeysThenFieldsInKeyOrder) {
  RecordStore store{CorpusId::create("c").value(), {}};
  // Writing into records directly skips upsert's validation, which lets the test plant invalid
  // entries.
  store.records.emplace(rid("a"), make_record("a", {}));
  EXPECT_TRUE(store.validate());

  store.records.emplace(rid("m"), make_record("m", {{"v", RecordValue::f64(kNaN)}}));
  // Key "z" holds a record whose embedded id is "other".
  store.records.emplace(rid("z"), make_record("other", {}));
  // Both faults are present, and the NaN under "m" is reported first because "m" sorts before "z";
  // its path names only the field "v".
  EXPECT_EQ(store.validate().error().message(),
            "invalid canonical record value at 'v': non-finite floating-point values are not "
            "canonical");

  // Once "m" is gone, the key mismatch under "z" is the next fault reported.
  store.records.erase(rid("m"));
  EXPECT_EQ(store.validate().error().message(),
            "invalid canonical record value at 'z': record map key does not match the embedded "
            "RecordId");
}

TEST(RecordStore, PayloadEstimates) {
  struct Case {
    RecordValue value;
    std::uint64_t bytes;
  };
  // Per the cases: null counts 0, a bool 1, i64 and f64 8 each, a string its UTF-8 bytes ("hé" is
  // 3), a list the sum of its items, and a map its key bytes plus its values.
  const Case cases[] = {
      {RecordValue::null(), 0},
      {RecordValue::boolean(true), 1},
      {RecordValue::i64(-5), 8},
      {RecordValue::f64(0.5), 8},
      {RecordValue::string("h\xC3\xA9"), 3},
      {RecordValue::list({RecordValue::boolean(false), RecordValue::string("abcd")}), 5},
      {RecordValue::map({{"ab", RecordValue::i64(1)}, {"c", RecordValue::null()}}), 2 + 8 + 1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.estimated_payload_bytes(), c.bytes);

  RecordStore store{CorpusId::create("corp").value(), {}};  // 4
  // id 2 + type 8 + content 5 + field "n" 1 + 8
  ASSERT_TRUE(store.upsert(make_record("r1", {{"n", RecordValue::i64(1)}}, "hello")));
  // id 2 + type 8 + no content + field "tags" 4 + (1 + 2)
  ASSERT_TRUE(store.upsert(make_record(
      "r2",
      {{"tags", RecordValue::list({RecordValue::boolean(true), RecordValue::string("xy")})}})));
  // Worked total: 4 for "corp" + 24 for r1 + 17 for r2 = 45 bytes.
  EXPECT_EQ(store.estimated_payload_bytes(), 4u + (2 + 8 + 5 + 1 + 8) + (2 + 8 + 4 + 3));

  // Estimates add through saturating_add, which sticks at the maximum.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // One below the maximum plus one lands exactly on the maximum; any larger sum stays there
  // instead of wrapping.
  EXPECT_EQ(saturating_add(kMax - 1, 1), kMax);
  EXPECT_EQ(saturating_add(kMax, kMax), kMax);
  EXPECT_EQ(saturating_add(2, 3), 5u);
}

TEST(Metadata, EstimatesAndConversionToFields) {
  // Each entry costs its key bytes plus its value: a string its bytes, an integer, float or
  // timestamp 8, and a bool 1.
  MetadataMap metadata = {
      {"title", MetadataValue::string("abc")},
      {"count", MetadataValue::integer(-3)},
      {"score", MetadataValue::floating(0.25)},
      {"flag", MetadataValue::boolean(true)},
      {"at", MetadataValue::timestamp_millis(1700000000123)},
  };
  EXPECT_EQ(estimated_metadata_payload_bytes(metadata),
            (5 + 3) + (5 + 8) + (5 + 8) + (4 + 1) + (2 + 8));

  // The timestamp becomes a plain i64 holding the same milliseconds.
  auto fields = metadata_to_record_fields(metadata);
  ASSERT_TRUE(fields);
  const RecordFields expected = {
      {"title", RecordValue::string("abc")},   {"count", RecordValue::i64(-3)},
      {"score", RecordValue::f64(0.25)},       {"flag", RecordValue::boolean(true)},
      {"at", RecordValue::i64(1700000000123)},
  };
  EXPECT_EQ(*fields, expected);

  // Keys are checked in key order: "9lives" sorts before "a-b".
  metadata.emplace("a-b", MetadataValue::integer(1));
  // Both new keys are invalid, but only the one that sorts first ('9' is 0x39, below 'a') appears
  // in the error.
  metadata.emplace("9lives", MetadataValue::integer(1));
  EXPECT_EQ(metadata_to_record_fields(metadata).error().message(),
            "invalid FieldName '9lives': must match [A-Za-z_][A-Za-z0-9_]{0,63}");
}
