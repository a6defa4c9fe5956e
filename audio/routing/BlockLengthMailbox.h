#pragma once
// Hands the length of the latest captured block to the window's thread.
// One writer (the capture thread), one reader (the window's thread); never blocks, never
// allocates. A newer length replaces one not yet taken: the label shows the latest only.
// Lives in static storage with a trivial destructor, so a post that arrives while the
// window is being destroyed, or after, lands here harmlessly and is never read.

#include <atomic>
#include <cstdint>
#include <optional>

namespace kwelvox {

class BlockLengthMailbox {
 public:
  void post(std::uint32_t length) noexcept { slot_.store(kFresh | length, std::memory_order_release); }

  // The length posted since the last Take, if any.
  std::optional<std::uint32_t> take() noexcept {
    const std::uint64_t v = slot_.exchange(0, std::memory_order_acquire);
    if (!(v & kFresh)) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }

 private:
  static constexpr std::uint64_t kFresh = std::uint64_t{1} << 32;
  std::atomic<std::uint64_t> slot_{0};
  static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
};

// The one mailbox between CaptureProc and the main window.
extern BlockLengthMailbox LatestBlockLength;

}  // namespace kwelvox
