// Binding conventions shared by every class of the module:
//  - each Python object guards its engine object with a non-blocking
//    shared/exclusive borrow; a conflicting call fails at once with
//    RuntimeError instead of waiting;
//  - engine work runs with the interpreter lock released;
//  - engine results are unwrapped at one boundary, errors raised by py_error
//    (core) or py_graph_error (graph);
//  - instances made on the C++ side (by load, build) come from new_instance.
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

#include "core/base/error.h"
#include "graph/model/graph_error.h"
#include "python/exceptions.h"

namespace tallowbridge::python {

// Borrow state of one object: 0 free, n > 0 shared by n callers, -1 exclusive.
class BorrowFlag {
 public:
  bool try_shared() {
    std::int64_t current = state_.load(std::memory_order_relaxed);
    while (current >= 0) {
      if (state_.compare_exchange_weak(current, current + 1, std::memory_order_acquire))
        return true;
    }
    return false;
  }
  void release_shared() { state_.fetch_sub(1, std::memory_order_release); }

  bool try_exclusive() {
    std::int64_t expected = 0;
    return state_.compare_exchange_strong(expected, -1, std::memory_order_acquire);
  }
  void release_exclusive() { state_.store(0, std::memory_order_release); }

 private:
  std::atomic<std::int64_t> state_{0};
};

// Shared access for the guard's lifetime, or RuntimeError "Already mutably borrowed".
class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& flag) : flag_(&flag) {
    if (!flag.try_shared()) raise(PyExc_RuntimeError, "Already mutably borrowed");
  }
  ~SharedBorrow() { flag_->release_shared(); }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  BorrowFlag* flag_;
};

// Exclusive access for the guard's lifetime, or RuntimeError "Already borrowed".
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& flag) : flag_(&flag) {
    if (!flag.try_exclusive()) raise(PyExc_RuntimeError, "Already borrowed");
  }
  ~ExclusiveBorrow() { flag_->release_exclusive(); }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  BorrowFlag* flag_;
};

// Runs `work` with the interpreter lock released and returns its result.
// Arguments must already be converted; results are converted by the caller
// after this returns (with the lock held again).
template <class F>
decltype(auto) without_gil(F&& work) {
  nanobind::gil_scoped_release release;
  return std::forward<F>(work)();
}

// A new, ready Python instance of the bound type T, constructed in place
// after its borrow flag from `args` (for objects the module makes itself,
// such as the results of load and build).
template <class T, class... Args>
nanobind::object new_instance(Args&&... args) {
  nanobind::object instance = nanobind::inst_alloc(nanobind::type<T>());
  new (nanobind::inst_ptr<T>(instance)) T{{}, std::forward<Args>(args)...};
  nanobind::inst_mark_ready(instance);
  return instance;
}

// The value of an engine result, or the error raised as its Python exception.
template <class T>
T unwrap(Result<T>&& result) {
  if (!result) py_error(result.error());
  return std::move(*result);
}
inline void unwrap(Status&& status) {
  if (!status) py_error(status.error());
}
template <class T>
T unwrap(graph::GraphExpected<T>&& result) {
  if (!result) py_graph_error(result.error());
  return std::move(*result);
}
inline void unwrap(graph::GraphStatus&& status) {
  if (!status) py_graph_error(status.error());
}

}  // namespace tallowbridge::python
