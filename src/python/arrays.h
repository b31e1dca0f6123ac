// Array-shaped arguments of the batch methods: a two-dimensional float32
// matrix read in place through the buffer protocol, and sequences of str.
// All of them run with the interpreter lock held and raise Python exceptions.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace tallowbridge::python {

// A rows x columns float32 matrix. A C-contiguous float32 buffer (a NumPy
// array, a memoryview) is read in place, without a copy, for as long as the
// matrix lives; any other array of numbers (other dtypes, strides, nested
// lists) is converted once by NumPy. The matrix releases the buffer when
// destroyed, which must happen with the interpreter lock held; between the
// two it may be read without the lock.
class F32Matrix {
 public:
  // TypeError "'<name>' must be a 2-dimensional array of numbers" for
  // anything else (str, objects, ragged lists, or any conversion when NumPy
  // is missing); ValueError when the array does not have two dimensions (an
  // empty one-dimensional array counts as zero rows).
  static F32Matrix from(nanobind::handle value, const char* name);

  F32Matrix(F32Matrix&& other) noexcept;
  F32Matrix& operator=(F32Matrix&&) = delete;
  F32Matrix(const F32Matrix&) = delete;
  ~F32Matrix();

  std::size_t rows() const { return rows_; }
  std::size_t columns() const { return columns_; }
  // Every value, row after row.
  std::span<const float> values() const { return {data_, rows_ * columns_}; }
  std::span<const float> row(std::size_t r) const { return {data_ + r * columns_, columns_}; }

 private:
  F32Matrix() = default;

  Py_buffer view_{};
  bool has_view_ = false;
  const float* data_ = nullptr;
  std::size_t rows_ = 0;
  std::size_t columns_ = 0;
};

// The items of a sequence (list, tuple or any other sequence but str and
// bytes) as a new list; TypeError "'<name>' must be a sequence of <what>".
nanobind::list sequence_items(nanobind::handle value, const char* name, const char* what);

}  // namespace tallowbridge::python
