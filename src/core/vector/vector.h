// Vector vocabularies: similarity metrics, storage encodings, and the
// unit-length normalisation applied under the cosine metric.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tallowbridge {

enum class VectorMetric : std::uint8_t {
  DotProduct = 0,
  Cosine = 1,
};

// Declaration order is the numbering used wherever an encoding is stored as a
// number; do not reorder.
enum class VectorEncoding : std::uint8_t {
  F32 = 0,
  F16 = 1,
  BF16 = 2,
  I8ScalarQuantized = 3,
  BinaryQuantized = 4,
};

// Names written to persisted files ("DotProduct", "I8ScalarQuantized", ...).
std::string_view persisted_name(VectorMetric metric);
std::string_view persisted_name(VectorEncoding encoding);

// Exact match against the persisted names; anything else is unknown.
std::optional<VectorMetric> metric_from_persisted_name(std::string_view name);
std::optional<VectorEncoding> encoding_from_persisted_name(std::string_view name);

// Names accepted from Python callers, matched after ASCII lower-casing
// ("dot-product", "I8", "binary_quantized", ...).
std::optional<VectorMetric> metric_from_python_name(std::string_view name);
std::optional<VectorEncoding> encoding_from_python_name(std::string_view name);

// The encoding with the given stored number, if any.
std::optional<VectorEncoding> encoding_from_number(std::uint32_t number);

// How embeddings are normalised under `metric`, as written to the manifest:
// "unit_l2" for Cosine, "none" for DotProduct.
std::string_view normalization_name(VectorMetric metric);

// Scales `values` to unit L2 length in place. The sum of squares is taken in
// binary32, in element order, starting from -0.0; a zero sum leaves the values
// untouched, otherwise each value is multiplied by 1/sqrt(sum) (binary32).
void normalize_unit_length_in_place(std::span<float> values);

// Writes to `out` the `count` rows of `d` values stored one after another at
// `rows`, each normalised exactly as normalize_unit_length_in_place does.
// Several rows' sums are carried side by side, so the in-order additions of
// one row wait on each other but not on other rows'. `out` may be `rows`.
void normalize_unit_length_rows(const float* rows, std::size_t count, std::size_t d, float* out);

// Copying form of normalize_unit_length_in_place.
std::vector<float> normalize_unit_length(std::span<const float> values);

}  // namespace tallowbridge
