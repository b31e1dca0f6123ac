// Metadata filters through the engine's entry points.
//
// The input is decoded into a bounded Filter tree (depth at most 16, at most
// 256 nodes) over a few field names and a fixed pool of values (strings,
// integers, floats with -0.0, NaN and infinities, booleans, timestamps),
// with an occasional literal integer or float taken from the input. A fixed
// index of 30 chunks (some tombstoned) with deterministic metadata answers
// it through the filter index (candidate_set), vector search, vector search
// in a candidate scope, keyword search and candidate-scope filtering; the
// reference is Filter::matches over every live chunk.
//
// The relations checked:
//   - candidate_set fails exactly when the tree holds a Range with a String
//     or Boolean bound, with InvalidRangeFilter; every entry point that
//     consults the filter index then fails with that error, and matches
//     never fails on a tree without such a Range;
//   - the candidate set holds only indexed (live) offsets and is a superset
//     of the live chunks that match. Non-finite stored floats are left out
//     of the index's value and number tables by design, so the superset is
//     required only of chunks whose metadata is all finite (set
//     TALLOWBRIDGE_FUZZ_STRICT_NONFINITE=1 to require it of every chunk);
//   - where index_narrowing_is_exact says so, every candidate matches;
//   - each search returns exactly the live chunks that are candidates (or
//     all live chunks without a candidate set) and match, once each;
//     candidate-scope filtering returns exactly the live chunks that match.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/filter/metadata_index.h"
#include "core/index/index.h"
#include "fuzz_common.h"

using namespace tallowbridge;
using namespace tallowbridge::fuzz;

namespace {

constexpr std::size_t kMaxDepth = 16;
constexpr std::size_t kMaxNodes = 256;
constexpr std::uint64_t kLimit = 1000;
constexpr double kInf = std::numeric_limits<double>::infinity();

const char* const kFields[] = {"a", "b", "c", "d", "missing"};
constexpr std::size_t kStoredFields = 4;  // "missing" is never stored

const std::vector<MetadataValue>& value_pool() {
  static const std::vector<MetadataValue> pool = {
      MetadataValue::string("x"),
      MetadataValue::string("y"),
      MetadataValue::string(""),
      MetadataValue::integer(0),
      MetadataValue::integer(1),
      MetadataValue::integer(-1),
      MetadataValue::integer(std::numeric_limits<std::int64_t>::max()),
      MetadataValue::integer((std::int64_t{1} << 53) + 1),
      MetadataValue::floating(0.0),
      MetadataValue::floating(-0.0),
      MetadataValue::floating(1.0),
      MetadataValue::floating(0.5),
      MetadataValue::floating(9007199254740992.0),
      MetadataValue::floating(std::numeric_limits<double>::quiet_NaN()),
      MetadataValue::floating(kInf),
      MetadataValue::floating(-kInf),
      MetadataValue::boolean(true),
      MetadataValue::boolean(false),
      MetadataValue::timestamp_millis(0),
      MetadataValue::timestamp_millis(1),
  };
  return pool;
}

std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

MetadataMap chunk_metadata(std::uint64_t chunk) {
  MetadataMap m;
  for (std::size_t f = 0; f < kStoredFields; ++f) {
    const std::uint64_t h = mix(chunk * 8 + f);
    if (h % 4 == 0) continue;
    m.emplace(kFields[f], value_pool()[(h >> 8) % value_pool().size()]);
  }
  return m;
}

// Ten documents of three chunks; two deleted and one replaced, so that the
// chunk table holds tombstones.
const ExactVectorIndex& engine() {
  static const ExactVectorIndex index = [] {
    auto created =
        ExactVectorIndex::try_with_config(2, VectorMetric::DotProduct, VectorEncoding::F32);
    FUZZ_CHECK(created.has_value());
    ExactVectorIndex idx = std::move(*created);
    std::uint64_t serial = 0;
    auto add = [&](int doc) {
      std::vector<ChunkInput> chunks;
      for (int c = 0; c < 3; ++c, ++serial) {
        chunks.push_back(ChunkInput{"lantern chunk " + std::to_string(serial),
                                    {1.0f, static_cast<float>(serial % 7)},
                                    chunk_metadata(serial)});
      }
      auto ids = idx.upsert_document(Document{"doc-" + std::to_string(doc), "content", {}},
                                     std::move(chunks));
      FUZZ_CHECK_MSG(ids.has_value(), describe(ids.error()));
    };
    for (int doc = 0; doc < 10; ++doc) add(doc);
    add(5);
    FUZZ_CHECK(idx.delete_document("doc-3") == 3);
    FUZZ_CHECK(idx.delete_document("doc-7") == 3);
    return idx;
  }();
  return index;
}

class FilterReader {
 public:
  explicit FilterReader(InputCursor& in) : in_(in) {}

  Filter read(std::size_t depth) {
    ++nodes_;
    const bool leaf_only = depth >= kMaxDepth || nodes_ >= kMaxNodes || in_.empty();
    const unsigned op = in_.u8() % (leaf_only ? 5 : 7);
    switch (op) {
      case 0: {
        std::string field = field_name();
        return Filter::Eq{std::move(field), value()};
      }
      case 1: {
        std::string field = field_name();
        return Filter::Ne{std::move(field), value()};
      }
      case 2: {
        std::string field = field_name();
        std::vector<MetadataValue> values;
        for (unsigned n = in_.u8() % 5; n > 0; --n) values.push_back(value());
        return Filter::In{std::move(field), std::move(values)};
      }
      case 3: {
        std::string field = field_name();
        const std::uint8_t bounds = in_.u8();
        std::optional<MetadataValue> gte, lte;
        if (bounds & 1) gte = (bounds & 4) ? value() : numeric_value();
        if (bounds & 2) lte = (bounds & 8) ? value() : numeric_value();
        return Filter::Range{std::move(field), std::move(gte), std::move(lte)};
      }
      case 4:
        return Filter::Exists{field_name()};
      default: {
        std::vector<Filter> children;
        for (unsigned n = in_.u8() % 4; n > 0 && nodes_ < kMaxNodes; --n) {
          children.push_back(read(depth + 1));
        }
        if (op == 5) return Filter::And{std::move(children)};
        return Filter::Or{std::move(children)};
      }
    }
  }

 private:
  std::string field_name() { return kFields[in_.u8() % std::size(kFields)]; }

  MetadataValue value() {
    const std::uint8_t pick = in_.u8();
    if (pick == 0xFF) return MetadataValue::integer(static_cast<std::int64_t>(in_.u64()));
    if (pick == 0xFE) return MetadataValue::floating(std::bit_cast<double>(in_.u64()));
    if (pick == 0xFD) return MetadataValue::timestamp_millis(static_cast<std::int64_t>(in_.u64()));
    return value_pool()[pick % value_pool().size()];
  }
  MetadataValue numeric_value() {
    MetadataValue v = value();
    if (metadata_numeric_value(v)) return v;
    return MetadataValue::integer(static_cast<std::int64_t>(in_.u8()) - 128);
  }

  InputCursor& in_;
  std::size_t nodes_ = 0;
};

bool has_invalid_range(const Filter& filter) {
  if (const auto* r = filter.get_if<Filter::Range>()) {
    return (r->gte && !metadata_numeric_value(*r->gte)) ||
           (r->lte && !metadata_numeric_value(*r->lte));
  }
  const std::vector<Filter>* children = nullptr;
  if (const auto* f = filter.get_if<Filter::And>()) children = &f->filters;
  if (const auto* f = filter.get_if<Filter::Or>()) children = &f->filters;
  if (children == nullptr) return false;
  for (const Filter& child : *children) {
    if (has_invalid_range(child)) return true;
  }
  return false;
}

bool all_finite(const MetadataMap& metadata) {
  for (const auto& [key, value] : metadata) {
    if (const double* f = value.get_if<double>(); f != nullptr && !std::isfinite(*f)) return false;
  }
  return true;
}

template <class Hits>
std::set<std::uint64_t> ids_of(const Hits& hits) {
  std::set<std::uint64_t> out;
  for (const auto& hit : hits) FUZZ_CHECK_MSG(out.insert(hit.chunk_id).second, "repeated hit");
  return out;
}

std::string list(const std::set<std::uint64_t>& ids) {
  std::string out;
  for (std::uint64_t id : ids) out += std::to_string(id) + " ";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool strict_nonfinite = [] {
    const char* v = std::getenv("TALLOWBRIDGE_FUZZ_STRICT_NONFINITE");
    return v != nullptr && v[0] == '1';
  }();
  const ExactVectorIndex& index = engine();
  const CorpusIndex& corpus = index.corpus();
  const ChunkTable& chunks = corpus.chunks();

  InputCursor in(data, size);
  FilterReader reader(in);
  const Filter filter = reader.read(0);
  const bool invalid = has_invalid_range(filter);

  // The reference: matches over every live chunk.
  std::set<std::uint64_t> matching;  // chunk ids
  std::vector<std::uint64_t> live_ids;
  bool match_error = false;
  for (std::uint64_t o = 0; o < chunks.size(); ++o) {
    if (chunks.deleted(o)) continue;
    live_ids.push_back(chunks.chunk_id(o));
    auto r = filter.matches(chunks.metadata(o));
    if (!r) {
      FUZZ_CHECK(r.error().kind() == ErrorKind::InvalidRangeFilter);
      match_error = true;
      continue;
    }
    if (*r) matching.insert(chunks.chunk_id(o));
  }
  std::sort(live_ids.begin(), live_ids.end());

  auto candidates = index.metadata_index().candidate_set(filter);
  FUZZ_CHECK(candidates.has_value() == !invalid);
  FUZZ_CHECK(!match_error || invalid);

  const std::vector<float> query = {1.0f, 0.5f};
  auto scope = corpus.candidate_scope(live_ids);
  FUZZ_CHECK(scope.has_value());
  auto searched = index.search(SearchQuery{query, filter, kLimit});
  auto in_scope = index.search_vector_in_candidates(query, kLimit, &filter, *scope);
  auto keyword = index.keyword_search("lantern", &filter, kLimit);
  auto scoped = corpus.filter_candidate_scope(*scope, &filter);

  if (!candidates) {
    FUZZ_CHECK(candidates.error().kind() == ErrorKind::InvalidRangeFilter);
    FUZZ_CHECK(!searched && searched.error() == candidates.error());
    FUZZ_CHECK(!in_scope && in_scope.error() == candidates.error());
    FUZZ_CHECK(!keyword && keyword.error() == candidates.error());
    FUZZ_CHECK(scoped.has_value() == !match_error);
    if (!scoped) FUZZ_CHECK(scoped.error().kind() == ErrorKind::InvalidRangeFilter);
    return 0;
  }
  FUZZ_CHECK_MSG(searched.has_value(), describe(searched.error()));
  FUZZ_CHECK_MSG(in_scope.has_value(), describe(in_scope.error()));
  FUZZ_CHECK_MSG(keyword.has_value(), describe(keyword.error()));
  FUZZ_CHECK_MSG(scoped.has_value(), describe(scoped.error()));

  // What a search keeps: live candidates (all live chunks without a
  // candidate set) that match.
  std::set<std::uint64_t> expected;
  const std::optional<OffsetSet>& set = *candidates;
  if (set) {
    const bool exact = index_narrowing_is_exact(filter);
    set->for_each([&](std::uint64_t o) {
      FUZZ_CHECK(o < chunks.size() && !chunks.deleted(o));
      FUZZ_CHECK(index.metadata_index().offsets().contains(o));
      const std::uint64_t id = chunks.chunk_id(o);
      if (exact)
        FUZZ_CHECK_MSG(matching.contains(id),
                       "exact candidate does not match: chunk " + std::to_string(id));
      if (matching.contains(id)) expected.insert(id);
    });
    for (std::uint64_t o = 0; o < chunks.size(); ++o) {
      if (chunks.deleted(o) || !matching.contains(chunks.chunk_id(o))) continue;
      if (!strict_nonfinite && !all_finite(chunks.metadata(o))) continue;
      FUZZ_CHECK_MSG(set->contains(o), "matching live chunk " + std::to_string(chunks.chunk_id(o)) +
                                           " is not a candidate");
    }
  } else {
    expected = matching;
  }

  const std::set<std::uint64_t> by_search = ids_of(*searched);
  const std::set<std::uint64_t> by_scope_search = ids_of(*in_scope);
  const std::set<std::uint64_t> by_keyword = ids_of(*keyword);
  FUZZ_CHECK_MSG(by_search == expected,
                 "search: " + list(by_search) + "| expected: " + list(expected));
  FUZZ_CHECK_MSG(by_scope_search == expected,
                 "scoped search: " + list(by_scope_search) + "| expected: " + list(expected));
  FUZZ_CHECK_MSG(by_keyword == expected,
                 "keyword: " + list(by_keyword) + "| expected: " + list(expected));
  std::set<std::uint64_t> by_scope_filter;
  scoped->for_each([&](std::uint64_t id) { by_scope_filter.insert(id); });
  FUZZ_CHECK_MSG(by_scope_filter == matching,
                 "scope filter: " + list(by_scope_filter) + "| matching: " + list(matching));
  if (strict_nonfinite) {
    FUZZ_CHECK_MSG(by_search == matching,
                   "search: " + list(by_search) + "| matching: " + list(matching));
  }
  return 0;
}
