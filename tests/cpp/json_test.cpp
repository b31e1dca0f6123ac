/*
 * Checks the canonical JSON layer from both sides. On the writing side it pins the exact text for
 * strings, doubles, pretty layout, record stores, persisted record state and stored chunks. On the
 * reading side it covers round trips, leniencies and exact error messages. Round-trip tests write
 * a value, read it back, compare it with the source and write it again to the same text. The
 * prefix-scanner tests tie JsonPrefixScanner to JsonDocument::parse: fed whole or a byte at a
 * time, the scanner must stop at the same offset, and any text it stops must be one the reader
 * refuses.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/base/json_prefix.h"
#include "core/base/json_reader.h"
#include "core/corpus/canonical_json.h"

using namespace tallowbridge;

namespace {

// Unwrap the checked factories so tests can build identifiers inline; each call site passes a name
// the factory is expected to accept.
RecordId rid(std::string s) { return RecordId::create(std::move(s)).value(); }
RecordType rtype(std::string s) { return RecordType::create(std::move(s)).value(); }

// Wraps a bare "Null" in depth levels of {"List":[ ... ]}, so depth 2 gives
// {"List":[{"List":["Null"]}]}. Each level adds one record-value level and two JSON nesting
// levels, an object and an array.
std::string nested_lists(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"List\":[";
  text += "\"Null\"";
  for (std::size_t i = 0; i < depth; ++i) text += "]}";
  return text;
}

// Turns a reader result into its error message, or into "<accepted>", so a wrongly accepted input
// still shows up as a readable mismatch in EXPECT_EQ.
template <class T>
std::string read_error(const JsonResult<T>& result) {
  return result ? std::string("<accepted>") : result.error().message;
}

}  // namespace

TEST(JsonWriter, EscapesStringsLikeJson) {
  const std::string raw = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f", 14) + std::string(1, '\0') +
                          " \xC3\xA9\xF0\x9F\x98\x80";
  EXPECT_EQ(to_canonical_json(rid(raw)),
            "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\\u0000 \xC3\xA9\xF0\x9F\x98\x80\"");
}

TEST(JsonWriter, DoublesAreShortestAndAlwaysFloatingPoint) {
  struct Case {
    double value;
    const char* text;
  };
  // Each double must print in its shortest form yet keep a decimal point or an exponent, so 1.0
  // prints as "1.0" and 100.0 as "100.0", while 1e300 uses an exponent; NaN and negative infinity
  // print as null.
  const Case cases[] = {
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.1, "0.1"},
      {-1.5, "-1.5"},
      {100.0, "100.0"},
      {1e300, "1e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_f64(out, c.value);
    EXPECT_EQ(out, c.text);
    // null cannot be read back as an F64, so only finite values take the round trip.
    if (!std::isfinite(c.value)) continue;
    auto back = record_value_from_json("{\"F64\":" + out + "}");
    ASSERT_TRUE(back) << out;
    // Comparing bit patterns rather than values is what proves -0.0 keeps its sign, since -0.0 ==
    // 0.0 would pass either way.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*back->get_if<double>()),
              std::bit_cast<std::uint64_t>(c.value))
        << out;
  }
}

TEST(JsonWriter, PrettyStyleIndentsByTwo) {
  // In pretty style each nesting level indents by two spaces, a key is followed by ": ", and an
  // empty object or array stays on one line as {} or [].
  JsonWriter w(JsonWriter::Style::Pretty);
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.u64(1);
  w.begin_object();
  w.end_object();
  w.end_array();
  w.key("b");
  w.begin_array();
  w.end_array();
  w.end_object();
  EXPECT_EQ(w.text(), "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": []\n}");
}

TEST(JsonCanonical, RecordStoreExactText) {
  RecordStore store{CorpusId::create("docs").value(), {}};
  RecordFields fields = {
      {"title", RecordValue::string("Hi \"x\"\n")},
      {"score", RecordValue::f64(0.5)},
      {"n", RecordValue::i64(-7)},
      {"flag", RecordValue::boolean(true)},
      {"nested",
       RecordValue::map({{"k", RecordValue::list({RecordValue::null(), RecordValue::f64(1.0)})}})},
  };
  // Record b is inserted before a, and the fields are listed out of name order, so the expected
  // text shows the writer sorting record keys and field names byte-wise.
  ASSERT_TRUE(store.upsert(Record{rid("b"), rtype("Document"), fields, "body \xC3\xA9"}));
  ASSERT_TRUE(store.upsert(Record{rid("a"), rtype("Note"), {}, std::nullopt}));

  // Member order inside a record is fixed: id, record_type, fields, content. Absent content is
  // written as null. Each RecordValue is an object with a single variant member, except Null,
  // which is the bare string "Null". Non-ASCII content bytes are written raw.
  const std::string expected =
      R"({"corpus_id":"docs","records":{)"
      R"("a":{"id":"a","record_type":"Note","fields":{},"content":null},)"
      R"("b":{"id":"b","record_type":"Document","fields":{"flag":{"Bool":true},"n":{"I64":-7},)"
      R"("nested":{"Map":{"k":{"List":["Null",{"F64":1.0}]}}},"score":{"F64":0.5},)"
      R"("title":{"String":"Hi \"x\"\n"}},"content":"body )"
      "\xC3\xA9"
      R"("}}})";
  EXPECT_EQ(to_canonical_json(store), expected);

  // Reading must give back an equal store, and writing that store again must give identical text,
  // so the format is stable across a round trip.
  auto back = record_store_from_json(expected);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, store);
  EXPECT_EQ(to_canonical_json(*back), expected);
}

TEST(JsonCanonical, RoundTripsEdgeValues) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // These are extremes that are easy to lose: both int64 ends, -0.0, the largest and smallest
  // positive doubles, control bytes with an embedded NUL (hence the explicit length 9), and an
  // empty list and an empty map.
  RecordFields fields = {
      {"min", RecordValue::i64(kMin)},
      {"max", RecordValue::i64(kMax)},
      {"neg_zero", RecordValue::f64(-0.0)},
      {"huge", RecordValue::f64(1e300)},
      {"tiny", RecordValue::f64(5e-324)},
      {"text", RecordValue::string(std::string("\x01\x1f\t\"\\\0\xE2\x82\xAC", 9))},
      {"empty", RecordValue::list({})},
      {"empty_map", RecordValue::map({})},
  };
  PersistedRecordState state{RecordStore{CorpusId::create("c").value(), {}}, {}};
  // Content is set to "" so that it must read back as present and empty, not as absent.
  ASSERT_TRUE(state.record_store.upsert(Record{rid("r\xC3\xA9"), rtype("T"), fields, ""}));
  // A chunk id of UINT64_MAX checks that chunk ids are carried as unsigned 64-bit values, past the
  // int64 range.
  state.chunk_identities = {
      {ChunkIdentity{rid("r\xC3\xA9"), ChunkKey::create("k0").value()}, 0},
      {ChunkIdentity{rid("r\xC3\xA9"), ChunkKey::create("k1").value()},
       std::numeric_limits<std::uint64_t>::max()},
  };
  const std::string text = to_canonical_json(state);
  auto back = persisted_record_state_from_json(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, state);
  EXPECT_EQ(to_canonical_json(*back), text);
  // The record map holds a single record, so begin() is that record.
  const auto& read_fields = back->record_store.records.begin()->second.fields;
  EXPECT_TRUE(std::signbit(*read_fields.at("neg_zero").get_if<double>()));
  EXPECT_EQ(back->record_store.records.begin()->second.content, std::optional<std::string>(""));

  StoredChunk chunk{std::numeric_limits<std::uint64_t>::max(),
                    "doc",
                    "text\n",
                    {{"s", MetadataValue::string("v")},
                     {"i", MetadataValue::integer(kMin)},
                     {"f", MetadataValue::floating(2.0)},
                     {"b", MetadataValue::boolean(false)},
                     {"t", MetadataValue::timestamp_millis(-1)}},
                    true,
                    7};
  const std::string chunk_text = to_canonical_json(chunk);
  // Metadata members come out sorted by name (b, f, i, s, t), the float 2.0 keeps its ".0", and
  // chunk_id prints as the full unsigned value.
  EXPECT_EQ(chunk_text,
            R"({"chunk_id":18446744073709551615,"document_id":"doc","text":"text\n","metadata":{)"
            R"("b":{"Boolean":false},"f":{"Float":2.0},"i":{"Integer":-9223372036854775808},)"
            R"("s":{"String":"v"},"t":{"TimestampMillis":-1}},"deleted":true,"version":7})");
  auto chunk_back = stored_chunk_from_json(chunk_text);
  ASSERT_TRUE(chunk_back) << chunk_back.error().message;
  EXPECT_EQ(*chunk_back, chunk);
}

TEST(JsonCanonical, ReaderLeniencies) {
  // The reader accepts more than the writer produces: Null as a bare string or as {"Null":null},
  // any JSON whitespace between tokens, and an integer literal where F64 or Float is expected.
  EXPECT_EQ(record_value_from_json(R"("Null")"), RecordValue::null());
  EXPECT_EQ(record_value_from_json(R"({"Null":null})"), RecordValue::null());
  EXPECT_EQ(record_value_from_json(" \n\t{ \"I64\" :\r 5 } \n"), RecordValue::i64(5));
  EXPECT_EQ(record_value_from_json(R"({"F64":3})"), RecordValue::f64(3.0));
  EXPECT_EQ(metadata_value_from_json(R"({"Float":-2})"), MetadataValue::floating(-2.0));

  // Missing or null content is absent; unknown members are ignored, even repeated.
  auto record = record_from_json(
      R"({"extra":1,"id":"","record_type":"not an identifier","fields":{"a-b":"Null"},"extra":[]})");
  // The empty id and the non-identifier record type come back exactly as given, so names are not
  // checked while reading; fields is the member that must be present.
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(record->id.str(), "");
  EXPECT_EQ(record->record_type.str(), "not an identifier");
  EXPECT_FALSE(record->content);
  auto null_content =
      record_from_json(R"({"id":"a","record_type":"T","fields":{},"content":null})");
  ASSERT_TRUE(null_content);
  EXPECT_FALSE(null_content->content);

  // A mismatched record key is read as it is; validation reports it.
  auto store = record_store_from_json(
      R"({"corpus_id":"c","records":{"k":{"id":"other","record_type":"T","fields":{}}}})");
  ASSERT_TRUE(store);
  // validate() is the step that compares each record's id with its map key; the error carries the
  // offending key as its path.
  EXPECT_EQ(store->validate().error().as<errors::InvalidRecordValue>()->path, "k");
}

TEST(JsonCanonical, ReaderRejections) {
  const std::string kRecordVariants =
      "expected one of `Null`, `Bool`, `I64`, `F64`, `String`, `List`, `Map`";
  struct Case {
    std::string input;
    std::string message;
  };
  // Each case pairs a bad input with the exact message. 9223372036854775808 is INT64_MAX + 1, so
  // it is reported as an invalid value rather than a wrong type. The last case nests one level
  // past kMaxRecordValueDepth.
  const Case values[] = {
      {R"("Foo")", "unknown variant `Foo`, " + kRecordVariants},
      {R"({"Foo":1})", "unknown variant `Foo`, " + kRecordVariants},
      {R"("Bool")", "invalid type: unit variant `Bool`, expected a variant with a value"},
      {R"({"I64":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"I64":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"F64":"1"})", "invalid type: string, expected f64"},
      {R"({"Bool":"true"})", "invalid type: string, expected a boolean"},
      {R"({"Null":0})", "invalid type: integer `0`, expected null for variant `Null`"},
      {R"({"I64":1,"F64":2.0})",
       "invalid length: an object with more than one member, expected enum RecordValue"},
      {R"({})", "invalid length: an empty object, expected enum RecordValue"},
      {"5", "invalid type: integer `5`, expected enum RecordValue"},
      {R"({"Map":{"x":"Null","x":"Null"}})", "duplicate key `x`"},
      {R"({"List":{}})", "invalid type: object, expected a list of record values"},
      {nested_lists(kMaxRecordValueDepth + 1), "recursion limit exceeded"},
  };
  for (const auto& c : values) {
    EXPECT_EQ(read_error(record_value_from_json(c.input)), c.message) << c.input;
  }
  // Exactly kMaxRecordValueDepth levels is still accepted, so the limit is inclusive.
  EXPECT_TRUE(record_value_from_json(nested_lists(kMaxRecordValueDepth)));

  // Repeated known fields are rejected here, whereas repeated unknown members are ignored.
  const Case records[] = {
      {R"({"id":"a","record_type":"T","content":"x"})", "missing field `fields`"},
      {R"({"id":"a","id":"b","record_type":"T","fields":{}})", "duplicate field `id`"},
      {R"({"id":1,"record_type":"T","fields":{}})", "invalid type: integer `1`, expected a string"},
      {R"({"id":"a","record_type":"T","fields":{},"content":5})",
       "invalid type: integer `5`, expected a string"},
      {R"([])", "invalid type: array, expected struct Record"},
  };
  for (const auto& c : records) {
    EXPECT_EQ(read_error(record_from_json(c.input)), c.message) << c.input;
  }

  EXPECT_EQ(read_error(metadata_value_from_json(R"({"Timestamp":5})")),
            "unknown variant `Timestamp`, expected one of `String`, `Integer`, `Float`, "
            "`Boolean`, `TimestampMillis`");
  EXPECT_EQ(read_error(metadata_value_from_json(R"({"TimestampMillis":1.0})")),
            "invalid type: floating point `1.0`, expected i64");
  EXPECT_EQ(
      read_error(stored_chunk_from_json(
          R"({"chunk_id":-1,"document_id":"d","text":"t","metadata":{},"deleted":false,"version":0})")),
      "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read_error(stored_chunk_from_json(
                R"({"chunk_id":1,"document_id":"d","text":"t","metadata":{},"deleted":false})")),
            "missing field `version`");
  // Each chunk_identities entry must be a two-element array; a one-element array is rejected and
  // its length is reported.
  EXPECT_EQ(read_error(persisted_record_state_from_json(
                R"({"record_store":{"corpus_id":"c","records":{}},)"
                R"("chunk_identities":[[{"record_id":"a","chunk_key":"k"}]]})")),
            "invalid length 1, expected a [ChunkIdentity, chunk id] pair");

  // Text that is not one JSON value fails cleanly, whatever its shape.
  const std::string malformed[] = {"",
                                   R"({"I64":1} x)",
                                   R"({"I64":1}{})",
                                   "{\"String\":\"\xFF\"}",
                                   R"({"I64":1)",
                                   std::string(100000, '['),
                                   nested_lists(100000)};
  // The inputs include 100000 opening brackets and 100000 nested list levels. These must fail in
  // the JSON reader itself, under the "invalid JSON: " prefix, before record-value conversion is
  // reached.
  for (const auto& text : malformed) {
    auto result = record_value_from_json(text);
    ASSERT_FALSE(result);
    // rfind(prefix, 0) == 0 is a starts-with test: the search can only match at position 0.
    EXPECT_EQ(result.error().message.rfind("invalid JSON: ", 0), 0u) << result.error().message;
  }
}

TEST(JsonCanonical, IdentifiersAndChunkIdentity) {
  ChunkIdentity identity{rid("r/1"), ChunkKey::create("k\"2").value()};
  const std::string text = to_canonical_json(identity);
  // '/' is left unescaped while the quote inside the key is escaped, following the writer's string
  // rules.
  EXPECT_EQ(text, R"({"record_id":"r/1","chunk_key":"k\"2"})");
  EXPECT_EQ(chunk_identity_from_json(text), identity);
  EXPECT_EQ(identifier_from_json<CorpusId>(R"("")")->str(), "");  // not checked on reading
  EXPECT_EQ(read_error(chunk_identity_from_json(R"({"record_id":"r"})")),
            "missing field `chunk_key`");
}

// ---------------------------------------------------------------- prefix scanner

namespace {

// scan returns this when no byte in the span rules out a valid JSON text; any other return is the
// offset of the failing byte within the span it was given.
constexpr std::size_t kPasses = JsonPrefixScanner::kPasses;

// Views the text's bytes as uint8 without copying, so the view is only valid while text is alive.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Where the scanner stops in `text` fed whole; fed a byte at a time, it must
// stop at the same byte.
std::size_t scanner_stop(std::string_view text) {
  JsonPrefixScanner whole;
  const std::size_t stop = whole.scan(bytes_of(text));
  JsonPrefixScanner bytewise;
  // piecewise stays kPasses until a one-byte scan fails; since that span starts at byte i, i is
  // the failing byte's offset in the whole text.
  std::size_t piecewise = kPasses;
  for (std::size_t i = 0; i < text.size() && piecewise == kPasses; ++i) {
    if (bytewise.scan(bytes_of(text.substr(i, 1))) != kPasses) piecewise = i;
  }
  EXPECT_EQ(piecewise, stop) << text;
  return stop;
}

// This is the reference reader: a text counts as parsed only if JsonDocument::parse accepts it.
bool parses(std::string_view text) { return JsonDocument::parse(text).has_value(); }

}  // namespace

TEST(JsonPrefix, StopsAtTheFirstByteNoJsonTextCanHave) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::size_t stop;
  };
  // Each stop is the offset of the first byte after which no continuation can give valid JSON, and
  // a mere prefix of valid JSON passes. In "[1,]" the scanner passes "[1," and stops at offset 3,
  // on the ']' that cannot follow a comma. In "[tru]" it stops at 4, where 'e' must come.
  const Case cases[] = {
      {R"( {"a" : [1, -2.5e+3, true, false, null, "x\"\\\/\b\f\n\r\t\u00e9"], "b":{}} )", kPasses},
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F\"", kPasses},
      {R"({"a":[{"b":nu)", kPasses},  // a prefix
      {"\0"s, 0},
      {"\xEF\xBB\xBF[]", 0},  // the reader takes no byte order mark
      {R"({"a":1} x)", 8},
      {R"({"a":1}{})", 7},
      {"[1,]", 3},
      {R"({"a",1})", 4},
      {R"({"a":1,})", 7},
      {"{1:2}", 1},
      {"[1}", 2},
      {"]", 0},
      {"[tru]", 4},
      {"[nulx", 4},
      {"[truex]", 5},
      {"[1x]", 2},
      {"\"a\x01\"", 2},
      {"\"a\0\""s, 2},
      {R"("\x")", 2},
      {R"("\u12g4")", 5},
      {"\"\xC0\x80\"", 1},          // overlong lead byte
      {"\"\xE0\x80\x80\"", 2},      // overlong three-byte form
      {"\"\xED\xA0\x80\"", 2},      // surrogate
      {"\"\xF4\x90\x80\x80\"", 2},  // past U+10FFFF
      {"\"\xE2\x82\"", 3},          // cut character
      {"\"\xFF\"", 1},
      {"[\xC3\xA9]", 1},  // non-ASCII outside strings
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scanner_stop(c.text), c.stop) << c.text;
    // For a stopped text, both the whole text and its prefix up to and including the stop byte
    // must be refused by the reader.
    if (c.stop != kPasses) {
      EXPECT_FALSE(parses(c.text)) << c.text;
      EXPECT_FALSE(parses(c.text.substr(0, c.stop + 1))) << c.text;
    }
  }
  // The reader's nesting limit: a value at depth 1024 is taken, none deeper.
  const std::string empty_arrays =
      std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']');
  // With kJsonMaxDepth brackets on each side, the innermost array sits at the limit and is
  // accepted. A number inside it would be one level deeper, so the scanner stops on that number at
  // offset kJsonMaxDepth. An unclosed run of 5000 brackets stops on the first bracket past the
  // limit.
  const std::string around_a_number =
      std::string(kJsonMaxDepth, '[') + "1" + std::string(kJsonMaxDepth, ']');
  EXPECT_TRUE(parses(empty_arrays));
  EXPECT_EQ(scanner_stop(empty_arrays), kPasses);
  EXPECT_FALSE(parses(around_a_number));
  EXPECT_EQ(scanner_stop(around_a_number), kJsonMaxDepth);
  EXPECT_EQ(scanner_stop(std::string(5000, '[')), kJsonMaxDepth);
  // After a stop, the scanner stays stopped.
  JsonPrefixScanner scanner;
  // A later span reports the stop at its own first byte, offset 0.
  EXPECT_EQ(scanner.scan(bytes_of("[]]")), 2u);
  EXPECT_EQ(scanner.scan(bytes_of(" ")), 0u);
}

TEST(JsonPrefix, NeverStopsATextTheReaderTakes) {
  // Every text one byte away from a valid one: where the scanner stops, the
  // reader refuses the text and everything that begins with the bytes up to
  // the stop; whatever the reader takes, the scanner passes.
  const std::string valid =
      R"({"record_store":{"corpus_id":"c","records":{"r1":{"id":"r1","fields":{"n":{"I64":-17},)"
      R"("f":{"F64":2.5e-3},"l":{"List":[true,false,null]}},"content":"caf\u00e9 \"q\" )"
      "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"
      R"("}}},"chunk_identities":[[{"record_id":"r1","chunk_key":"k"},0]]})";
  ASSERT_TRUE(parses(valid));
  EXPECT_EQ(scanner_stop(valid), kPasses);
  // The replacements cover JSON punctuation, escape and literal letters, digits and signs, control
  // bytes, 0x7F, UTF-8 continuation and lead bytes, and 0xFF, which never occurs in UTF-8.
  const std::uint8_t replacements[] = {0x00, 0x01, ' ',  '"',  '\\', ',',  ':',  '[', ']',
                                       '{',  '}',  '0',  '-',  'e',  'u',  'x',  't', 0x7F,
                                       0x80, 0xBF, 0xC3, 0xE0, 0xED, 0xF0, 0xF4, 0xFF};
  for (std::size_t i = 0; i < valid.size(); ++i) {
    for (const std::uint8_t byte : replacements) {
      std::string text = valid;
      text[i] = static_cast<char>(byte);
      JsonPrefixScanner scanner;
      const std::size_t stop = scanner.scan(bytes_of(text));
      // If the reader takes the altered text, the scanner must pass it. If not, the scanner may
      // still pass, since it only judges whether a prefix can continue.
      if (parses(text)) {
        EXPECT_EQ(stop, kPasses) << i << " " << int{byte};
      } else if (stop != kPasses) {
        EXPECT_FALSE(parses(text.substr(0, stop + 1))) << i << " " << int{byte};
        // Splicing the valid tail back after the stop byte shows that the stop byte alone ruins
        // every text that starts with those bytes.
        EXPECT_FALSE(parses(text.substr(0, stop + 1) + valid.substr(stop + 1)))
            << i << " " << int{byte};
      }
    }
  }
}
