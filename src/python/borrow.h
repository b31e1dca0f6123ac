// Binding conventions shared by every class of the module:
//  - each Python object guards its engine object with a shared/exclusive
//    borrow; in the default "raise" mode a conflicting call fails at once
//    with RuntimeError, in "wait" mode it blocks (interpreter lock released)
//    until the conflicting borrows end;
//  - engine work runs with the interpreter lock released;
//  - engine results are unwrapped at one boundary, errors raised by py_error
//    (core) or py_graph_error (graph);
//  - instances made on the C++ side (by load, build) come from new_instance.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "core/base/error.h"
#include "graph/model/graph_error.h"
#include "python/exceptions.h"

namespace tallowbridge::python {

class BorrowFlag;

namespace borrow_detail {

// A per-thread address identifying the calling thread.
inline std::uintptr_t this_thread_tag() {
  static thread_local char tag;
  return reinterpret_cast<std::uintptr_t>(&tag);
}

// The shared borrows the calling thread holds on waiting flags. Borrows
// nest at most a few deep, so a short list is enough; past its capacity the
// thread counts as holding every flag, which only turns a wait into a raise.
struct HeldShared {
  static constexpr int kSlots = 8;
  const BorrowFlag* flags[kSlots] = {};
  int count = 0;

  void push(const BorrowFlag* flag) {
    if (count < kSlots) flags[count] = flag;
    ++count;
  }
  void pop(const BorrowFlag* flag) {
    if (count > kSlots) {
      --count;
      return;
    }
    for (int i = count - 1; i >= 0; --i) {
      if (flags[i] == flag) {
        flags[i] = flags[count - 1];
        --count;
        return;
      }
    }
  }
  bool holds(const BorrowFlag* flag) const {
    if (count > kSlots) return true;
    for (int i = 0; i < count; ++i) {
      if (flags[i] == flag) return true;
    }
    return false;
  }
};

inline HeldShared& held_shared() {
  static thread_local HeldShared held;
  return held;
}

}  // namespace borrow_detail

// Borrow state of one object: 0 free, n > 0 shared by n callers, -1 exclusive.
//
// A waiting flag blocks a conflicting borrow instead of refusing it. Reads
// never wait for reads, except that a waiting writer holds back new readers
// so a stream of reads cannot starve it; a thread already holding a shared
// borrow (of any object) passes a waiting writer, so nested reads cannot
// deadlock on one. A thread never waits for a borrow it holds itself: asking
// for any borrow while holding this flag exclusively, or for the exclusive
// borrow while holding a shared one here, refuses as the raising mode does.
class BorrowFlag {
 public:
  bool waits() const { return waits_.load(std::memory_order_relaxed); }
  // How many callers are blocked waiting for this flag now.
  std::uint32_t sleepers() const { return sleepers_.load(); }
  // Only while the caller holds the exclusive borrow (or before the object is
  // shared), so no borrow taken under the old mode is outstanding.
  void set_waits(bool waits) { waits_.store(waits, std::memory_order_relaxed); }

  bool try_shared() {
    std::int64_t current = state_.load(std::memory_order_relaxed);
    while (current >= 0) {
      if (state_.compare_exchange_weak(current, current + 1, std::memory_order_acquire))
        return true;
    }
    return false;
  }
  void release_shared() {
    if (state_.fetch_sub(1) == 1 && sleepers_.load() != 0) wake();
  }

  bool try_exclusive() {
    std::int64_t expected = 0;
    return state_.compare_exchange_strong(expected, -1, std::memory_order_acquire);
  }
  void release_exclusive() {
    owner_.store(0, std::memory_order_relaxed);
    state_.store(0);
    if (sleepers_.load() != 0) wake();
  }

  // The waiting forms: true once the borrow is held, false when the calling
  // thread holds a borrow the request would have to wait for.
  bool wait_shared() {
    const bool nested = borrow_detail::held_shared().count > 0;
    if (try_shared_behind_writers(nested)) return true;
    if (owner_.load(std::memory_order_relaxed) == borrow_detail::this_thread_tag()) return false;
    sleep_until([&] { return try_shared_behind_writers(nested); }, false);
    return true;
  }
  bool wait_exclusive() {
    if (try_exclusive()) return own();
    if (owner_.load(std::memory_order_relaxed) == borrow_detail::this_thread_tag()) return false;
    if (borrow_detail::held_shared().holds(this)) return false;
    sleep_until([&] { return try_exclusive(); }, true);
    return own();
  }

 private:
  bool own() {
    owner_.store(borrow_detail::this_thread_tag(), std::memory_order_relaxed);
    return true;
  }
  bool try_shared_behind_writers(bool nested) {
    std::int64_t current = state_.load();
    while (current >= 0 && (nested || writers_waiting_.load() == 0)) {
      if (state_.compare_exchange_weak(current, current + 1)) return true;
    }
    return false;
  }
  // Blocks until `acquire()` succeeds, with the interpreter lock released.
  // A sleeper is counted before it tests under the mutex and every release
  // changes the state before it reads the count, so no wake-up is lost.
  template <class Acquire>
  void sleep_until(Acquire acquire, bool writer) {
    sleepers_.fetch_add(1);
    if (writer) writers_waiting_.fetch_add(1);
    {
      PyThreadState* saved = PyGILState_Check() ? PyEval_SaveThread() : nullptr;
      {
        std::unique_lock lock(mutex_);
        while (!acquire()) changed_.wait(lock);
      }
      if (saved != nullptr) PyEval_RestoreThread(saved);
    }
    if (writer) writers_waiting_.fetch_sub(1);
    sleepers_.fetch_sub(1);
  }
  void wake() {
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
  }

  std::atomic<std::int64_t> state_{0};
  std::atomic<bool> waits_{false};
  std::atomic<std::uint32_t> sleepers_{0};
  std::atomic<std::uint32_t> writers_waiting_{0};
  std::atomic<std::uintptr_t> owner_{0};  // thread tag of a waiting-mode exclusive holder
  std::mutex mutex_;
  std::condition_variable changed_;
};

// Shared access for the guard's lifetime, or RuntimeError "Already mutably borrowed".
class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& flag) : flag_(&flag) {
    if (!flag.waits()) {
      if (!flag.try_shared()) raise(PyExc_RuntimeError, "Already mutably borrowed");
      return;
    }
    if (!flag.wait_shared()) raise(PyExc_RuntimeError, "Already mutably borrowed");
    tracked_ = true;
    borrow_detail::held_shared().push(flag_);
  }
  ~SharedBorrow() {
    if (tracked_) borrow_detail::held_shared().pop(flag_);
    flag_->release_shared();
  }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  BorrowFlag* flag_;
  bool tracked_ = false;
};

// Exclusive access for the guard's lifetime, or RuntimeError "Already borrowed".
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& flag) : flag_(&flag) {
    if (!(flag.waits() ? flag.wait_exclusive() : flag.try_exclusive()))
      raise(PyExc_RuntimeError, "Already borrowed");
  }
  ~ExclusiveBorrow() { flag_->release_exclusive(); }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  BorrowFlag* flag_;
};

// The concurrency mode named by a `concurrency=` argument: false for "raise",
// true for "wait"; ValueError otherwise.
inline bool parse_concurrency(const std::string& name) {
  if (name == "raise") return false;
  if (name == "wait") return true;
  raise(PyExc_ValueError, "unsupported concurrency '" + name + "'; expected 'raise' or 'wait'");
}

inline const char* concurrency_name(const BorrowFlag& flag) {
  return flag.waits() ? "wait" : "raise";
}

// Sets the concurrency mode of `flag` once every borrow of it has ended.
inline void set_concurrency(BorrowFlag& flag, const std::string& name) {
  const bool waits = parse_concurrency(name);
  ExclusiveBorrow borrow(flag);
  flag.set_waits(waits);
}

// The read-write `concurrency` property of a class whose objects hold `flag`.
template <class Owner>
struct ConcurrencyProperty : nanobind::def_visitor<ConcurrencyProperty<Owner>> {
  template <class Class>
  void execute(Class& cls) const {
    cls.def_prop_rw(
        "concurrency", [](Owner& self) { return concurrency_name(self.flag); },
        [](Owner& self, const std::string& name) { set_concurrency(self.flag, name); },
        "'raise': a call that conflicts with another thread's raises RuntimeError; 'wait': it "
        "waits until the conflicting calls end. Setting it waits for, or raises on, calls in "
        "flight as the current mode does.");
  }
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

// new_instance of `type` (T's class or a Python subclass of it) whose borrow
// waits when `waits` is set.
template <class T, class... Args>
nanobind::object new_instance_of(nanobind::handle type, bool waits, Args&&... args) {
  nanobind::object instance = nanobind::inst_alloc(type);
  T* object = new (nanobind::inst_ptr<T>(instance)) T{{}, std::forward<Args>(args)...};
  object->flag.set_waits(waits);
  nanobind::inst_mark_ready(instance);
  return instance;
}

template <class T, class... Args>
nanobind::object new_instance_in_mode(bool waits, Args&&... args) {
  return new_instance_of<T>(nanobind::type<T>(), waits, std::forward<Args>(args)...);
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
