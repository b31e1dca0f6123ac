/*
 * Checks how each error kind renders as text and which kind it reports. A table test builds one
 * value of each error struct in the table, wraps it in TallowbridgeError, and compares kind() and
 * message() with exact expected strings. A second test shows that a quoted value is inserted
 * verbatim, whatever its length or content.
 */
#include "core/base/error.h"

#include <gtest/gtest.h>

using namespace tallowbridge;

TEST(Error, RendersEveryKindExactly) {
  struct Case {
    TallowbridgeError error;
    ErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {errors::InvalidIdentifier{"RecordId", "", "must contain 1-512 UTF-8 bytes"},
       ErrorKind::InvalidIdentifier, "invalid RecordId '': must contain 1-512 UTF-8 bytes"},
      {errors::InvalidRecordValue{"tags[2]", "non-finite floating-point values are not canonical"},
       ErrorKind::InvalidRecordValue,
       "invalid canonical record value at 'tags[2]': non-finite floating-point values are not "
       "canonical"},
      {errors::InvalidCandidateScopeChunk{18446744073709551615ull,
                                          "the ID is unavailable in this generation"},
       ErrorKind::InvalidCandidateScopeChunk,
       "invalid candidate scope chunk ID 18446744073709551615: the ID is unavailable in this "
       "generation"},
      {errors::StaleCandidateScope{"default", 3, "other", 2}, ErrorKind::StaleCandidateScope,
       "stale candidate scope: expected corpus 'default' generation 3, got corpus 'other' "
       "generation 2; rebuild the scope from the active index"},
      {errors::DimensionMismatch{4, 3}, ErrorKind::DimensionMismatch,
       "invalid vector dimension: expected 4, got 3; use the same embedding model for indexing "
       "and queries"},
      {errors::MissingEmbedding{"embedding must contain at least one value; pass the vector "
                                "produced by your embedding model"},
       ErrorKind::MissingEmbedding,
       "missing embedding: embedding must contain at least one value; pass the vector produced "
       "by your embedding model"},
      {errors::InvalidRangeFilter{"year"}, ErrorKind::InvalidRangeFilter,
       "invalid range filter for metadata field 'year'"},
      {errors::UnsupportedEncoding{"BinaryQuantized"}, ErrorKind::UnsupportedEncoding,
       "unsupported vector encoding 'BinaryQuantized'"},
      {errors::RetrievalStateUnavailable{"hybrid"}, ErrorKind::RetrievalStateUnavailable,
       "hybrid retrieval state is unavailable; rebuild or reload the database from its canonical "
       "corpus"},
      {errors::Persistence{"write", "/x/y", "No space left on device"}, ErrorKind::Persistence,
       "persistence write failed for '/x/y': No space left on device. Check that the index path "
       "exists and is readable when loading, or that its parent directory is writable when "
       "saving"},
      {errors::InvalidQueryParameter{"alpha",
                                     "alpha must be finite and between 0 and 1; use 1 "
                                     "for vector-only or 0 for BM25-only"},
       ErrorKind::InvalidQueryParameter,
       "invalid query parameter 'alpha': alpha must be finite and between 0 and 1; use 1 for "
       "vector-only or 0 for BM25-only"},
      {errors::InvalidIndexFormat{"vector count and dimension overflow"},
       ErrorKind::InvalidIndexFormat, "invalid index format: vector count and dimension overflow"},
      {errors::CorruptIndexFile{"p/chunks.bin", "checksum mismatch"}, ErrorKind::CorruptIndexFile,
       "corrupt index file 'p/chunks.bin': checksum mismatch. Restore the index from a known-good "
       "copy, or rebuild and replace the index directory"},
  };
  // Fixes the table at 13 cases. Together with the check on kind values below, each case's
  // position must equal its kind's numeric value, so the cases follow ErrorKind's declaration
  // order.
  ASSERT_EQ(std::size(cases), 13u);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].error.kind(), cases[i].kind);
    // Kind i must have numeric value i, so reordering either the table or the enum fails here.
    EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind()), i);
    // Messages must match exactly, including quotes, punctuation and the advice sentences that
    // some kinds append.
    EXPECT_EQ(cases[i].error.message(), cases[i].text);
  }
}

TEST(Error, QuotesValuesUnchanged) {
  // The value is 10000 bytes, then an apostrophe, a newline and three non-ASCII bytes. The message
  // must hold them unchanged, with no truncation, escaping or special handling of the embedded
  // apostrophe.
  std::string long_value(10000, 'x');
  long_value += "'\n\xE2\x82\xAC";
  TallowbridgeError e = errors::InvalidIdentifier{"ChunkKey", long_value, "r"};
  EXPECT_EQ(e.message(), "invalid ChunkKey '" + long_value + "': r");
}
