#pragma once
// How much of a captured fragment to throw away so that the capture side never runs behind.
//
// A record stream that was not read for a while (a stalled callback, a busy machine) does not
// catch up by itself: the server queues what it could not send and delivers all of it late,
// so the delay stays at the length of the stall until someone discards the excess. This gate
// discards the oldest frames as soon as the backlog grows past `bound` and keeps discarding
// until it is back down to `target`: the jump happens once per stall, not on every jittery
// fragment around the bound.
//
// Threads: owned by one capture stream and used only on its callback thread. Pure arithmetic,
// no allocation.

namespace kwelvox::backends {

class CaptureBacklog {
 public:
  // Frames. bound >= target >= 0.
  CaptureBacklog(int bound, int target) noexcept;

  // backlogFrames: what is waiting to be delivered, this fragment included. Returns how many
  // of the fragment's oldest frames to discard (0..fragmentFrames).
  int skip(int backlogFrames, int fragmentFrames) noexcept;

  int bound() const noexcept { return bound_; }
  int target() const noexcept { return target_; }
  bool draining() const noexcept { return draining_; }

 private:
  int bound_;
  int target_;
  bool draining_ = false;
};

}  // namespace kwelvox::backends
