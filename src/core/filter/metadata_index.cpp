#include "core/filter/metadata_index.h"

#include <cmath>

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
  return IndexedValue(std::in_place_index<3>, false);
}

namespace {

std::optional<double> finite_number(const MetadataValue& value) {
  auto number = metadata_numeric_value(value);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}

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
  if (value.kind() == MetadataValue::Kind::Float && !std::isfinite(*value.get_if<double>())) {
    return {};
  }
  auto it = field_indexes_.find(field);
  if (it == field_indexes_.end()) return {};
  auto found = it->second.values.find(indexed_value_of(value));
  return found == it->second.values.end() ? OffsetSet{} : found->second;
}

namespace {

struct Candidates {
  const MetadataFilterIndex& index;
  using Out = Result<std::optional<OffsetSet>>;

  Out operator()(const Filter::Eq& f) const { return index.equals_set(f.field, f.value); }
  Out operator()(const Filter::Ne& f) const {
    return OffsetSet::difference_of(index.offsets(), index.equals_set(f.field, f.value));
  }
  Out operator()(const Filter::In& f) const {
    OffsetSet out;
    for (const auto& value : f.values) out.unite_with(index.equals_set(f.field, value));
    return out;
  }
  Out operator()(const Filter::Exists& f) const {
    auto it = index.field_indexes().find(f.field);
    if (it == index.field_indexes().end()) return OffsetSet{};
    return it->second.present;
  }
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
    if (lo && hi && *hi < *lo) return OffsetSet{};
    auto field = index.field_indexes().find(f.field);
    if (field == index.field_indexes().end()) return OffsetSet{};
    const auto& numbers = field->second.numbers;
    auto it = lo ? numbers.lower_bound(*lo) : numbers.begin();
    auto end = hi ? numbers.upper_bound(*hi) : numbers.end();
    OffsetSet out;
    for (; it != end; ++it) out.unite_with(it->second);
    return out;
  }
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
  if (!set) return std::optional<std::vector<std::uint64_t>>{};
  return std::optional<std::vector<std::uint64_t>>((set)->to_vector());
}

std::uint64_t MetadataFilterIndex::estimated_payload_bytes() const {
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
