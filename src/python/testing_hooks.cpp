// Private hooks that let the Python tests reach the module's shared machinery
// (error conversion, borrow guards) before any class uses it.
#include <nanobind/nanobind.h>

#include <chrono>
#include <thread>

#include "python/borrow.h"
#include "python/module.h"

namespace nb = nanobind;

namespace tallowbridge::python {
namespace {

TallowbridgeError sample_error(int kind) {
  switch (kind) {
    case 0: return errors::InvalidIdentifier{"RecordId", "", "must contain 1-512 UTF-8 bytes"};
    case 1: return errors::InvalidRecordValue{"x", "non-finite floating-point values are not canonical"};
    case 2: return errors::InvalidCandidateScopeChunk{7, "the ID is unavailable in this generation"};
    case 3: return errors::StaleCandidateScope{"a", 1, "b", 2};
    case 4: return errors::DimensionMismatch{4, 3};
    case 5: return errors::MissingEmbedding{"m"};
    case 6: return errors::InvalidRangeFilter{"year"};
    case 7: return errors::UnsupportedEncoding{"BinaryQuantized"};
    case 8: return errors::RetrievalStateUnavailable{"hybrid"};
    case 9: return errors::Persistence{"write", "/p", "denied"};
    case 10: return errors::InvalidQueryParameter{"alpha", "m"};
    case 11: return errors::InvalidIndexFormat{"m"};
    default: return errors::CorruptIndexFile{"/p", "m"};
  }
}

struct BorrowProbe {
  BorrowFlag flag;
};

void hold_for(double seconds) {
  without_gil([&] { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
}

}  // namespace

void register_testing_hooks(nb::module_& m) {
  m.def("_raise_core_error", [](int kind) {
    if (kind < 0 || kind > 12) raise(PyExc_ValueError, "kind must be 0 to 12");
    py_error(sample_error(kind));
  });
  nb::class_<BorrowProbe>(m, "_BorrowProbe")
      .def(nb::init<>())
      .def("hold_shared", [](BorrowProbe& p, double seconds) {
        SharedBorrow borrow(p.flag);
        hold_for(seconds);
      })
      .def("hold_exclusive", [](BorrowProbe& p, double seconds) {
        ExclusiveBorrow borrow(p.flag);
        hold_for(seconds);
      });
}

}  // namespace tallowbridge::python
