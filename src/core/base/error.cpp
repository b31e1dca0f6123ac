/*
 * Renders each error kind to its fixed message. Render has one overload per alternative of
 * TallowbridgeError::Data, and message() visits the stored alternative with it. A new alternative
 * therefore needs a matching overload here for std::visit to compile.
 */
#include "core/base/error.h"

#include <string>

namespace tallowbridge {
namespace {

std::string num(std::uint64_t v) { return std::to_string(v); }
// Copies the string_view fields (kind, capability, parameter) into a std::string so they can be
// joined with +.
std::string str(std::string_view v) { return std::string(v); }

struct Render {
  std::string operator()(const errors::InvalidIdentifier& e) const {
    // For example, kind "RecordId", value "x", reason "empty" renders as "invalid RecordId 'x':
    // empty".
    return "invalid " + str(e.kind) + " '" + e.value + "': " + e.reason;
  }
  std::string operator()(const errors::InvalidRecordValue& e) const {
    return "invalid canonical record value at '" + e.path + "': " + e.reason;
  }
  std::string operator()(const errors::InvalidCandidateScopeChunk& e) const {
    return "invalid candidate scope chunk ID " + num(e.chunk_id) + ": " + e.reason;
  }
  std::string operator()(const errors::StaleCandidateScope& e) const {
    // For example, expected "a" 3 and actual "b" 5 give "expected corpus 'a' generation 3, got
    // corpus 'b' generation 5", then the rebuild hint.
    return "stale candidate scope: expected corpus '" + e.expected_corpus + "' generation " +
           num(e.expected_generation) + ", got corpus '" + e.actual_corpus + "' generation " +
           num(e.actual_generation) + "; rebuild the scope from the active index";
  }
  std::string operator()(const errors::DimensionMismatch& e) const {
    return "invalid vector dimension: expected " + num(e.expected) + ", got " + num(e.actual) +
           "; use the same embedding model for indexing and queries";
  }
  std::string operator()(const errors::MissingEmbedding& e) const {
    return "missing embedding: " + e.message;
  }
  std::string operator()(const errors::InvalidRangeFilter& e) const {
    return "invalid range filter for metadata field '" + e.field + "'";
  }
  std::string operator()(const errors::UnsupportedEncoding& e) const {
    return "unsupported vector encoding '" + e.encoding + "'";
  }
  std::string operator()(const errors::RetrievalStateUnavailable& e) const {
    return str(e.capability) +
           " retrieval state is unavailable; rebuild or reload the database from its canonical "
           "corpus";
  }
  std::string operator()(const errors::Persistence& e) const {
    // The advice after the message names both loading and saving, whatever e.operation holds.
    return "persistence " + e.operation + " failed for '" + e.path + "': " + e.message +
           ". Check that the index path exists and is readable when loading, or that its parent "
           "directory is writable when saving";
  }
  std::string operator()(const errors::InvalidQueryParameter& e) const {
    return "invalid query parameter '" + str(e.parameter) + "': " + e.message;
  }
  std::string operator()(const errors::InvalidIndexFormat& e) const {
    return "invalid index format: " + e.message;
  }
  std::string operator()(const errors::CorruptIndexFile& e) const {
    return "corrupt index file '" + e.path + "': " + e.message +
           ". Restore the index from a known-good copy, or rebuild and replace the index "
           "directory";
  }
};

}  // namespace

// operator== compares this rendered text together with kind(), so two errors whose fields render
// identically are equal.
std::string TallowbridgeError::message() const { return std::visit(Render{}, data_); }

}  // namespace tallowbridge
