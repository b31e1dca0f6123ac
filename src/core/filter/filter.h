// Metadata filters: the predicate a search applies to every candidate chunk.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/base/error.h"
#include "core/records/metadata.h"

namespace tallowbridge {

class Filter {
 public:
  struct Eq {
    std::string field;
    MetadataValue value;
  };
  struct Ne {
    std::string field;
    MetadataValue value;
  };
  struct In {
    std::string field;
    std::vector<MetadataValue> values;
  };
  struct Range {
    std::string field;
    std::optional<MetadataValue> gte;
    std::optional<MetadataValue> lte;
  };
  struct Exists {
    std::string field;
  };
  struct And {
    std::vector<Filter> filters;
  };
  struct Or {
    std::vector<Filter> filters;
  };
  using Data = std::variant<Eq, Ne, In, Range, Exists, And, Or>;

  template <class T>
    requires std::is_constructible_v<Data, T&&>
  Filter(T&& data) : data_(std::make_shared<const Data>(std::forward<T>(data))) {}  // NOLINT

  const Data& data() const { return *data_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(data_.get());
  }

  // Whether a chunk with this metadata passes; a Range with a String or
  // Boolean bound is an InvalidRangeFilter error.
  Result<bool> matches(const MetadataMap& metadata) const;

 private:
  // Filters are immutable once built; sharing makes copies cheap.
  std::shared_ptr<const Data> data_;
};

// Equality used by filters: same variant and equal payload (floats by IEEE
// comparison, so 0.0 == -0.0 and NaN equals nothing).
bool metadata_values_equal(const MetadataValue& a, const MetadataValue& b);

// The numeric value of Integer, Float and TimestampMillis as binary64.
std::optional<double> metadata_numeric_value(const MetadataValue& value);

}  // namespace tallowbridge
