// The private submodule _native._testing: hooks that let the Python tests
// reach the module's shared machinery (error conversion, argument
// conversion, borrow guards) directly. The package does not export it.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/storage/checksums.h"
#include "python/borrow.h"
#include "python/convert.h"
#include "python/module.h"

namespace nb = nanobind;

namespace tallowbridge::python {
namespace {

TallowbridgeError sample_error(int kind) {
  switch (kind) {
    case 0:
      return errors::InvalidIdentifier{"RecordId", "", "must contain 1-512 UTF-8 bytes"};
    case 1:
      return errors::InvalidRecordValue{"x", "non-finite floating-point values are not canonical"};
    case 2:
      return errors::InvalidCandidateScopeChunk{7, "the ID is unavailable in this generation"};
    case 3:
      return errors::StaleCandidateScope{"a", 1, "b", 2};
    case 4:
      return errors::DimensionMismatch{4, 3};
    case 5:
      return errors::MissingEmbedding{"m"};
    case 6:
      return errors::InvalidRangeFilter{"year"};
    case 7:
      return errors::UnsupportedEncoding{"BinaryQuantized"};
    case 8:
      return errors::RetrievalStateUnavailable{"hybrid"};
    case 9:
      return errors::Persistence{"write", "/p", "denied"};
    case 10:
      return errors::InvalidQueryParameter{"alpha", "m"};
    case 11:
      return errors::InvalidIndexFormat{"m"};
    default:
      return errors::CorruptIndexFile{"/p", "m"};
  }
}

// Long enough for any loaded machine; only turns a broken hand-off into a
// failed call instead of a hung test run.
constexpr std::chrono::seconds kHangGuard{120};

// Where probe holders wait, without the interpreter lock, until the test
// opens the gate. The test can first wait until a number of holders arrived.
class Gate {
 public:
  // Counts this holder as arrived and waits until the gate is open; false if
  // it never opened.
  bool pass() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    return changed_.wait_for(lock, kHangGuard, [&] { return open_; });
  }
  // Waits until `count` holders arrived; false if they never did.
  bool wait_for_arrivals(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHangGuard, [&] { return arrived_ >= count; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

// An object with nothing but a borrow flag. Its holds take the borrow like
// any engine call and keep it while waiting at a gate, the interpreter lock
// released like engine work; without a gate they return at once.
struct BorrowProbe {
  BorrowFlag flag;
};

bool wait_at(Gate* gate) {
  if (gate == nullptr) return true;
  return without_gil([&] { return gate->pass(); });
}

nb::object describe(const Filter& filter);

nb::list describe_all(const std::vector<Filter>& filters) {
  nb::list out;
  for (const auto& f : filters) out.append(describe(f));
  return out;
}

nb::object value_or_none(const std::optional<MetadataValue>& v) {
  return v ? metadata_value_to_py(*v) : nb::none();
}

// A parsed filter as nested tuples, e.g. ("And", [("Eq", "a", 1), ...]).
nb::object describe(const Filter& filter) {
  return std::visit(
      [](const auto& f) -> nb::object {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, Filter::Eq>) {
          return nb::make_tuple("Eq", f.field, metadata_value_to_py(f.value));
        } else if constexpr (std::is_same_v<T, Filter::Ne>) {
          return nb::make_tuple("Ne", f.field, metadata_value_to_py(f.value));
        } else if constexpr (std::is_same_v<T, Filter::In>) {
          nb::list values;
          for (const auto& v : f.values) values.append(metadata_value_to_py(v));
          return nb::make_tuple("In", f.field, values);
        } else if constexpr (std::is_same_v<T, Filter::Range>) {
          return nb::make_tuple("Range", f.field, value_or_none(f.gte), value_or_none(f.lte));
        } else if constexpr (std::is_same_v<T, Filter::Exists>) {
          return nb::make_tuple("Exists", f.field);
        } else if constexpr (std::is_same_v<T, Filter::And>) {
          return nb::make_tuple("And", describe_all(f.filters));
        } else {
          return nb::make_tuple("Or", describe_all(f.filters));
        }
      },
      filter.data());
}

}  // namespace

void register_testing_hooks(nb::module_& testing) {
  using namespace nb::literals;
  testing.def("_raise_core_error", [](int kind) {
    if (kind < 0 || kind > 12) raise(PyExc_ValueError, "kind must be 0 to 12");
    py_error(sample_error(kind));
  });
  testing.def(
      "_describe_where",
      [](nb::handle where) -> nb::object {
        auto filter = parse_where(where);
        return filter ? describe(*filter) : nb::none();
      },
      nb::arg("where").none());
  testing.def("_roundtrip_metadata",
              [](nb::handle mapping) { return metadata_to_py(parse_metadata(mapping)); });
  testing.def("_parse_embedding", [](nb::handle value) {
    auto v = parse_f32_vector(value, "embedding");
    nb::list out;
    for (float x : v) out.append(x);
    return out;
  });
  // BLAKE3 of bytes as lowercase hex, for tests that rewrite graph manifests.
  testing.def("_blake3_hex", [](nb::bytes data) {
    return blake3_hex(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(data.c_str()), data.size()));
  });
  nb::class_<Gate>(testing, "_Gate")
      .def(nb::init<>())
      .def(
          "wait_for_arrivals",
          [](Gate& gate, int count) {
            return without_gil([&] { return gate.wait_for_arrivals(count); });
          },
          "count"_a)
      .def("open", &Gate::open);
  // `then`, when given, is called while the borrow is held (after the gate).
  nb::class_<BorrowProbe>(testing, "_BorrowProbe")
      .def(nb::init<>())
      .def(ConcurrencyProperty<BorrowProbe>())
      .def_prop_ro("waiting", [](BorrowProbe& probe) { return probe.flag.sleepers(); })
      .def(
          "hold_shared",
          [](BorrowProbe& probe, Gate* gate, nb::handle then) {
            SharedBorrow borrow(probe.flag);
            const bool passed = wait_at(gate);
            if (!then.is_none()) then();
            return passed;
          },
          "gate"_a.none() = nb::none(), "then"_a.none() = nb::none())
      .def(
          "hold_exclusive",
          [](BorrowProbe& probe, Gate* gate, nb::handle then) {
            ExclusiveBorrow borrow(probe.flag);
            const bool passed = wait_at(gate);
            if (!then.is_none()) then();
            return passed;
          },
          "gate"_a.none() = nb::none(), "then"_a.none() = nb::none());
}

}  // namespace tallowbridge::python
