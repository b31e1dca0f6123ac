#include "python/conveniences.h"

namespace tallowbridge::python {

std::string_view python_name(VectorMetric metric) {
  switch (metric) {
    case VectorMetric::Cosine:
      return "cosine";
    case VectorMetric::DotProduct:
      return "dot_product";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an integer.
  return "unknown";
}

std::string_view python_name(VectorEncoding encoding) {
  switch (encoding) {
    case VectorEncoding::F32:
      return "f32";
    case VectorEncoding::F16:
      return "f16";
    case VectorEncoding::BF16:
      return "bf16";
    case VectorEncoding::I8ScalarQuantized:
      return "i8";
    case VectorEncoding::BinaryQuantized:
      return "binary";
  }
  return "unknown";
}

}  // namespace tallowbridge::python
