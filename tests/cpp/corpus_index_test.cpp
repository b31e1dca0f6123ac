/*
 * Tests CorpusIndex. An upsert stores a record, gives its chunks consecutive chunk IDs, tombstones
 * the record's earlier chunks and advances both the corpus generation and the record's document
 * version. Chunk identities, each a record ID with a chunk key, map to live chunk IDs in both
 * directions. Candidate scopes bind a set of live IDs to one corpus and generation and are refused
 * once either differs. Snapshots are compact JSON that round-trips and is validated on load. Owner
 * hooks delete documents, compact away tombstones and assemble an index from parts.
 */
#include "core/corpus/corpus_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/filter/filter.h"

using namespace tallowbridge;

namespace {

using Ids = std::vector<std::uint64_t>;

CorpusIndex make_corpus(std::string id = "c1") {
  // The .value() calls here and in the next helpers assume valid IDs; invalid ones are tested only
  // through the unchecked constructors.
  return CorpusIndex(CorpusId::create(std::move(id)).value());
}

Record record(std::string id, std::optional<std::string> content = "body",
              RecordFields fields = {}) {
  // Every record has type "Doc" and, by default, content "body" and no fields.
  return Record{RecordId::create(std::move(id)).value(), RecordType::create("Doc").value(),
                std::move(fields), std::move(content)};
}

CorpusChunkInput input(std::string key, MetadataMap metadata = {}) {
  // The text "text of <key>" lets hydrated chunks be matched back to their key.
  std::string text = "text of " + key;
  return CorpusChunkInput{ChunkKey::create(std::move(key)).value(), std::move(text),
                          std::move(metadata)};
}

std::vector<CorpusChunkInput> inputs(std::initializer_list<const char*> keys) {
  std::vector<CorpusChunkInput> out;
  for (const char* key : keys) out.push_back(input(key));
  return out;
}

Ids upsert(CorpusIndex& corpus, const std::string& id, std::initializer_list<const char*> keys) {
  // On failure the error is reported and an empty list is returned, so the caller's comparison
  // fails visibly instead of throwing.
  auto ids = corpus.upsert(record(id), inputs(keys), {});
  EXPECT_TRUE(ids) << ids.error().message();
  return ids.value_or(Ids{});
}

ChunkIdentity identity(std::string record_id, std::string key) {
  // Uses the unchecked constructors, so identities can name records and keys that never went
  // through validation.
  return ChunkIdentity{RecordId::unchecked(std::move(record_id)),
                       ChunkKey::unchecked(std::move(key))};
}

std::string error_of(const Status& status) {
  // Maps success to "<ok>", so a single string comparison checks both success and the exact error
  // text.
  return status ? std::string("<ok>") : status.error().message();
}
template <class T>
std::string error_of(const Result<T>& result) {
  return result ? std::string("<ok>") : result.error().message();
}

// Returns the offsets of the live chunks. Offsets equal chunk IDs until a compaction renumbers
// them.
Ids active(const CorpusIndex& corpus) { return corpus.active_offsets().to_vector(); }

Ids members(const CandidateScope& scope) {
  Ids out;
  scope.for_each([&](std::uint64_t id) { out.push_back(id); });
  return out;
}

// ---------------------------------------------------------------- hand-written payloads

std::string record_json(const std::string& id) {
  // A record entry keyed by its own ID, with no fields and null content.
  return "\"" + id + "\":{\"id\":\"" + id +
         "\",\"record_type\":\"Doc\",\"fields\":{},\"content\":null}";
}

struct ChunkSpec {
  // One stored chunk for payload(): its chunk ID, the owning record and the tombstone flag.
  std::uint64_t id;
  std::string document;
  bool deleted = false;
};

struct IdentitySpec {
  std::string record;
  std::string key;
  std::uint64_t id;
};

// Builds a snapshot for corpus c1 at generation 7 with next_chunk_id 0. store_corpus lets a case
// give the record store another corpus. Identities are written as [identity, chunk ID] pairs, and
// every chunk gets text "t", empty metadata and version 1.
std::string payload(const std::vector<std::string>& records, const std::vector<IdentitySpec>& ids,
                    const std::vector<ChunkSpec>& chunks, std::string store_corpus = "c1") {
  std::string out = R"({"corpus_id":"c1","generation":7,"record_store":{"corpus_id":")" +
                    store_corpus + R"(","records":{)";
  for (std::size_t i = 0; i < records.size(); ++i) out += (i ? "," : "") + record_json(records[i]);
  out += R"(}},"chunk_identities":[)";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    out += std::string(i ? "," : "") + R"([{"record_id":")" + ids[i].record + R"(","chunk_key":")" +
           ids[i].key + R"("},)" + std::to_string(ids[i].id) + "]";
  }
  out += R"(],"chunks":[)";
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    out += std::string(i ? "," : "") + R"({"chunk_id":)" + std::to_string(chunks[i].id) +
           R"(,"document_id":")" + chunks[i].document + R"(","text":"t","metadata":{},"deleted":)" +
           (chunks[i].deleted ? "true" : "false") + R"(,"version":1})";
  }
  return out + R"(],"next_chunk_id":0})";
}

}  // namespace

// ---------------------------------------------------------------- upsert

TEST(CorpusUpsert, ReplacingARecordRetiresItsChunksAndMovesItsIdentities) {
  // Trace: "a" gets IDs 0 and 1 at generation 1, and "ab" gets 2 at generation 2. Re-upserting "a"
  // at generation 3 adds 3 and 4 and tombstones 0 and 1, so chunk_count counts 3 live plus 2
  // tombstoned chunks.
  CorpusIndex corpus = make_corpus();
  EXPECT_EQ(upsert(corpus, "a", {"k1", "k2"}), (Ids{0, 1}));
  // "ab" extends "a": replacing "a" must leave its identities alone.
  EXPECT_EQ(upsert(corpus, "ab", {"k1"}), (Ids{2}));

  auto second = corpus.upsert_tracked(record("a"), inputs({"k1", "k3"}), {});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->chunk_ids, (Ids{3, 4}));
  EXPECT_EQ(second->retired_offsets, (Ids{0, 1}));
  // first_offset is the offset of the first new chunk, here equal to its ID 3.
  EXPECT_EQ(second->first_offset, 3u);

  EXPECT_EQ(corpus.generation(), 3u);
  EXPECT_EQ(corpus.next_chunk_id(), 5u);
  EXPECT_EQ(corpus.chunk_count(), 5u);
  EXPECT_EQ(active(corpus), (Ids{2, 3, 4}));
  EXPECT_EQ(corpus.tombstoned_chunk_count(), 2u);
  EXPECT_EQ(corpus.document_version("a"), 2u);
  EXPECT_EQ(corpus.document_version("ab"), 1u);
  EXPECT_EQ(corpus.chunk(3)->version, 2u);
  EXPECT_TRUE(corpus.chunk(0)->deleted);  // tombstoned chunks stay addressable

  // The new generation of "a" has no k2, so a/k2 maps to nothing, while a/k1 moves to chunk 3. The
  // reverse map holds only the live chunks 2, 3 and 4.
  EXPECT_EQ(corpus.chunk_id_for_identity(identity("a", "k1")), 3u);
  EXPECT_EQ(corpus.chunk_id_for_identity(identity("a", "k2")), std::nullopt);
  EXPECT_EQ(corpus.chunk_id_for_identity(identity("ab", "k1")), 2u);
  EXPECT_FALSE(corpus.identity_for_chunk(0));
  ASSERT_TRUE(corpus.identity_for_chunk(4));
  EXPECT_EQ(*corpus.identity_for_chunk(4), identity("a", "k3"));
  EXPECT_EQ(corpus.reverse_identity_count(), 3u);

  const Ids asked = {0, 3, 99, 2, 1};
  // The result has one slot per requested ID, in request order. Tombstoned IDs 0 and 1 and the
  // never-issued 99 give empty slots.
  auto hydrated = corpus.hydrate_chunks(asked);
  ASSERT_EQ(hydrated.size(), 5u);
  EXPECT_FALSE(hydrated[0]);
  ASSERT_TRUE(hydrated[1]);
  EXPECT_EQ(hydrated[1]->chunk_id, 3u);
  EXPECT_EQ(hydrated[1]->text, "text of k1");
  EXPECT_FALSE(hydrated[2]);
  EXPECT_EQ(hydrated[3]->chunk_id, 2u);
  EXPECT_FALSE(hydrated[4]);

  const std::vector<RecordId> records = {RecordId::unchecked("zz"), RecordId::unchecked("a")};
  auto found = corpus.hydrate_records(records);
  EXPECT_FALSE(found[0]);
  ASSERT_TRUE(found[1]);
  EXPECT_EQ(found[1]->id.str(), "a");
  EXPECT_TRUE(corpus.validate());

  // No chunks: the record is replaced and every chunk of it retired.
  auto empty = corpus.upsert_tracked(record("a", "new body"), {}, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->chunk_ids.empty());
  // An upsert with no chunks still tombstones the old chunks 3 and 4. It still advances the
  // generation to 4 and the version to 3, and it leaves only ab/k1 among the identities.
  EXPECT_EQ(empty->retired_offsets, (Ids{3, 4}));
  EXPECT_EQ(active(corpus), (Ids{2}));
  EXPECT_EQ(corpus.record_store().get(RecordId::unchecked("a"))->content, "new body");
  EXPECT_EQ(corpus.document_version("a"), 3u);
  EXPECT_EQ(corpus.chunk_identities().size(), 1u);
  EXPECT_EQ(corpus.generation(), 4u);
  EXPECT_TRUE(corpus.validate());
}

TEST(CorpusUpsert, RejectedUpsertChangesNothing) {
  struct Case {
    std::string name;
    Record record;
    std::vector<CorpusChunkInput> chunks;
    std::string message;
  };
  std::vector<Case> cases;
  // Key "k" repeats after other keys, so the check covers the whole input and not just
  // neighbouring entries.
  cases.push_back({"repeated key", record("a"), inputs({"x", "k", "y", "k"}),
                   "invalid ChunkKey 'k': must be unique within one record generation"});
  cases.push_back({"non-finite field",
                   record("a", "body", {{"score", RecordValue::f64(std::nan(""))}}), inputs({"x"}),
                   "invalid canonical record value at 'score': non-finite floating-point values "
                   "are not canonical"});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    CorpusIndex corpus = make_corpus();
    upsert(corpus, "a", {"k1", "k2"});
    // The snapshot is taken before the failing call. Byte equality afterwards shows that no part
    // of the index changed, including the generation, the ID counter and the versions checked
    // below.
    const std::string before = corpus.snapshot_bytes().value();

    auto result = corpus.upsert_tracked(std::move(c.record), std::move(c.chunks), {});
    EXPECT_EQ(error_of(result), c.message);
    EXPECT_EQ(corpus.snapshot_bytes().value(), before);
    EXPECT_EQ(corpus.generation(), 1u);
    EXPECT_EQ(corpus.next_chunk_id(), 2u);
    EXPECT_EQ(active(corpus), (Ids{0, 1}));
    EXPECT_EQ(corpus.document_version("a"), 1u);
  }
}

TEST(CorpusUpsert, ChunkMetadataWinsOverProjectedMetadata) {
  CorpusIndex corpus = make_corpus();
  // The chunk's own metadata wins on shared keys: "lang" stays "de". Projected keys the chunk
  // lacks, like "year", are added. A chunk without metadata gets the projected map unchanged.
  const MetadataMap projected = {{"lang", MetadataValue::string("en")},
                                 {"year", MetadataValue::integer(2020)}};
  std::vector<CorpusChunkInput> chunks;
  chunks.push_back(
      input("k1", {{"lang", MetadataValue::string("de")}, {"page", MetadataValue::integer(3)}}));
  chunks.push_back(input("k2"));
  auto ids = corpus.upsert(record("a"), std::move(chunks), projected);
  ASSERT_TRUE(ids);

  EXPECT_EQ(corpus.chunk(0)->metadata, (MetadataMap{{"lang", MetadataValue::string("de")},
                                                    {"page", MetadataValue::integer(3)},
                                                    {"year", MetadataValue::integer(2020)}}));
  EXPECT_EQ(corpus.chunk(1)->metadata, projected);
}

// ---------------------------------------------------------------- candidate scopes

TEST(CorpusUpsert, ContentBecomesOneChunkKeyedByTheRecordId) {
  // A record without content yields no chunk. Otherwise exactly one chunk results, keyed by the
  // record ID (including the non-ASCII "r\xc3\xa9"), holding the content as text and no metadata.
  const auto none = content_chunk(record("r1", std::nullopt));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  // Empty content is content.
  for (const std::string content : {"body", ""}) {
    const auto chunks = content_chunk(record("r\xc3\xa9", content));
    ASSERT_TRUE(chunks) << chunks.error().message();
    ASSERT_EQ(chunks->size(), 1u) << content;
    EXPECT_EQ(chunks->front().key.str(), "r\xc3\xa9");
    EXPECT_EQ(chunks->front().text, content);
    EXPECT_TRUE(chunks->front().metadata.empty());
  }
}

TEST(CorpusScope, StaleScopesAreRefused) {
  // Three upserts leave c1 at generation 3 with live chunks 0, 1 and 2. The scope over 0 and 2 is
  // therefore bound to c1 at generation 3.
  CorpusIndex corpus = make_corpus();
  upsert(corpus, "a", {"k"});
  upsert(corpus, "b", {"k"});
  upsert(corpus, "c", {"k"});
  const Ids ids = {0, 2};
  auto scope = corpus.candidate_scope(ids);
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->generation(), 3u);
  EXPECT_TRUE(corpus.validate_candidate_scope(*scope));

  // Another corpus at the same generation refuses it too.
  CorpusIndex other = make_corpus("c2");
  upsert(other, "a", {"k"});
  upsert(other, "b", {"k"});
  upsert(other, "c", {"k"});
  EXPECT_EQ(error_of(other.validate_candidate_scope(*scope)),
            "stale candidate scope: expected corpus 'c2' generation 3, got corpus 'c1' "
            "generation 3; rebuild the scope from the active index");

  // An upsert of an unrelated record makes the scope stale, even though chunks 0 and 2 are
  // untouched. filter_candidate_scope and candidate_scope_identities report the same stale error
  // before looking at members.
  upsert(corpus, "unrelated", {"k"});
  const std::string stale =
      "stale candidate scope: expected corpus 'c1' generation 4, got corpus 'c1' generation 3; "
      "rebuild the scope from the active index";
  auto check = corpus.validate_candidate_scope(*scope);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().kind(), ErrorKind::StaleCandidateScope);
  EXPECT_EQ(check.error().message(), stale);
  EXPECT_EQ(error_of(corpus.filter_candidate_scope(*scope, nullptr)), stale);
  EXPECT_EQ(error_of(corpus.candidate_scope_identities(*scope)), stale);
}

TEST(CorpusScope, MemberChecksReportTheFirstOffendingIdInAscendingOrder) {
  CorpusIndex corpus = make_corpus();
  upsert(corpus, "a", {"k1", "k2"});
  // After these upserts, IDs 0 and 1 are tombstoned, 2 is live, and 3 and above were never issued.
  upsert(corpus, "a", {"k1"});  // retires 0 and 1; live: 2
  const std::string superseded = "the ID is deleted or superseded in this generation";
  const std::string unavailable = "the ID is unavailable in this generation";

  struct Case {
    Ids ids;
    std::string message;
  };
  // IDs are checked in ascending order, so 1 is reported before 999, and 3 before 999. A
  // tombstoned ID reads "superseded", a never-issued one "unavailable". The repeated 2 collapses
  // to a single member.
  const std::vector<Case> cases = {
      {{999, 1, 2}, "invalid candidate scope chunk ID 1: " + superseded},
      {{2, 999, 3}, "invalid candidate scope chunk ID 3: " + unavailable},
      {{2, 2}, "<ok>"},
  };
  for (const Case& c : cases) {
    auto scope = corpus.candidate_scope(c.ids);
    EXPECT_EQ(error_of(scope), c.message);
    if (scope) {
      EXPECT_EQ(members(*scope), (Ids{2}));
    }
  }
  auto bad = corpus.candidate_scope(Ids{0});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidCandidateScopeChunk);

  EXPECT_EQ(error_of(corpus.validate_candidate_scope_member(0)),
            "invalid candidate scope chunk ID 0: " + superseded);
  EXPECT_EQ(error_of(corpus.validate_candidate_scope_member(3)),
            "invalid candidate scope chunk ID 3: " + unavailable);
  // On success the member check returns the live chunk itself.
  auto live = corpus.validate_candidate_scope_member(2);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->chunk_id, 2u);
}

TEST(CorpusScope, RepresentationFollowsTheIdRange) {
  CorpusIndex corpus = make_corpus();
  std::vector<CorpusChunkInput> chunks;
  for (int i = 0; i < 1000; ++i) chunks.push_back(input("k" + std::to_string(i)));
  ASSERT_TRUE(corpus.upsert(record("a"), std::move(chunks), {}));
  // 1000 IDs need 16 words of 64 bits, since 1000 / 64 rounds up to 16.
  ASSERT_EQ(corpus.chunk_offsets_length(), 1000u);  // 16 words of 64 ids

  auto scope_of = [&](std::size_t n) {
    Ids ids;
    // IDs are taken downward in steps of 7 from 999, so the stored order must be re-sorted.
    for (std::size_t i = 0; i < n; ++i) ids.push_back(999 - 7 * i);
    return corpus.candidate_scope(ids).value();
  };
  // Against 16 words, 16 IDs are stored as a bitset while 15 stay a sorted list. The list's front
  // is 999 - 7 * 14 = 901, the smallest ID. An empty scope is a list.
  const CandidateScope bitset = scope_of(16);
  EXPECT_TRUE(bitset.uses_bitset());
  EXPECT_EQ(bitset.words().size(), 16u);
  EXPECT_EQ(bitset.size(), 16u);
  EXPECT_TRUE(bitset.contains(999));
  EXPECT_FALSE(bitset.contains(998));

  const CandidateScope list = scope_of(15);
  EXPECT_FALSE(list.uses_bitset());
  EXPECT_EQ(list.ids().size(), 15u);
  EXPECT_EQ(list.ids().front(), 999u - 7 * 14);  // ascending
  EXPECT_TRUE(list.contains(999));

  const CandidateScope empty = scope_of(0);
  EXPECT_FALSE(empty.uses_bitset());
  EXPECT_EQ(empty.size(), 0u);
}

TEST(CorpusScope, FilteringAndIdentitiesFollowTheChunks) {
  CorpusIndex corpus = make_corpus();
  const MetadataMap en = {{"lang", MetadataValue::string("en")}, {"n", MetadataValue::integer(1)}};
  std::vector<CorpusChunkInput> a;
  a.push_back(input("k2", {{"lang", MetadataValue::string("de")}}));
  a.push_back(input("k1"));
  // Chunk 0 (b/k1) and chunk 2 (a/k1) carry the projected "en". Chunk 1 (a/k2) keeps its own "de".
  ASSERT_TRUE(corpus.upsert(record("b"), inputs({"k1"}), en));  // id 0
  ASSERT_TRUE(corpus.upsert(record("a"), std::move(a), en));    // ids 1 (de), 2 (en)
  auto scope = corpus.candidate_scope(Ids{0, 1, 2}).value();

  const Filter english = Filter::Eq{"lang", MetadataValue::string("en")};
  // The filtered scope keeps the input scope's generation. A null filter keeps every member.
  auto kept = corpus.filter_candidate_scope(scope, &english);
  ASSERT_TRUE(kept);
  EXPECT_EQ(members(*kept), (Ids{0, 2}));
  EXPECT_EQ(kept->generation(), corpus.generation());
  EXPECT_EQ(members(corpus.filter_candidate_scope(scope, nullptr).value()), (Ids{0, 1, 2}));

  // A string bound on field "n" is rejected with an error rather than matching nothing.
  const Filter bad_range = Filter::Range{"n", MetadataValue::string("a"), std::nullopt};
  EXPECT_EQ(error_of(corpus.filter_candidate_scope(scope, &bad_range)),
            "invalid range filter for metadata field 'n'");

  auto identities = corpus.candidate_scope_identities(*kept);
  ASSERT_TRUE(identities);
  // Identities come back ordered by identity, not by chunk ID: a/k1 (chunk 2) precedes b/k1 (chunk
  // 0).
  EXPECT_EQ(*identities, (std::vector<ChunkIdentity>{identity("a", "k1"), identity("b", "k1")}));

  // A scope of the current generation that names a retired chunk (only a
  // hand-made one can) fails on that member.
  ASSERT_TRUE(corpus.upsert(record("b"), inputs({"k1"}), {}));  // retires 0, adds 3
  const Ids with_retired = {0, 3};
  // from_sorted_ids builds a scope at the current generation, so it passes the staleness check and
  // fails only on the tombstoned member 0.
  const CandidateScope forged = CandidateScope::from_sorted_ids(
      "c1", corpus.generation(), with_retired, corpus.chunk_offsets_length());
  const std::string retired =
      "invalid candidate scope chunk ID 0: the ID is deleted or superseded in this generation";
  EXPECT_EQ(error_of(corpus.filter_candidate_scope(forged, &english)), retired);
  EXPECT_EQ(error_of(corpus.candidate_scope_identities(forged)), retired);
}

TEST(CorpusScope, LiveChunkWithoutIdentityHasNoStableIdentity) {
  // Valid: identities are only required to point at live chunks, not the
  // other way round.
  auto corpus = CorpusIndex::from_snapshot_bytes(payload({"a"}, {}, {{0, "a"}}));
  // The snapshot loads although live chunk 0 has no identity. The scope over it builds, and only
  // the identity lookup fails.
  ASSERT_TRUE(corpus) << corpus.error().message();
  auto scope = corpus->candidate_scope(Ids{0}).value();
  EXPECT_EQ(error_of(corpus->candidate_scope_identities(scope)),
            "invalid candidate scope chunk ID 0: the stable external identity is unavailable");
}

// ---------------------------------------------------------------- validation and payload

TEST(CorpusValidate, PayloadChecksReportTheirMessages) {
  // Each payload is loaded, and the first error is compared. The foreign-key case fails while the
  // record store is read, so its message lacks the index-format prefix. Identities are checked in
  // sorted order, so a/k is reported even when b/k, also broken, is listed first. When two
  // identities share one chunk ID, which message appears depends on which identity the reverse map
  // ended up holding.
  const std::string invalid = "invalid index format: ";
  struct Case {
    std::string name;
    std::string json;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"store of another corpus", payload({"a"}, {}, {}, "c2"),
       invalid + "canonical record corpus does not match the index corpus"},
      {"record under a foreign key",
       R"({"corpus_id":"c1","generation":0,"record_store":{"corpus_id":"c1","records":{"x":)"
       R"({"id":"y","record_type":"Doc","fields":{},"content":null}}},"chunk_identities":[],)"
       R"("chunks":[],"next_chunk_id":0})",
       "invalid canonical record value at 'x': record map key does not match the embedded "
       "RecordId"},
      {"missing record", payload({"a"}, {{"z", "k", 0}}, {{0, "z"}}),
       invalid + "chunk identity z/k references a missing canonical record"},
      {"unknown chunk id", payload({"a"}, {{"a", "k", 7}}, {{0, "a"}}),
       invalid + "chunk identity a/k references unavailable internal chunk ID 7"},
      {"first failure in identity order",
       payload({"a"}, {{"b", "k", 0}, {"a", "k", 7}}, {{0, "a"}}),
       invalid + "chunk identity a/k references unavailable internal chunk ID 7"},
      {"tombstoned chunk", payload({"a"}, {{"a", "k", 0}}, {{0, "a", true}}),
       invalid + "chunk identity a/k does not resolve to its active canonical record"},
      {"chunk of another record", payload({"a", "b"}, {{"a", "k", 0}}, {{0, "b"}}),
       invalid + "chunk identity a/k does not resolve to its active canonical record"},
      // The reverse map keeps the later identity of a repeated chunk id.
      {"shared chunk id, reverse holds the first",
       payload({"a"}, {{"a", "k2", 0}, {"a", "k1", 0}}, {{0, "a"}}),
       invalid + "multiple external chunk identities resolve to internal chunk ID 0"},
      {"shared chunk id, reverse holds the second",
       payload({"a"}, {{"a", "k1", 0}, {"a", "k2", 0}}, {{0, "a"}}),
       invalid + "reverse identity mapping is missing for internal chunk ID 0"},
      {"repeated identity", payload({"a"}, {{"a", "k", 0}, {"a", "k", 0}}, {{0, "a"}}),
       invalid + "canonical corpus repeats chunk identity a/k"},
      {"valid", payload({"a"}, {{"a", "k", 0}}, {{0, "a"}}), "<ok>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(CorpusIndex::from_snapshot_bytes(c.json)), c.message);
  }
}

TEST(CorpusValidate, UndecodablePayloadsNameTheReaderProblem) {
  // The cases are empty input, an unclosed object, an array, a missing field and trailing bytes.
  // Each must give InvalidIndexFormat with this decode prefix.
  const std::string prefix = "invalid index format: could not decode canonical corpus snapshot: ";
  std::string without_next = payload({"a"}, {}, {});
  // Removes the 18 characters of `,"next_chunk_id":0`.
  without_next.replace(without_next.find(R"(,"next_chunk_id":0)"), 18, "");
  const std::vector<std::string> inputs = {"", "{", "[]", without_next,
                                           payload({"a"}, {}, {}) + "x"};
  for (const std::string& text : inputs) {
    auto result = CorpusIndex::from_snapshot_bytes(text);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().kind(), ErrorKind::InvalidIndexFormat);
    EXPECT_EQ(result.error().message().rfind(prefix, 0), 0u) << result.error().message();
  }
  EXPECT_EQ(error_of(CorpusIndex::from_snapshot_bytes(without_next)),
            prefix + "missing field `next_chunk_id`");
}

TEST(CorpusSnapshot, WritesTheCompactLayout) {
  CorpusIndex corpus = make_corpus();
  std::vector<CorpusChunkInput> chunks;
  chunks.push_back(CorpusChunkInput{ChunkKey::unchecked("k"), "t", {}});
  ASSERT_TRUE(
      corpus.upsert(record("r", "hi"), std::move(chunks), {{"n", MetadataValue::integer(1)}}));
  // Fixes the exact layout: the field order, identities as pairs, the projected metadata on the
  // chunk with integers as {"Integer":1}, and next_chunk_id 1 after one chunk.
  EXPECT_EQ(corpus.snapshot_bytes().value(),
            R"({"corpus_id":"c1","generation":1,"record_store":{"corpus_id":"c1","records":)"
            R"({"r":{"id":"r","record_type":"Doc","fields":{},"content":"hi"}}},)"
            R"("chunk_identities":[[{"record_id":"r","chunk_key":"k"},0]],)"
            R"("chunks":[{"chunk_id":0,"document_id":"r","text":"t","metadata":)"
            R"({"n":{"Integer":1}},"deleted":false,"version":1}],"next_chunk_id":1})");
}

TEST(CorpusSnapshot, RoundTripKeepsGenerationTombstonesAndScopes) {
  CorpusIndex corpus = make_corpus();
  const MetadataMap projected = {{"f", MetadataValue::floating(-0.5)},
                                 {"flag", MetadataValue::boolean(true)},
                                 {"s", MetadataValue::string("x\"y")},
                                 {"ts", MetadataValue::timestamp_millis(-5)}};
  // Trace: "a" gets 0 and 1, "b" gets 2, and re-upserting "a" adds 3 and tombstones 0 and 1. That
  // leaves live 2 and 3, next ID 4 and version 2 for "a".
  ASSERT_TRUE(corpus.upsert(record("a", std::nullopt, {{"n", RecordValue::i64(3)}}),
                            inputs({"k1", "k2"}), projected));
  upsert(corpus, "b", {"k1"});
  upsert(corpus, "a", {"k3"});
  auto scope = corpus.candidate_scope(Ids{2, 3}).value();

  const std::string bytes = corpus.snapshot_bytes().value();
  auto loaded = CorpusIndex::from_snapshot_bytes(bytes);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // Rewriting the loaded index gives identical bytes. A scope built on the original validates on
  // the loaded index because the corpus ID and generation match.
  EXPECT_EQ(loaded->snapshot_bytes().value(), bytes);
  EXPECT_EQ(loaded->generation(), 3u);
  EXPECT_EQ(loaded->record_store(), corpus.record_store());
  EXPECT_TRUE(std::equal(loaded->chunks().begin(), loaded->chunks().end(), corpus.chunks().begin(),
                         corpus.chunks().end()));
  EXPECT_EQ(loaded->chunk_identities(), corpus.chunk_identities());
  EXPECT_EQ(active(*loaded), (Ids{2, 3}));
  EXPECT_EQ(loaded->next_chunk_id(), 4u);
  EXPECT_EQ(loaded->document_version("a"), 2u);
  EXPECT_TRUE(loaded->validate_candidate_scope(scope));
  EXPECT_EQ(members(loaded->filter_candidate_scope(scope, nullptr).value()), (Ids{2, 3}));

  // The loaded corpus keeps going where the saved one stopped.
  auto next = loaded->upsert_tracked(record("a"), inputs({"k4"}), {});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->chunk_ids, (Ids{4}));
  EXPECT_EQ(next->retired_offsets, (Ids{3}));
  EXPECT_EQ(loaded->chunk(4)->version, 3u);
}

TEST(CorpusSnapshot, StoredNextChunkIdIsRecomputed) {
  std::string json = payload({"a"}, {{"a", "k", 5}}, {{5, "a"}, {2, "a", true}});
  // Replaces the 17 characters of `"next_chunk_id":0` with a stored value of 99. The loader
  // ignores it and derives 6, one past the largest ID 5. The generation 7 is kept, and offsets
  // follow the order chunks appear in the payload (ID 2 sits at offset 1).
  json.replace(json.find(R"("next_chunk_id":0)"), 17, R"("next_chunk_id":99)");
  auto corpus = CorpusIndex::from_snapshot_bytes(json);
  ASSERT_TRUE(corpus) << corpus.error().message();
  EXPECT_EQ(corpus->next_chunk_id(), 6u);
  EXPECT_EQ(corpus->generation(), 7u);
  EXPECT_EQ(corpus->offset_of(2), 1u);
  EXPECT_EQ(corpus->chunk_offsets_length(), 6u);
}

TEST(CorpusSnapshot, NonFiniteMetadataCannotBeWritten) {
  CorpusIndex corpus = make_corpus();
  std::vector<CorpusChunkInput> chunks;
  // Infinity is accepted at upsert time. Only snapshot encoding fails, naming the chunk and the
  // field.
  chunks.push_back(
      input("k", {{"w", MetadataValue::floating(std::numeric_limits<double>::infinity())}}));
  ASSERT_TRUE(corpus.upsert(record("a"), std::move(chunks), {}));
  EXPECT_EQ(error_of(corpus.snapshot_bytes()),
            "invalid index format: could not encode canonical corpus snapshot: chunk 0 metadata "
            "field 'w' holds a non-finite Float, which JSON cannot represent");
}

TEST(CorpusSnapshot, HugeChunkIdsLoadWithoutHugeTables) {
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max() - 1;
  const std::uint64_t far = 1'000'000'000'000'000;
  // Offsets follow payload order (kLast at 0, far at 1, 3 at 2). chunk_offsets_length reports
  // kLast + 1, yet the load completes. The two-ID scope stays a list, and the identity lookup
  // fails on kLast, the only member without an identity.
  auto corpus = CorpusIndex::from_snapshot_bytes(
      payload({"a"}, {{"a", "far", far}}, {{kLast, "a"}, {far, "a"}, {3, "a", true}}));
  ASSERT_TRUE(corpus) << corpus.error().message();
  EXPECT_EQ(corpus->offset_of(kLast), 0u);
  EXPECT_EQ(corpus->offset_of(far), 1u);
  EXPECT_EQ(corpus->offset_of(3), 2u);
  EXPECT_EQ(corpus->offset_of(4), std::nullopt);
  EXPECT_EQ(corpus->next_chunk_id(), kLast + 1);
  EXPECT_EQ(corpus->chunk_offsets_length(), kLast + 1);
  EXPECT_EQ(*corpus->identity_for_chunk(far), identity("a", "far"));

  auto scope = corpus->candidate_scope(Ids{far, kLast});
  ASSERT_TRUE(scope) << scope.error().message();
  EXPECT_FALSE(scope->uses_bitset());
  EXPECT_EQ(corpus->candidate_scope_identities(*scope).error().message(),
            "invalid candidate scope chunk ID 18446744073709551614: the stable external "
            "identity is unavailable");
}

TEST(CorpusSnapshot, ChunkIdsNeverRunOut) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // A chunk holding the largest id leaves no id for the next chunk.
  EXPECT_EQ(error_of(CorpusIndex::from_snapshot_bytes(payload({"a"}, {}, {{kMax, "a"}}))),
            "invalid index format: chunk ID 18446744073709551615 leaves no chunk ID for the next "
            "chunk");

  // With two ids left, an upsert needing three fails and changes nothing;
  // two more chunks still fit, after which every upsert with chunks fails.
  auto corpus = CorpusIndex::from_snapshot_bytes(payload({"a"}, {}, {{kMax - 3, "a", true}}));
  // The tombstoned chunk kMax - 3 makes kMax - 2 the next ID, and kMax - 1 is the last usable ID.
  // That leaves room for exactly two new chunks.
  ASSERT_TRUE(corpus) << corpus.error().message();
  // The generation is captured so the refused upsert can be shown not to advance it.
  const GenerationId generation = corpus->generation();
  EXPECT_EQ(error_of(corpus->upsert(record("b"), inputs({"x", "y", "z"}), {})),
            "invalid index format: no chunk ID is left for 3 new chunks: the next chunk ID is "
            "18446744073709551613 and the last one is 18446744073709551614; rebuild the index to "
            "renumber its chunks");
  EXPECT_EQ(corpus->generation(), generation);
  EXPECT_EQ(corpus->chunks().size(), 1u);
  EXPECT_FALSE(corpus->record("b"));
  EXPECT_EQ(upsert(*corpus, "b", {"x", "y"}), (Ids{kMax - 2, kMax - 1}));
  EXPECT_FALSE(corpus->upsert(record("c"), inputs({"x"}), {}));
  EXPECT_TRUE(corpus->upsert(record("c"), {}, {}));  // no chunk, no id needed
  EXPECT_TRUE(corpus->validate());
}

// ---------------------------------------------------------------- hooks for an owning index

TEST(CorpusOwnerHooks, DeletionAndCompactionKeepIdsAndPerRecordLists) {
  // Chunk IDs after each upsert are given per line. At generation 4, IDs 0 and 1 are tombstoned
  // and 2 to 5 are live.
  CorpusIndex corpus = make_corpus();
  upsert(corpus, "a", {"k1", "k2"});  // 0, 1
  upsert(corpus, "b", {"k1"});        // 2
  upsert(corpus, "a", {"k1"});        // 3; retires 0, 1
  upsert(corpus, "c", {"k1", "k2"});  // 4, 5
  ASSERT_EQ(corpus.generation(), 4u);

  const RecordId b = RecordId::unchecked("b");
  // Deleting "b" tombstones offset 2, removes the record and its identity, and advances the
  // generation. Deleting the unknown "zz" retires nothing and leaves the generation at 5.
  CorpusDeletion deleted = corpus.delete_document("b", &b);
  EXPECT_EQ(deleted.retired_offsets, (Ids{2}));
  EXPECT_TRUE(deleted.record_removed);
  EXPECT_EQ(corpus.generation(), 5u);
  EXPECT_EQ(corpus.record_store().get(b), nullptr);
  EXPECT_EQ(corpus.chunk_id_for_identity(identity("b", "k1")), std::nullopt);
  EXPECT_TRUE(corpus.validate());

  const RecordId unknown = RecordId::unchecked("zz");
  deleted = corpus.delete_document("zz", &unknown);
  EXPECT_TRUE(deleted.retired_offsets.empty());
  EXPECT_FALSE(deleted.record_removed);
  EXPECT_EQ(corpus.generation(), 5u);

  // prepare_compaction only computes the kept offsets 3, 4 and 5; chunk_count stays 6 until
  // commit_compaction applies it.
  auto compaction = corpus.prepare_compaction();
  ASSERT_TRUE(compaction);
  EXPECT_EQ(compaction->kept_offsets(), (Ids{3, 4, 5}));
  EXPECT_EQ(corpus.chunk_count(), 6u);  // preparing changes nothing
  corpus.commit_compaction(std::move(*compaction));

  // The commit advances the generation to 6 and renumbers offsets 0 to 2, while chunk IDs stay (ID
  // 3 is at offset 0). chunk(0) is empty because chunk() takes an ID. The ID range and
  // next_chunk_id stay 6.
  EXPECT_EQ(corpus.generation(), 6u);
  EXPECT_EQ(corpus.chunk_count(), 3u);
  EXPECT_EQ(active(corpus), (Ids{0, 1, 2}));
  EXPECT_EQ(corpus.offset_of(3), 0u);
  EXPECT_EQ(corpus.offset_of(5), 2u);
  EXPECT_FALSE(corpus.chunk(0));
  EXPECT_EQ(corpus.chunk_offsets_length(), 6u);
  EXPECT_EQ(corpus.next_chunk_id(), 6u);
  EXPECT_EQ(corpus.document_version("a"), 2u);
  EXPECT_TRUE(corpus.validate());

  // The per-record lists follow the chunks to their new offsets.
  auto replaced = corpus.upsert_tracked(record("c"), inputs({"k9"}), {});
  ASSERT_TRUE(replaced);
  // "c" owned IDs 4 and 5, now at offsets 1 and 2. Its new chunk gets ID 6 at offset 3.
  EXPECT_EQ(replaced->retired_offsets, (Ids{1, 2}));
  EXPECT_EQ(replaced->chunk_ids, (Ids{6}));
  EXPECT_EQ(replaced->first_offset, 3u);
  deleted = corpus.delete_document("a", nullptr);
  EXPECT_EQ(deleted.retired_offsets, (Ids{0}));
  EXPECT_EQ(active(corpus), (Ids{3}));
}

TEST(CorpusOwnerHooks, PartsAndCopiesKeepTheirOwnIdentityMaps) {
  // from_parts takes the generation 12 as given and derives next_chunk_id 10, one past the largest
  // chunk ID 9.
  RecordStore store{CorpusId::unchecked("c1"), {}};
  store.records.emplace(RecordId::unchecked("a"), record("a"));
  std::vector<StoredChunk> chunks = {{4, "a", "t", {}, false, 1}, {9, "a", "t", {}, false, 1}};
  CorpusIndex corpus =
      CorpusIndex::from_parts(CorpusId::unchecked("c1"), 12, std::move(store), std::move(chunks));
  ChunkIdentity first = identity("a", "k1");
  EXPECT_TRUE(corpus.insert_chunk_identity(std::move(first), 4));
  ChunkIdentity again = identity("a", "k1");
  // A second insert of a/k1 is refused, and the identity passed in is left unmoved.
  EXPECT_FALSE(corpus.insert_chunk_identity(std::move(again), 9));
  EXPECT_EQ(again, identity("a", "k1"));  // untouched on refusal
  EXPECT_TRUE(corpus.validate());
  EXPECT_EQ(corpus.generation(), 12u);
  EXPECT_EQ(corpus.next_chunk_id(), 10u);

  std::optional<CorpusIndex> original(std::move(corpus));
  // The copy is taken, the original is changed and then destroyed. The copy must still validate
  // and resolve a/k1 through its own maps.
  CorpusIndex copy = *original;
  upsert(*original, "a", {"k2"});
  original.reset();  // the copy must not point into the original's maps

  EXPECT_TRUE(copy.validate());
  ASSERT_TRUE(copy.identity_for_chunk(4));
  EXPECT_EQ(*copy.identity_for_chunk(4), identity("a", "k1"));
  auto replaced = copy.upsert_tracked(record("a"), inputs({"k1"}), {});
  ASSERT_TRUE(replaced);
  // Replacing "a" in the copy retires offsets 0 and 1 (chunks 4 and 9) and gives the new a/k1
  // chunk ID 10.
  EXPECT_EQ(replaced->retired_offsets, (Ids{0, 1}));
  EXPECT_FALSE(copy.identity_for_chunk(4));
  EXPECT_EQ(copy.chunk_id_for_identity(identity("a", "k1")), 10u);
  EXPECT_TRUE(copy.validate());
}

namespace {

std::vector<CorpusChunkInput> numbered_inputs(std::size_t n) {
  // Keys run from k0 to k(n-1).
  std::vector<CorpusChunkInput> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(input("k" + std::to_string(i)));
  return out;
}

TEST(CorpusIdentities, LookupsHoldAcrossRecordSizes) {
  // Small records are searched by walking their identities, larger ones
  // through a hash index; replacing a record moves it between the two.
  CorpusIndex corpus = make_corpus();
  upsert(corpus, "other", {"k0", "k1"});
  // The sizes go up and back down across the size 8 to 9 step, and finish at 0 and 12. After each
  // upsert, keys below n resolve to the new IDs, the rest up to k20 resolve to nothing, "other" is
  // untouched, and the count is n plus other's two.
  for (std::size_t n : {1, 8, 9, 20, 9, 8, 3, 0, 12}) {
    auto ids = corpus.upsert(record("big"), numbered_inputs(n), {});
    ASSERT_TRUE(ids) << ids.error().message();
    for (std::size_t i = 0; i < 21; ++i) {
      const auto expected = i < n ? std::optional<std::uint64_t>((*ids)[i]) : std::nullopt;
      EXPECT_EQ(corpus.chunk_id_for_identity(identity("big", "k" + std::to_string(i))), expected)
          << n << " " << i;
    }
    EXPECT_EQ(corpus.chunk_id_for_identity(identity("other", "k1")), 1u);
    EXPECT_EQ(corpus.chunk_identity_count(), n + 2);
    EXPECT_TRUE(corpus.validate()) << n;
  }
  // Deletion takes a pointer to the stored record's own ID. All identities of "big" go with it.
  corpus.delete_document("big", &corpus.record("big")->id);
  EXPECT_EQ(corpus.chunk_id_for_identity(identity("big", "k3")), std::nullopt);
  EXPECT_EQ(corpus.chunk_identity_count(), 2u);

  // Identities added one by one refuse repeats on either side of the limit.
  std::vector<StoredChunk> chunks;
  // Twelve live chunks of "a" let identities be added one at a time through every size from 1 to
  // 12. A repeat of a/k0 is refused at each size.
  for (std::uint64_t id = 0; id < 12; ++id) chunks.push_back({id, "a", "t", {}, false, 1});
  RecordStore store{CorpusId::unchecked("c1"), {}};
  store.records.emplace(RecordId::unchecked("a"), record("a"));
  CorpusIndex parts =
      CorpusIndex::from_parts(CorpusId::unchecked("c1"), 1, std::move(store), std::move(chunks));
  for (std::uint64_t id = 0; id < 12; ++id) {
    EXPECT_TRUE(parts.insert_chunk_identity(identity("a", "k" + std::to_string(id)), id));
    ChunkIdentity first = identity("a", "k0");
    EXPECT_FALSE(parts.insert_chunk_identity(std::move(first), id)) << id;
  }
  EXPECT_EQ(parts.chunk_id_for_identity(identity("a", "k11")), 11u);
  EXPECT_TRUE(parts.validate());
}

}  // namespace
