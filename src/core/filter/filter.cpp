/*
 * Decides whether one chunk's metadata map passes a Filter by visiting the filter's variant with
 * Evaluate, which holds a reference to the map. Leaf filters look up a single field by name and
 * compare its value. And and Or call matches on each child, so nested filters recurse through the
 * same visitor. A Range bound that has no numeric value comes back as an error, and it propagates
 * up through every enclosing And and Or.
 */
#include "core/filter/filter.h"

namespace tallowbridge {

bool metadata_values_equal(const MetadataValue& a, const MetadataValue& b) {
  // Variant equality compares the alternative first, then the payload with
  // its own ==, which for double is the IEEE comparison.
  return a.data() == b.data();
}

// Integer and TimestampMillis are converted to double, so an Integer 3 and a Float 3.0 both give
// 3.0 and compare as equal under a Range. String and Boolean give nullopt.
std::optional<double> metadata_numeric_value(const MetadataValue& value) {
  switch (value.kind()) {
    case MetadataValue::Kind::Integer:
      return static_cast<double>(*value.get_if<std::int64_t>());
    case MetadataValue::Kind::Float:
      return *value.get_if<double>();
    case MetadataValue::Kind::TimestampMillis:
      return static_cast<double>(value.get_if<TimestampMillis>()->millis);
    case MetadataValue::Kind::String:
    case MetadataValue::Kind::Boolean:
      break;
  }
  return std::nullopt;
}

namespace {

const MetadataValue* lookup(const MetadataMap& metadata, const std::string& field) {
  auto it = metadata.find(field);
  return it == metadata.end() ? nullptr : &it->second;
}

struct Evaluate {
  const MetadataMap& metadata;

  Result<bool> operator()(const Filter::Eq& f) const {
    const MetadataValue* v = lookup(metadata, f.field);
    // A missing field never equals, while Ne below matches a missing field, so Ne on a chunk
    // without the field is true.
    return v != nullptr && metadata_values_equal(*v, f.value);
  }
  Result<bool> operator()(const Filter::Ne& f) const {
    const MetadataValue* v = lookup(metadata, f.field);
    return v == nullptr || !metadata_values_equal(*v, f.value);
  }
  Result<bool> operator()(const Filter::In& f) const {
    const MetadataValue* v = lookup(metadata, f.field);
    if (v == nullptr) return false;
    for (const auto& candidate : f.values) {
      if (metadata_values_equal(*v, candidate)) return true;
    }
    return false;
  }
  // A missing or non-numeric field value simply fails. Only a non-numeric bound is an error, and
  // the bounds are checked after the value, so a chunk lacking the field returns false without
  // reporting a bad bound.
  Result<bool> operator()(const Filter::Range& f) const {
    const MetadataValue* v = lookup(metadata, f.field);
    if (v == nullptr) return false;
    const std::optional<double> number = metadata_numeric_value(*v);
    if (!number) return false;
    std::optional<double> lower, upper;
    if (f.gte && !(lower = metadata_numeric_value(*f.gte))) {
      return fail(errors::InvalidRangeFilter{f.field});
    }
    if (f.lte && !(upper = metadata_numeric_value(*f.lte))) {
      return fail(errors::InvalidRangeFilter{f.field});
    }
    // Both bounds are inclusive: with gte 1 and lte 5, a value of 5 passes and 5.5 fails.
    if (lower && *number < *lower) return false;
    if (upper && *upper < *number) return false;
    return true;
  }
  Result<bool> operator()(const Filter::Exists& f) const {
    return lookup(metadata, f.field) != nullptr;
  }
  // Stops at the first false or the first error and returns it. An empty And is true, and an empty
  // Or (below) is false.
  Result<bool> operator()(const Filter::And& f) const {
    for (const auto& element : f.filters) {
      auto r = element.matches(metadata);
      if (!r || !*r) return r;
    }
    return true;
  }
  Result<bool> operator()(const Filter::Or& f) const {
    for (const auto& element : f.filters) {
      auto r = element.matches(metadata);
      if (!r || *r) return r;
    }
    return false;
  }
};

}  // namespace

Result<bool> Filter::matches(const MetadataMap& metadata) const {
  return std::visit(Evaluate{metadata}, *data_);
}

}  // namespace tallowbridge
