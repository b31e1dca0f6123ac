/*
 * Converts vector metrics and encodings to and from their persisted names, case-insensitive
 * Python-facing spellings and numbers, and scales float vectors to unit L2 length. Persisted names
 * compare exactly, while Python names compare after ASCII lower-casing the input. Normalisation
 * has three entry points: one vector in place, one vector copied, and many rows at once. Each
 * accumulates squares in element order from -0.0 and then multiplies by one reciprocal, so all
 * three give the same bits for the same row.
 */
#include "core/vector/vector.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <utility>

#if defined(__FAST_MATH__)
#error "normalisation depends on the exact order of binary32 operations; build without -ffast-math"
#endif

namespace tallowbridge {
namespace {

// Several spellings map to DotProduct; each candidate is already lower-case, so input such as
// "Dot_Product" also matches.
constexpr std::array<std::pair<std::string_view, VectorMetric>, 4> kMetricPythonNames{{
    {"dot_product", VectorMetric::DotProduct},
    {"dot-product", VectorMetric::DotProduct},
    {"dotproduct", VectorMetric::DotProduct},
    {"cosine", VectorMetric::Cosine},
}};

constexpr std::array<std::pair<std::string_view, VectorEncoding>, 9> kEncodingPythonNames{{
    {"f32", VectorEncoding::F32},
    {"f16", VectorEncoding::F16},
    {"bf16", VectorEncoding::BF16},
    {"i8", VectorEncoding::I8ScalarQuantized},
    {"i8scalarquantized", VectorEncoding::I8ScalarQuantized},
    {"i8_scalar_quantized", VectorEncoding::I8ScalarQuantized},
    {"binary", VectorEncoding::BinaryQuantized},
    {"binaryquantized", VectorEncoding::BinaryQuantized},
    {"binary_quantized", VectorEncoding::BinaryQuantized},
}};

// An encoding's position here is the number encoding_from_number accepts: 0 gives F32, 4 gives
// BinaryQuantized, and 5 or above gives none.
constexpr std::array<VectorEncoding, 5> kEncodings{
    VectorEncoding::F32, VectorEncoding::F16, VectorEncoding::BF16,
    VectorEncoding::I8ScalarQuantized, VectorEncoding::BinaryQuantized};

// Compares without allocating: `candidate` is already lower-case.
bool equals_ascii_lowercase(std::string_view text, std::string_view candidate) {
  if (text.size() != candidate.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Only ASCII A to Z are folded; any other byte must match exactly.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != candidate[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view persisted_name(VectorMetric metric) {
  switch (metric) {
    case VectorMetric::DotProduct:
      return "DotProduct";
    case VectorMetric::Cosine:
      return "Cosine";
  }
  // Reached only for a value outside the enumerators, which falls back to the first name.
  return "DotProduct";
}

std::string_view persisted_name(VectorEncoding encoding) {
  switch (encoding) {
    case VectorEncoding::F32:
      return "F32";
    case VectorEncoding::F16:
      return "F16";
    case VectorEncoding::BF16:
      return "BF16";
    case VectorEncoding::I8ScalarQuantized:
      return "I8ScalarQuantized";
    case VectorEncoding::BinaryQuantized:
      return "BinaryQuantized";
  }
  return "F32";
}

std::optional<VectorMetric> metric_from_persisted_name(std::string_view name) {
  for (VectorMetric metric : {VectorMetric::DotProduct, VectorMetric::Cosine}) {
    // Case-sensitive: "cosine" is not a persisted name, only "Cosine" is.
    if (persisted_name(metric) == name) return metric;
  }
  return std::nullopt;
}

std::optional<VectorEncoding> encoding_from_persisted_name(std::string_view name) {
  for (VectorEncoding encoding : kEncodings) {
    if (persisted_name(encoding) == name) return encoding;
  }
  return std::nullopt;
}

std::optional<VectorMetric> metric_from_python_name(std::string_view name) {
  for (const auto& [candidate, metric] : kMetricPythonNames) {
    if (equals_ascii_lowercase(name, candidate)) return metric;
  }
  return std::nullopt;
}

std::optional<VectorEncoding> encoding_from_python_name(std::string_view name) {
  for (const auto& [candidate, encoding] : kEncodingPythonNames) {
    if (equals_ascii_lowercase(name, candidate)) return encoding;
  }
  return std::nullopt;
}

std::optional<VectorEncoding> encoding_from_number(std::uint32_t number) {
  if (number < kEncodings.size()) return kEncodings[number];
  return std::nullopt;
}

std::string_view normalization_name(VectorMetric metric) {
  return metric == VectorMetric::Cosine ? "unit_l2" : "none";
}

// The summation order is part of the result: this file must be compiled
// without -ffast-math / -fassociative-math, and without contraction into FMA
// (GCC's default in ISO mode).
void normalize_unit_length_in_place(std::span<float> values) {
  // An empty or all-zero vector keeps a zero sum and is returned unchanged rather than divided by
  // zero.
  float sum = -0.0f;
  for (float v : values) {
    // The square is kept separate so the multiply and the add round on their own and never fuse.
    const float square = v * v;
    sum += square;
  }
  if (sum == 0.0f) return;
  // Worked case: {3, 4} sums to 25, scale is 0.2, and the result is about {0.6, 0.8}.
  const float scale = 1.0f / std::sqrt(sum);
  for (float& v : values) v *= scale;
}

void normalize_unit_length_rows(const float* rows, std::size_t count, std::size_t d, float* out) {
  // Eight rows share one pass over the elements, which gives eight independent sums per step. Each
  // sum still starts at -0.0 and adds in element order, so the results match the in-place version
  // bit for bit.
  constexpr std::size_t kRows = 8;
  std::size_t r = 0;
  for (; r + kRows <= count; r += kRows) {
    const float* const group = rows + r * d;
    float sums[kRows];
    for (float& sum : sums) sum = -0.0f;
    for (std::size_t k = 0; k < d; ++k) {
      for (std::size_t j = 0; j < kRows; ++j) {
        const float v = group[j * d + k];
        const float square = v * v;
        sums[j] += square;
      }
    }
    for (std::size_t j = 0; j < kRows; ++j) {
      const float* const row = group + j * d;
      float* const to = out + (r + j) * d;
      if (sums[j] == 0.0f) {
        // out may be rows itself, so the copy runs only when the two differ.
        if (to != row) std::copy_n(row, d, to);
        continue;
      }
      const float scale = 1.0f / std::sqrt(sums[j]);
      for (std::size_t k = 0; k < d; ++k) to[k] = row[k] * scale;
    }
  }
  // Handles the count % 8 leftover rows: with 19 rows, 16 go through the groups and 3 come here.
  for (; r < count; ++r) {
    float* const to = out + r * d;
    if (to != rows + r * d) std::copy_n(rows + r * d, d, to);
    normalize_unit_length_in_place({to, d});
  }
}

std::vector<float> normalize_unit_length(std::span<const float> values) {
  // The input span stays untouched; only the copy is scaled.
  std::vector<float> copy(values.begin(), values.end());
  normalize_unit_length_in_place(copy);
  return copy;
}

}  // namespace tallowbridge
