#pragma once
// COM for the calling thread, for as long as the object lives. The backend's own threads join
// the multithreaded apartment; a thread that already chose single-threaded (a window's) keeps
// it, and its calls still work, so that is not an error.

#include <windows.h>

namespace kwelvox::backends {

class ComThread {
 public:
  ComThread();
  ~ComThread();
  ComThread(const ComThread&) = delete;
  ComThread& operator=(const ComThread&) = delete;
  bool usable() const { return usable_; }

 private:
  bool initialised_ = false;  // ours to undo
  bool usable_ = false;
};

// Releases a COM interface when it goes out of scope.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() { reset(); }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T** put() {
    reset();
    return &p_;
  }
  void** putVoid() { return reinterpret_cast<void**>(put()); }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

}  // namespace kwelvox::backends
