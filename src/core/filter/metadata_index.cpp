/*
 * Keeps, for each metadata field, the chunk offsets that have the field, the offsets for each
 * exact value, and the offsets for each finite numeric value; offsets_ holds every indexed chunk.
 * insert and remove keep these maps up to date one chunk at a time, while assign rebuilds
 * everything by grouping each field's values with a hash table and building every set from
 * ascending offsets. candidate_set turns a Filter into a superset of the matching offsets, using
 * the same equality and bound rules as Filter::matches. It returns nullopt when the index cannot
 * narrow the filter, and the caller must then test every chunk.
 */
#include "core/filter/metadata_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <numeric>

#include "core/base/hashing.h"
#include "core/records/types.h"

namespace tallowbridge {

IndexedValue indexed_value_of(const MetadataValue& value) {
  switch (value.kind()) {
    case MetadataValue::Kind::String:
      return IndexedValue(std::in_place_index<0>, *value.get_if<std::string>());
    case MetadataValue::Kind::Integer:
      return IndexedValue(std::in_place_index<1>, *value.get_if<std::int64_t>());
    case MetadataValue::Kind::Float:
      return IndexedValue(std::in_place_index<2>, TotalOrderDouble(*value.get_if<double>()));
    case MetadataValue::Kind::Boolean:
      return IndexedValue(std::in_place_index<3>, *value.get_if<bool>());
    case MetadataValue::Kind::TimestampMillis:
      return IndexedValue(std::in_place_index<4>, *value.get_if<TimestampMillis>());
  }
  // This line runs only for a kind outside the switch; every listed kind returns above.
  return IndexedValue(std::in_place_index<3>, false);
}

namespace {

// NaN and the infinities are kept out of the numbers map, so Range lookups see only finite values.
std::optional<double> finite_number(const MetadataValue& value) {
  auto number = metadata_numeric_value(value);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}

// A set that becomes empty is removed from the map, so both per-field maps hold only non-empty
// sets.
template <class Map, class Key>
void erase_from(Map& map, const Key& key, std::uint64_t offset) {
  auto it = map.find(key);
  if (it == map.end()) return;
  it->second.erase(offset);
  if (it->second.empty()) map.erase(it);
}

// The offset set of `key`, made when missing. Keys that arrive in
// ascending order (or repeat the greatest key) are found at the end
// without a search.
template <class Map, class Key>
OffsetSet& set_for(Map& map, Key&& key) {
  // Inserting keys 1, 2, 3 in that order places each one through emplace_hint at the end.
  // Repeating 3 returns the last set. A key of 2 arriving after 3 falls through to the ordinary
  // map[] search.
  if (!map.empty()) {
    auto last = std::prev(map.end());
    if (map.key_comp()(last->first, key)) {
      return map.emplace_hint(map.end(), std::forward<Key>(key), OffsetSet{})->second;
    }
    if (!map.key_comp()(key, last->first)) return last->second;
  }
  return map[std::forward<Key>(key)];
}

}  // namespace

void MetadataFilterIndex::insert(std::uint64_t offset, const MetadataMap& metadata) {
  offsets_.insert(offset);
  for (const auto& [field, value] : metadata) {
    auto it = field_indexes_.find(field);
    if (it == field_indexes_.end()) it = field_indexes_.emplace(field, FieldIndex{}).first;
    FieldIndex& index = it->second;
    index.present.insert(offset);
    set_for(index.values, indexed_value_of(value)).insert(offset);
    if (auto number = finite_number(value))
      set_for(index.numbers, TotalOrderDouble(*number)).insert(offset);
  }
}

namespace {

constexpr std::uint32_t kNoGroup = UINT32_MAX;

// Numbers entries 0..n-1 by equal keys: group_of[i] is entry i's group,
// groups numbered in order of first appearance, first[g] the first entry of
// group g. `hash(i)` and `same(i, j)` describe the keys.
template <class Hash, class Same>
void group_entries(std::size_t n, Hash&& hash, Same&& same, std::vector<std::uint32_t>& group_of,
                   std::vector<std::uint32_t>& first) {
  // Uses open addressing with linear probing. The capacity is a power of two of at least 2n and no
  // less than 16, so the table is at most half full and every probe ends. For example, n = 10
  // gives capacity 32 and mask 31.
  group_of.resize(n);
  first.clear();
  std::size_t capacity = 16;
  while (capacity < 2 * n) capacity *= 2;
  std::vector<std::uint32_t> slots(capacity, kNoGroup);
  const std::size_t mask = capacity - 1;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t slot = static_cast<std::size_t>(hash(i)) & mask;
    for (;;) {
      const std::uint32_t g = slots[slot];
      if (g == kNoGroup) {
        slots[slot] = static_cast<std::uint32_t>(first.size());
        group_of[i] = static_cast<std::uint32_t>(first.size());
        first.push_back(static_cast<std::uint32_t>(i));
        break;
      }
      // Slots store group ids rather than entries, so a probe compares entry i against the first
      // entry of the group found in that slot.
      if (same(first[g], i)) {
        group_of[i] = g;
        break;
      }
      slot = (slot + 1) & mask;
    }
  }
}

// Fills `map` (empty) with one set per group, in the order of `less(i, j)`
// on the groups' first entries; `key(i)` is the map key of entry i. The
// offsets of the entries ascend, so each group's do.
template <class Map, class Key, class Less>
void fill_from_groups(Map& map, std::span<const std::uint64_t> offsets,
                      const std::vector<std::uint32_t>& group_of,
                      const std::vector<std::uint32_t>& first, Key&& key, Less&& less) {
  // Performs a counting sort of the offsets by group. starts holds the prefix sums of the group
  // sizes: groups of sizes 2 and 1 give starts 0, 2, 3.
  const std::size_t groups = first.size();
  std::vector<std::size_t> starts(groups + 1, 0);
  for (const std::uint32_t g : group_of) ++starts[g + 1];
  std::partial_sum(starts.begin(), starts.end(), starts.begin());
  std::vector<std::uint64_t> grouped(offsets.size());
  {
    std::vector<std::size_t> cursor(starts.begin(), starts.end() - 1);
    // Placement goes in entry order, so each group's slice of grouped stays ascending, as
    // from_ascending requires.
    for (std::size_t i = 0; i < offsets.size(); ++i) grouped[cursor[group_of[i]]++] = offsets[i];
  }
  std::vector<std::uint32_t> order(groups);
  std::iota(order.begin(), order.end(), 0);
  auto by_key = [&](std::uint32_t a, std::uint32_t b) { return less(first[a], first[b]); };
  // Groups often first appear already in key order, so the sort runs only when needed.
  if (!std::is_sorted(order.begin(), order.end(), by_key)) {
    std::sort(order.begin(), order.end(), by_key);
  }
  for (const std::uint32_t g : order) {
    // Hinting at end is correct only because the map starts empty and the groups are visited in
    // ascending key order.
    map.emplace_hint(map.end(), key(first[g]),
                     OffsetSet::from_ascending(std::span<const std::uint64_t>(
                         grouped.data() + starts[g], starts[g + 1] - starts[g])));
  }
}

// The order of IndexedValue, without building one: kinds first, then the
// payload, floats by their total order.
bool value_less(const MetadataValue& a, const MetadataValue& b) {
  // fill_from_groups inserts values at the map's end in this order, so the order must agree with
  // the map's ordering of IndexedValue.
  if (a.kind() != b.kind()) return a.kind() < b.kind();
  switch (a.kind()) {
    case MetadataValue::Kind::String:
      return *a.get_if<std::string>() < *b.get_if<std::string>();
    case MetadataValue::Kind::Integer:
      return *a.get_if<std::int64_t>() < *b.get_if<std::int64_t>();
    case MetadataValue::Kind::Float:
      return TotalOrderDouble(*a.get_if<double>()) < TotalOrderDouble(*b.get_if<double>());
    case MetadataValue::Kind::Boolean:
      return *a.get_if<bool>() < *b.get_if<bool>();
    case MetadataValue::Kind::TimestampMillis:
      return a.get_if<TimestampMillis>()->millis < b.get_if<TimestampMillis>()->millis;
  }
  return false;
}

// Equivalence under value_less: Float 0.0 and -0.0 fall into one group, because TotalOrderDouble
// stores -0.0 as 0.0, which matches indexed_value_of.
bool value_same(const MetadataValue& a, const MetadataValue& b) {
  return !value_less(a, b) && !value_less(b, a);
}

// Entries that value_same joins must hash alike, so a Float is hashed by its total-order key,
// which is also the same for 0.0 and -0.0. The kind is mixed in as well, so Integer 1 and
// TimestampMillis 1 usually land in different slots.
std::uint64_t value_hash(const MetadataValue& value) {
  std::uint64_t payload = 0;
  switch (value.kind()) {
    case MetadataValue::Kind::String:
      payload = std::hash<std::string_view>{}(*value.get_if<std::string>());
      break;
    case MetadataValue::Kind::Integer:
      payload = static_cast<std::uint64_t>(*value.get_if<std::int64_t>());
      break;
    case MetadataValue::Kind::Float:
      payload = static_cast<std::uint64_t>(TotalOrderDouble(*value.get_if<double>()).key());
      break;
    case MetadataValue::Kind::Boolean:
      payload = *value.get_if<bool>() ? 1 : 0;
      break;
    case MetadataValue::Kind::TimestampMillis:
      payload = static_cast<std::uint64_t>(value.get_if<TimestampMillis>()->millis);
      break;
  }
  return mix64(hash_combine(static_cast<std::uint64_t>(value.kind()), payload));
}

// One field's entries: the value and offset of every chunk that has it.
struct FieldEntries {
  std::string_view name;
  std::vector<const MetadataValue*> values;
  std::vector<std::uint64_t> offsets;
};

// The offsets in entries ascend because assign visits the chunks in ascending offset order, so
// present and every value set can be built directly.
FieldIndex build_field(const FieldEntries& entries) {
  FieldIndex index;
  index.present = OffsetSet::from_ascending(entries.offsets);
  std::vector<std::uint32_t> group_of, first;
  const auto& values = entries.values;
  group_entries(
      values.size(), [&](std::size_t i) { return value_hash(*values[i]); },
      [&](std::size_t a, std::size_t b) { return value_same(*values[a], *values[b]); }, group_of,
      first);
  fill_from_groups(
      index.values, entries.offsets, group_of, first,
      [&](std::size_t i) { return indexed_value_of(*values[i]); },
      [&](std::size_t a, std::size_t b) { return value_less(*values[a], *values[b]); });

  // Finite numbers, by their total-order keys.
  std::vector<std::int64_t> keys;
  std::vector<std::uint64_t> offsets;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (auto number = finite_number(*values[i])) {
      keys.push_back(TotalOrderDouble(*number).key());
      offsets.push_back(entries.offsets[i]);
    }
  }
  // A field with no finite numbers keeps an empty numbers map.
  if (keys.empty()) return index;
  // The key of a finite number gives the number back.
  auto number_of = [&](std::size_t i) {
    const std::int64_t k = keys[i];
    // Undoes key(): XOR with the same mask restores the bits of a negative key, and a non-negative
    // key is already the bit pattern.
    const std::int64_t bits = k < 0 ? k ^ std::int64_t{0x7FFFFFFFFFFFFFFF} : k;
    return TotalOrderDouble(std::bit_cast<double>(bits));
  };
  // Numbers are grouped by key, so an Integer 2 and a Float 2.0 share one numbers set.
  group_entries(
      keys.size(), [&](std::size_t i) { return mix64(static_cast<std::uint64_t>(keys[i])); },
      [&](std::size_t a, std::size_t b) { return keys[a] == keys[b]; }, group_of, first);
  fill_from_groups(index.numbers, offsets, group_of, first, number_of,
                   [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  return index;
}

}  // namespace

void MetadataFilterIndex::assign(
    std::span<const std::pair<std::uint64_t, const MetadataMap*>> chunks) {
  clear();
  std::vector<std::uint64_t> all;
  all.reserve(chunks.size());
  // Fields by name. Maps are ordered by name and mostly share their names,
  // so the next field is usually the one after the last.
  std::vector<FieldEntries> fields;
  for (const auto& [offset, metadata] : chunks) {
    all.push_back(offset);
    std::size_t cursor = 0;
    for (const auto& [name, value] : *metadata) {
      // Fields are visited with a cursor. For two chunks that both have fields {a, b}, the second
      // chunk finds a at cursor 0 and b at 1 without searching.
      if (cursor >= fields.size() || fields[cursor].name != name) {
        auto it = std::lower_bound(
            fields.begin(), fields.end(), std::string_view(name),
            [](const FieldEntries& f, std::string_view n) { return f.name < n; });
        if (it == fields.end() || it->name != name) {
          // Inserting at lower_bound keeps fields sorted by name, which later lets field_indexes_
          // be filled with a hint at its end.
          it = fields.insert(it, FieldEntries{name, {}, {}});
        }
        cursor = static_cast<std::size_t>(it - fields.begin());
      }
      // Only pointers into the caller's maps are stored, so those maps must outlive this call.
      fields[cursor].values.push_back(&value);
      fields[cursor].offsets.push_back(offset);
      ++cursor;
    }
  }
  // Relies on the chunks' offsets being strictly ascending, as the header requires.
  offsets_ = OffsetSet::from_ascending(all);
  // Releasing each buffer as soon as it is used up lowers the peak memory of the rebuild.
  all = {};
  for (FieldEntries& entries : fields) {
    field_indexes_.emplace_hint(field_indexes_.end(), std::string(entries.name),
                                build_field(entries));
    entries = FieldEntries{};
  }
}

// Derives the same keys as insert, so it reaches the same sets. Fields the index has never seen
// are skipped.
void MetadataFilterIndex::remove(std::uint64_t offset, const MetadataMap& metadata) {
  offsets_.erase(offset);
  for (const auto& [field, value] : metadata) {
    auto it = field_indexes_.find(field);
    if (it == field_indexes_.end()) continue;
    FieldIndex& index = it->second;
    index.present.erase(offset);
    erase_from(index.values, indexed_value_of(value), offset);
    if (auto number = finite_number(value))
      erase_from(index.numbers, TotalOrderDouble(*number), offset);
  }
}

void MetadataFilterIndex::clear() {
  offsets_.clear();
  field_indexes_.clear();
}

OffsetSet MetadataFilterIndex::equals_set(std::string_view field,
                                          const MetadataValue& value) const {
  // A NaN or infinite Float yields the empty set.
  if (value.kind() == MetadataValue::Kind::Float && !std::isfinite(*value.get_if<double>())) {
    return {};
  }
  auto it = field_indexes_.find(field);
  if (it == field_indexes_.end()) return {};
  // Keys carry the kind, so Integer 1 and Float 1.0 are different entries, which agrees with
  // metadata_values_equal.
  auto found = it->second.values.find(indexed_value_of(value));
  return found == it->second.values.end() ? OffsetSet{} : found->second;
}

namespace {

struct Candidates {
  const MetadataFilterIndex& index;
  using Out = Result<std::optional<OffsetSet>>;

  Out operator()(const Filter::Eq& f) const { return index.equals_set(f.field, f.value); }
  // Takes the complement within all indexed offsets, so chunks lacking the field are included, as
  // Evaluate's Ne includes them.
  Out operator()(const Filter::Ne& f) const {
    return OffsetSet::difference_of(index.offsets(), index.equals_set(f.field, f.value));
  }
  Out operator()(const Filter::In& f) const {
    OffsetSet out;
    // Unites each value's set; an empty value list gives an empty set.
    for (const auto& value : f.values) out.unite_with(index.equals_set(f.field, value));
    return out;
  }
  Out operator()(const Filter::Exists& f) const {
    auto it = index.field_indexes().find(f.field);
    if (it == index.field_indexes().end()) return OffsetSet{};
    return it->second.present;
  }
  // Bound errors mirror Evaluate. A non-finite bound returns nullopt because the numbers map holds
  // only finite values.
  Out operator()(const Filter::Range& f) const {
    std::optional<double> lower, upper;
    if (f.gte && !(lower = metadata_numeric_value(*f.gte))) {
      return fail(errors::InvalidRangeFilter{f.field});
    }
    if (f.lte && !(upper = metadata_numeric_value(*f.lte))) {
      return fail(errors::InvalidRangeFilter{f.field});
    }
    if ((lower && !std::isfinite(*lower)) || (upper && !std::isfinite(*upper))) {
      return std::optional<OffsetSet>{};
    }
    std::optional<TotalOrderDouble> lo, hi;
    if (lower) lo.emplace(*lower);
    if (upper) hi.emplace(*upper);
    // Crossed bounds, for example gte 5 and lte 2, match nothing.
    if (lo && hi && *hi < *lo) return OffsetSet{};
    auto field = index.field_indexes().find(f.field);
    if (field == index.field_indexes().end()) return OffsetSet{};
    const auto& numbers = field->second.numbers;
    // lower_bound and upper_bound make both ends inclusive: gte 2 and lte 5 over keys 1, 2, 5, 7
    // visit the sets of 2 and 5.
    auto it = lo ? numbers.lower_bound(*lo) : numbers.begin();
    auto end = hi ? numbers.upper_bound(*hi) : numbers.end();
    OffsetSet out;
    for (; it != end; ++it) out.unite_with(it->second);
    return out;
  }
  // Intersects the children that have a set and skips nullopt children. If every child is nullopt,
  // the result is nullopt. An error returns at once.
  Out operator()(const Filter::And& f) const {
    std::optional<OffsetSet> out;
    for (const auto& element : f.filters) {
      auto r = index.candidate_set(element);
      if (!r) return r;
      if (!*r) continue;
      out = out ? OffsetSet::intersection_of(*out, **r) : std::move(**r);
    }
    return out;
  }
  // One nullopt child makes the whole Or nullopt, because its matches could be anywhere.
  Out operator()(const Filter::Or& f) const {
    OffsetSet out;
    bool unbounded = false;
    for (const auto& element : f.filters) {
      auto r = index.candidate_set(element);
      if (!r) return r;
      if (!*r) {
        unbounded = true;  // keep evaluating: a later element may still fail
        continue;
      }
      out.unite_with(**r);
    }
    if (unbounded) return std::optional<OffsetSet>{};
    return out;
  }
};

}  // namespace

Result<std::optional<OffsetSet>> MetadataFilterIndex::candidate_set(const Filter& filter) const {
  return std::visit(Candidates{*this}, filter.data());
}

Result<std::optional<std::vector<std::uint64_t>>> MetadataFilterIndex::candidate_offsets(
    const Filter& filter) const {
  TB_ASSIGN_OR_RETURN(auto set, candidate_set(filter));
  // Passes a nullopt candidate set through unchanged, meaning every chunk must be scanned.
  if (!set) return std::optional<std::vector<std::uint64_t>>{};
  return std::optional<std::vector<std::uint64_t>>((set)->to_vector());
}

std::uint64_t MetadataFilterIndex::estimated_payload_bytes() const {
  // Counts 8 bytes per offset and per numbers key, the string length for string keys, and 1 for
  // Boolean keys; every sum saturates instead of wrapping.
  std::uint64_t total = 8 * offsets_.size();
  for (const auto& [name, index] : field_indexes_) {
    total = saturating_add(total, name.size());
    total = saturating_add(total, 8 * index.present.size());
    for (const auto& [key, set] : index.values) {
      std::uint64_t key_bytes = 8;
      if (const auto* s = std::get_if<std::string>(&key))
        key_bytes = s->size();
      else if (std::holds_alternative<bool>(key))
        key_bytes = 1;
      total = saturating_add(total, saturating_add(8 * set.size(), key_bytes));
    }
    for (const auto& [key, set] : index.numbers) {
      total = saturating_add(total, saturating_add(8 * set.size(), 8));
    }
  }
  return total;
}

}  // namespace tallowbridge
