#pragma once
// An object that a control thread replaces while one real-time thread uses it.
// Contract: one real-time thread borrows and gives back within one callback and never blocks;
// one control thread at a time Replaces (callers serialise it) and may wait up to one
// callback for the real-time side to let go; the old object is freed on the control thread.
// Allocation happens only in Replace.

#include <atomic>
#include <memory>
#include <thread>

namespace kwelvox::engine {

template <class T>
class RealtimeSwap {
 public:
  explicit RealtimeSwap(std::unique_ptr<T> initial) : current_(initial.release()) { slot_.store(current_); }
  ~RealtimeSwap() { delete current_; }
  RealtimeSwap(const RealtimeSwap&) = delete;
  RealtimeSwap& operator=(const RealtimeSwap&) = delete;

  // Real-time side. Never null between a borrow and its giveBack.
  T* borrow() noexcept { return slot_.exchange(nullptr, std::memory_order_acquire); }
  void giveBack(T* object) noexcept { slot_.store(object, std::memory_order_release); }

  // Control side: the object as last published (read-only use; the real-time side may be
  // mutating a borrowed one's state, never its published settings).
  const T& published() const noexcept { return *current_; }

  void replace(std::unique_ptr<T> next) { exchange(std::move(next)); }

  // Like replace, but hands the old object back: the real-time side no longer holds it, yet the
  // new one may still point at it until it has taken what it needs.
  std::unique_ptr<T> exchange(std::unique_ptr<T> next) {
    T* expected = current_;
    while (!slot_.compare_exchange_weak(expected, next.get(), std::memory_order_acq_rel)) {
      expected = current_;  // real-time side holds it (slot is null): wait for its giveBack
      std::this_thread::yield();
    }
    std::unique_ptr<T> old(current_);
    current_ = next.release();
    return old;
  }

 private:
  std::atomic<T*> slot_{nullptr};
  T* current_;  // control side only
};

// Borrows for one scope on the real-time side.
template <class T>
class Borrowed {
 public:
  explicit Borrowed(RealtimeSwap<T>& swap) noexcept : swap_(swap), object_(swap.borrow()) {}
  ~Borrowed() { swap_.giveBack(object_); }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
  T* operator->() const noexcept { return object_; }
  T& operator*() const noexcept { return *object_; }

 private:
  RealtimeSwap<T>& swap_;
  T* object_;
};

}  // namespace kwelvox::engine
