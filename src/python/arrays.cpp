/*
 * Turns Python arguments into forms the batch code reads. F32Matrix::from first asks the object
 * for a C-contiguous float32 buffer and, only if that fails, converts the value once through NumPy
 * and asks the converted array. The matrix points into the view it holds until its destructor
 * releases it, and a move hands that duty over. sequence_items copies any non-text sequence into a
 * new list.
 */
#include "python/arrays.h"

#include <nanobind/stl/string.h>

#include <cstring>
#include <string_view>
#include <utility>

#include "python/exceptions.h"

namespace nb = nanobind;

namespace tallowbridge::python {
namespace {

bool is_f32_format(const Py_buffer& view) {
  if (view.itemsize != 4 || view.format == nullptr) return false;
  const std::string_view format(view.format);
  return format == "f" || format == "<f" || format == "=f";
}

[[noreturn]] void not_numbers(const char* name) {
  raise(PyExc_TypeError, std::string("'") + name + "' must be a 2-dimensional array of numbers");
}

// `value` as a new C-contiguous float32 NumPy array. Floating-point inputs
// are rounded to binary32 directly, integers and booleans through binary64,
// as element-wise conversion of Python numbers would.
nb::object numpy_f32(nb::handle value, const char* name) {
  nb::object np, array;
  try {
    np = nb::module_::import_("numpy");
    array = np.attr("asarray")(value);
  } catch (nb::python_error&) {
    // No NumPy, ragged nested lists, or objects NumPy cannot take.
    not_numbers(name);
  }
  // NumPy kinds b, i, u and f are booleans, signed and unsigned integers, and floats; complex,
  // string and object arrays are refused.
  const std::string kind = nb::cast<std::string>(array.attr("dtype").attr("kind"));
  if (kind.size() != 1 || std::string_view("biuf").find(kind[0]) == std::string_view::npos) {
    not_numbers(name);
  }
  // Integers pass through float64 before the float32 cast, so 16777217 becomes 16777217.0 and then
  // rounds to 16777216.
  if (kind != "f") array = array.attr("astype")(np.attr("float64"));
  return np.attr("ascontiguousarray")(array, nb::arg("dtype") = np.attr("float32"));
}

}  // namespace

F32Matrix F32Matrix::from(nb::handle value, const char* name) {
  PyObject* obj = value.ptr();
  // Text and byte strings are refused before the buffer protocol is tried.
  if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj)) not_numbers(name);
  F32Matrix matrix;
  nb::object converted;
  // Attempt 0 reads the value itself; attempt 1 reads the NumPy copy, whose view holds its own
  // reference to it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (PyObject_CheckBuffer(obj) &&
        PyObject_GetBuffer(obj, &matrix.view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) == 0) {
      if (is_f32_format(matrix.view_)) {
        matrix.has_view_ = true;
        break;
      }
      PyBuffer_Release(&matrix.view_);
    } else {
      // A failed request leaves a Python error set, which is cleared before NumPy is called.
      PyErr_Clear();
    }
    if (attempt == 1) not_numbers(name);
    converted = numpy_f32(value, name);
    obj = converted.ptr();
  }
  const Py_buffer& view = matrix.view_;
  // np.asarray([]) has shape (0,) and is read as zero rows and zero columns with no data pointer.
  if (view.ndim == 1 && view.len == 0) return matrix;  // no rows
  if (view.ndim != 2) {
    raise(PyExc_ValueError, std::string("'") + name + "' must be a 2-dimensional array, got " +
                                std::to_string(view.ndim) + " dimension" +
                                (view.ndim == 1 ? "" : "s"));
  }
  matrix.data_ = static_cast<const float*>(view.buf);
  matrix.rows_ = static_cast<std::size_t>(view.shape[0]);
  matrix.columns_ = static_cast<std::size_t>(view.shape[1]);
  return matrix;
}

// Only the moved-to matrix keeps has_view_, so the buffer is released once.
F32Matrix::F32Matrix(F32Matrix&& other) noexcept
    : view_(other.view_),
      has_view_(std::exchange(other.has_view_, false)),
      data_(other.data_),
      rows_(other.rows_),
      columns_(other.columns_) {}

F32Matrix::~F32Matrix() {
  if (has_view_) PyBuffer_Release(&view_);
}

nb::list sequence_items(nb::handle value, const char* name, const char* what) {
  PyObject* obj = value.ptr();
  const std::string message = std::string("'") + name + "' must be a sequence of " + what;
  if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj) ||
      !PySequence_Check(obj)) {
    raise(PyExc_TypeError, message);
  }
  // A failing copy, such as iteration that raises, is reported as the same TypeError.
  nb::object items = nb::steal(PySequence_List(obj));
  if (!items.is_valid()) {
    PyErr_Clear();
    raise(PyExc_TypeError, message);
  }
  return nb::borrow<nb::list>(items);
}

}  // namespace tallowbridge::python
