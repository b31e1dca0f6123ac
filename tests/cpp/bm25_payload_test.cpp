/*
 * Tests the binary BM25 keyword-index payload. The payload is a "VKBM" magic, a u32 version of 1,
 * and three counted sections: terms with their postings, chunk lengths, and active chunk ids. Each
 * payload is decoded by both `PersistedBm25Index` and `Bm25Index`, which must accept and reject
 * the same bytes with the same message. `Bm25PayloadScreen` is fed growing prefixes and must never
 * stop a payload the decoders accept. Encoding failures are checked in both forms, as is the check
 * that index state matches the chunk records.
 */
#include "core/keyword/bm25_payload.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "byte_builder.h"
#include "core/keyword/bm25.h"

namespace tallowbridge {
namespace {

struct Bytes : test::ByteBuilder<Bytes> {
  // A posting is written as a u64 chunk id followed by a u32 term frequency, with no separator;
  // the postings for a term follow its u32 posting count.
  Bytes& posting(std::uint64_t id, std::uint32_t tf) { return u64(id).u32(tf); }
};

// After the header come three u32 counts (terms, chunk lengths, active chunks). With all three
// zero the payload is 4 + 4 + 12 = 20 bytes, the empty index.
Bytes header() { return Bytes{}.raw("VKBM").u32(1); }

// Decodes with the ordered decoder and with the index's direct one, which
// must agree. Returns the error message, or "ok".
std::string decode_both(const std::vector<std::uint8_t>& bytes) {
  const auto persisted = PersistedBm25Index::from_payload_bytes(bytes);
  const auto direct = Bm25Index::from_payload_bytes(bytes);
  // Both decoders must succeed or both fail; messages are compared only when both fail, because a
  // lone success already fails this check.
  EXPECT_EQ(direct.has_value(), persisted.has_value());
  if (!persisted) {
    // Every decode failure, whatever its cause, must carry the InvalidIndexFormat kind.
    EXPECT_EQ(persisted.error().kind(), ErrorKind::InvalidIndexFormat);
    if (!direct) {
      EXPECT_EQ(direct.error().message(), persisted.error().message());
    }
    return persisted.error().message();
  }
  if (direct) {
    // On success the direct decoder's index, converted back to persisted form, must equal what the
    // ordered decoder built.
    EXPECT_EQ(direct->to_persisted(), *persisted);
  }
  return "ok";
}

std::string strip(const std::string& message) {
  const std::string prefix = "invalid index format: ";
  // rfind at position 0 matches the prefix only at the start; messages without it pass through
  // unchanged.
  return message.rfind(prefix, 0) == 0 ? message.substr(prefix.size()) : message;
}

Bm25Index sample_index() {
  Bm25Index index;
  // Covers an id above 32 bits and the same word in differing case, a replaced chunk (50), an
  // empty chunk (7), one added inactive (9) and one deactivated later (3).
  index.add_chunk(1000000000000ULL, "Zebra école ÉCOLE", true);
  index.add_chunk(50, "apple pie apple", true);
  index.add_chunk(3, "apple tart", true);
  index.add_chunk(7, "", true);
  index.add_chunk(9, "plum apple", false);
  index.deactivate_chunk(3);
  index.add_chunk(50, "apple crumble", true);
  return index;
}

TEST(Bm25Payload, EmptyIndexIsTwentyBytes) {
  const std::vector<std::uint8_t> expected = header().u32(0).u32(0).u32(0).bytes();
  EXPECT_EQ(Bm25Index().to_payload_bytes().value(), expected);
  EXPECT_EQ(PersistedBm25Index().to_payload_bytes().value(), expected);
  EXPECT_EQ(decode_both(expected), "ok");
  EXPECT_EQ(Bm25Index::from_payload_bytes(expected)->term_count(), 0u);
}

TEST(Bm25Payload, LayoutOfASmallIndex) {
  Bm25Index index;
  index.add_chunk(2, "Apple", true);
  index.add_chunk(1, "apple apple", false);
  Bytes expected = header();
  // The single term is lower-cased from "Apple". Its postings come out in chunk id order (1 with
  // frequency 2, then 2 with 1) although chunk 2 was added first; only chunk 2 is active.
  expected.u32(1).str("apple").u32(2).posting(1, 2).posting(2, 1);  // terms
  expected.u32(2).u64(1).u32(2).u64(2).u32(1);                      // chunk lengths
  expected.u32(1).u64(2);                                           // active chunks
  EXPECT_EQ(index.to_payload_bytes().value(), expected.bytes());
}

TEST(Bm25Payload, RoundTripsAreByteIdentical) {
  const Bm25Index index = sample_index();
  const auto bytes = index.to_payload_bytes().value();
  EXPECT_EQ(index.to_persisted().to_payload_bytes().value(), bytes);

  const auto persisted = PersistedBm25Index::from_payload_bytes(bytes).value();
  EXPECT_EQ(persisted, index.to_persisted());
  EXPECT_EQ(persisted.to_payload_bytes().value(), bytes);
  EXPECT_EQ(Bm25Index::from_persisted({}, persisted)->to_payload_bytes().value(), bytes);
  const auto loaded = Bm25Index::from_payload_bytes(bytes).value();
  EXPECT_EQ(loaded.to_payload_bytes().value(), bytes);
  EXPECT_EQ(loaded.term_count(), index.term_count());
  EXPECT_EQ(loaded.term_bytes(), index.term_bytes());
  EXPECT_EQ(loaded.posting_count(), index.posting_count());
  EXPECT_EQ(loaded.total_active_length(), index.total_active_length());
}

TEST(Bm25Payload, TombstonedChunksAreKeptButNeverHits) {
  const auto loaded =
      Bm25Index::from_payload_bytes(sample_index().to_payload_bytes().value()).value();
  const PersistedBm25Index persisted = loaded.to_persisted();
  EXPECT_TRUE(persisted.chunk_lengths.contains(9));
  EXPECT_TRUE(persisted.terms.at("plum").contains(9));
  EXPECT_FALSE(persisted.active_chunks.contains(9));
  // "apple" has postings in chunks 50, 3 and 9, so 3. Only 50 is active, because 3 was deactivated
  // and 9 was added inactive.
  EXPECT_EQ(loaded.term_stats("apple")->postings, 3u);
  EXPECT_EQ(loaded.term_stats("apple")->active_count, 1u);
  EXPECT_EQ(loaded.term_stats("plum")->active_count, 0u);
  // "plum" occurs only in inactive chunk 9, so with no limit the query still yields the single
  // hit, 50.
  const auto hits = loaded.search_with_limit("apple plum", std::nullopt);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].chunk_id, 50u);
}

TEST(Bm25Payload, DecodeErrors) {
  // Appends zero chunk-length and active-chunk counts, so a case fails only in its term section.
  const auto empty_tail = [](Bytes b) { return b.u32(0).u32(0).bytes(); };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"three bytes", Bytes{}.raw("VKB").bytes(), "bm25 file ended unexpectedly"},
      {"magic", Bytes{}.raw("VKBX").u32(1).u32(0).u32(0).u32(0).bytes(),
       "bm25 file has invalid magic"},
      {"no version", Bytes{}.raw("VKBM").bytes(), "bm25 file ended unexpectedly"},
      {"version 2", Bytes{}.raw("VKBM").u32(2).u32(0).u32(0).u32(0).bytes(),
       "unsupported bm25 file version 2"},
      {"trailing byte", header().u32(0).u32(0).u32(0).raw("x").bytes(),
       "bm25 file has 1 trailing bytes"},
      {"term count beyond the bytes, checked before the first term",
       header().u32(50).str("\xff").u32(0).u32(0).u32(0).bytes(), "bm25 file ended unexpectedly"},
      {"posting count beyond the bytes",
       header().u32(1).str("a").u32(100).posting(1, 1).u32(0).u32(0).bytes(),
       "bm25 file ended unexpectedly"},
      {"term length beyond the bytes", header().u32(1).u32(1000).raw("abc").bytes(),
       "bm25 file ended unexpectedly"},
      {"invalid byte", empty_tail(header().u32(1).str("a\xff").u32(0)),
       "invalid UTF-8 string in bm25 file: invalid utf-8 sequence of 1 bytes from index 1"},
      {"cut character", empty_tail(header().u32(1).str("a\xe2\x82").u32(0)),
       "invalid UTF-8 string in bm25 file: incomplete utf-8 byte sequence from index 1"},
      {"broken three-byte character", empty_tail(header().u32(1).str("\xe2\x82\x41").u32(0)),
       "invalid UTF-8 string in bm25 file: invalid utf-8 sequence of 2 bytes from index 0"},
      {"surrogate", empty_tail(header().u32(1).str("\xed\xa0\x80").u32(0)),
       "invalid UTF-8 string in bm25 file: invalid utf-8 sequence of 1 bytes from index 0"},
      {"zero frequency",
       header().u32(1).str("a").u32(1).posting(1, 0).u32(1).u64(1).u32(1).u32(0).bytes(),
       "bm25 term 'a' has zero frequency for chunk 1"},
      {"zero frequency of a missing chunk",
       header().u32(1).str("a").u32(1).posting(9, 0).u32(0).u32(0).bytes(),
       "bm25 term 'a' has zero frequency for chunk 9"},
      {"missing chunk",
       header()
           .u32(1)
           .str("a")
           .u32(2)
           .posting(1, 1)
           .posting(9, 1)
           .u32(1)
           .u64(1)
           .u32(1)
           .u32(0)
           .bytes(),
       "bm25 term 'a' references missing chunk 9"},
      {"empty term", header().u32(1).str("").u32(0).u32(0).u32(0).bytes(),
       "bm25 term cannot be empty"},
      {"active chunk without length, before any term",
       header().u32(1).str("").u32(0).u32(1).u64(1).u32(1).u32(2).u64(1).u64(5).bytes(),
       "bm25 active chunk 5 has no stored chunk length"},
  };
  for (const Case& c : cases) {
    // The case name is printed on failure, so a mismatched message points at its case.
    EXPECT_EQ(strip(decode_both(c.bytes)), c.message) << c.name;
  }
}

TEST(Bm25Payload, EveryTruncationFailsAndEveryByteFlipIsHandled) {
  const auto bytes = sample_index().to_payload_bytes().value();
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    // Every strict prefix, from zero bytes upward, must read as a truncated file rather than any
    // other fault.
    const std::vector<std::uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<long>(n));
    EXPECT_EQ(strip(decode_both(prefix)), "bm25 file ended unexpectedly") << n;
  }
  auto longer = bytes;
  longer.insert(longer.end(), {0, 0, 0});
  EXPECT_EQ(strip(decode_both(longer)), "bm25 file has 3 trailing bytes");

  for (std::size_t i = 0; i < bytes.size(); ++i) {
    for (std::uint8_t mask : {0x01, 0x80, 0xFF}) {
      auto flipped = bytes;
      flipped[i] ^= mask;
      // The result is ignored on purpose: decode_both's own expectations check that the decoders
      // agree and that no flip crashes either one.
      decode_both(flipped);  // both decoders agree, whatever the outcome
    }
  }
}

// The first error of the screen fed `payload` as a decompression hands it
// over (all the bytes so far, one more each time, never the whole payload),
// without the "invalid index format: " prefix; "" when none fails.
std::string screen_error(const std::vector<std::uint8_t>& payload) {
  Bm25PayloadScreen screen;
  const std::span<const std::uint8_t> all(payload);
  // Stops below payload.size(), so the screen never sees the whole payload; the total size lets it
  // check counts against bytes not yet delivered.
  for (std::size_t n = 1; n < payload.size(); ++n) {
    auto screened = screen(all.first(n), payload.size());
    if (!screened) return strip(screened.error().message());
  }
  return "";
}

std::vector<std::uint8_t> with_zeros(std::vector<std::uint8_t> bytes, std::size_t zeros) {
  bytes.resize(bytes.size() + zeros, 0);
  return bytes;
}

TEST(Bm25Payload, ScreenStopsWhereTheDecoderFails) {
  const auto bytes = sample_index().to_payload_bytes().value();
  EXPECT_EQ(screen_error(bytes), "");
  // The screen reports the 64 trailing zero bytes from a prefix, since it knows the total size as
  // soon as the last section is read.
  EXPECT_EQ(screen_error(with_zeros(bytes, 64)), "bm25 file has 64 trailing bytes");
  EXPECT_EQ(screen_error(Bytes{}.raw("VKBX").u32(1).u32(0).bytes()), "bm25 file has invalid magic");
  EXPECT_EQ(screen_error(Bytes{}.raw("VKBM").u32(2).u32(0).bytes()),
            "unsupported bm25 file version 2");
  // Counts are checked against the bytes the whole payload has left.
  EXPECT_EQ(screen_error(with_zeros(header().u32(2000).bytes(), 1000)),
            "bm25 file ended unexpectedly");
  // 2000 postings at 12 bytes each need 24000 bytes, far beyond the 1000 zero bytes that remain,
  // so the screen stops before reading them.
  EXPECT_EQ(screen_error(with_zeros(header().u32(1).str("a").u32(2000).bytes(), 1000)),
            "bm25 file ended unexpectedly");
  EXPECT_EQ(screen_error(with_zeros(header().u32(1).str("a\xff").bytes(), 8)),
            "invalid UTF-8 string in bm25 file: invalid utf-8 sequence of 1 bytes from index 1");
  // Zeros after a header are empty terms, which no keyword index holds.
  EXPECT_EQ(screen_error(with_zeros(header().u32(5).bytes(), 1000)), "bm25 term cannot be empty");

  // Whatever a flipped byte does (and with bytes after it to show it), the
  // screen stops nothing the decoders take, and stops with their message;
  // an empty term it reports at once, where the decoders may first meet a
  // fault further on.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    for (std::uint8_t mask : {0x01, 0x80, 0xFF}) {
      auto flipped = bytes;
      flipped[i] ^= mask;
      // Each flip is tried alone and with 16 zero bytes after it, so a fault near the end has
      // later bytes from which the screen can detect it.
      for (const auto& payload : {flipped, with_zeros(flipped, 16)}) {
        const std::string screened = screen_error(payload);
        if (screened.empty()) continue;
        const std::string decoded = strip(decode_both(payload));
        // Anything the screen rejects must also be rejected by the decoders.
        EXPECT_NE(decoded, "ok") << i;
        if (screened != "bm25 term cannot be empty") {
          EXPECT_EQ(screened, decoded) << i;
        }
      }
    }
  }
}

TEST(Bm25Payload, RepeatsAndDisorderAreSettledLastOneWins) {
  Bytes payload = header();
  // Term "b" appears twice. Term "a" lists chunk 2 twice (frequency 5, then 3) out of id order,
  // chunk length 2 is given as 9 then 8, and active chunk 2 is repeated.
  payload.u32(3).str("b").u32(1).posting(2, 1);
  payload.str("a").u32(3).posting(2, 5).posting(1, 1).posting(2, 3);
  payload.str("b").u32(1).posting(1, 4);
  payload.u32(3).u64(2).u32(9).u64(1).u32(2).u64(2).u32(8);
  payload.u32(3).u64(2).u64(1).u64(2);
  const std::vector<std::uint8_t> bytes = payload.bytes();
  ASSERT_EQ(decode_both(bytes), "ok");
  // The later "b" record replaces the earlier one outright, so b keeps only chunk 1. Chunk 2 of
  // "a" keeps frequency 3, chunk 2's length is 8, and the active set collapses to {1, 2}.
  const PersistedBm25Index expected{
      {{"a", {{1, 1}, {2, 3}}}, {"b", {{1, 4}}}}, {{1, 2}, {2, 8}}, {1, 2}};
  EXPECT_EQ(PersistedBm25Index::from_payload_bytes(bytes).value(), expected);
  const auto loaded = Bm25Index::from_payload_bytes(bytes).value();
  // The decoded index must re-encode to the settled form, not to the input bytes.
  EXPECT_EQ(loaded.to_payload_bytes().value(), expected.to_payload_bytes().value());
}

TEST(Bm25Payload, TermsWithoutPostingsLastUntilTheNextAdd) {
  Bytes payload = header();
  payload.u32(2).str("ghost").u32(0).str("real").u32(1).posting(1, 1);
  payload.u32(1).u64(1).u32(1).u32(1).u64(1);
  const std::vector<std::uint8_t> bytes = payload.bytes();
  ASSERT_EQ(decode_both(bytes), "ok");
  Bm25Index index = Bm25Index::from_payload_bytes(bytes).value();
  // "ghost", with no postings, is kept and counted after loading, and re-encodes unchanged.
  EXPECT_EQ(index.term_count(), 2u);
  EXPECT_EQ(index.to_payload_bytes().value(), bytes);
  index.add_chunk(2, "other", true);
  EXPECT_FALSE(index.to_persisted().terms.contains("ghost"));
  // The add drops "ghost" and brings "other", so the count stays 2 (real, other).
  EXPECT_EQ(index.term_count(), 2u);
}

TEST(Bm25Payload, EncodeErrors) {
  // 2^32, one more than a u32 can hold.
  const std::uint64_t big = std::uint64_t{1} << 32;
  struct Case {
    const char* name;
    PersistedBm25Index persisted;
    std::string message;
  };
  // Case order also pins the order of checks: frequency width before length width, and
  // zero-frequency validation before either.
  const std::vector<Case> cases = {
      {"frequency",
       {{{"a", {{1, big}}}}, {{1, 1}}, {1}},
       "bm25 term frequency does not fit in u32"},
      {"length", {{{"a", {{1, 1}}}}, {{1, big}}, {1}}, "bm25 chunk length does not fit in u32"},
      {"frequency before length",
       {{{"a", {{1, big}}}}, {{1, big}}, {}},
       "bm25 term frequency does not fit in u32"},
      {"validation first",
       {{{"a", {{1, 0}}}}, {{1, big}}, {}},
       "bm25 term 'a' has zero frequency for chunk 1"},
      {"active without length", {{}, {}, {4}}, "bm25 active chunk 4 has no stored chunk length"},
  };
  for (const Case& c : cases) {
    const auto encoded = c.persisted.to_payload_bytes();
    ASSERT_FALSE(encoded.has_value()) << c.name;
    EXPECT_EQ(strip(encoded.error().message()), c.message) << c.name;
    // from_persisted may itself reject the state, but only with the encoder's message; if it
    // accepts, encoding the index must fail with that same message.
    const auto index = Bm25Index::from_persisted({}, c.persisted);
    if (!index) {
      EXPECT_EQ(index.error().message(), encoded.error().message()) << c.name;
      continue;
    }
    const auto direct = index->to_payload_bytes();
    ASSERT_FALSE(direct.has_value()) << c.name;
    EXPECT_EQ(direct.error().message(), encoded.error().message()) << c.name;
  }
}

TEST(Bm25Payload, StateMustMatchTheChunkRecords) {
  // chunk 1 active, 2 tombstoned, 3 active
  const PersistedBm25Index persisted{
      {{"a", {{1, 1}, {2, 1}, {3, 1}}}}, {{1, 1}, {2, 1}, {3, 1}}, {1, 3}};
  const Bm25Index index = Bm25Index::from_persisted({}, persisted).value();
  using State = Bm25ChunkRecordState;
  struct Case {
    std::map<std::uint64_t, State> records;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{1, State::Live}, {2, State::Tombstoned}, {3, State::Live}}, ""},
      {{{1, State::Live}, {2, State::Tombstoned}},
       "bm25 active chunk 3 is missing from chunk records"},
      {{{1, State::Tombstoned}, {2, State::Tombstoned}}, "bm25 active chunk 1 is tombstoned"},
      {{{1, State::Live}, {3, State::Live}}, "bm25 length chunk 2 is missing from chunk records"},
  };
  for (const Case& c : cases) {
    const Bm25ChunkRecordLookup lookup = [&](std::uint64_t id) {
      const auto it = c.records.find(id);
      // Ids absent from the case's map are reported as Missing.
      return it == c.records.end() ? State::Missing : it->second;
    };
    for (const Status& status : {validate_bm25_state_matches_chunks(persisted, lookup),
                                 validate_bm25_state_matches_chunks(index, lookup)}) {
      // An empty expected message stands for success.
      EXPECT_EQ(status.has_value() ? "" : strip(status.error().message()), c.message);
    }
  }
}

}  // namespace
}  // namespace tallowbridge
