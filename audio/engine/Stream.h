#pragma once
// A push stream: stereo float frames pushed by the capture thread, run through the stream's
// effect chain, scaled by its volume and summed into its device's output on the device's
// playback thread.
//
// A stream muted for longer than its volume ramp is dormant: its queue is still drained as if
// played (bounded, counted, current), but its chain does not run, so a muted pitch shifter
// costs nothing. Waking resets the chain and fades its input in over the ramp, so nothing from
// before the mute comes out and the filters start from rest without a click.
//
// The queue's delay is whatever it was when playback settled: a server that asked for a large
// first request, or a burst of capture, can leave tens of milliseconds standing in it for good.
// So the stream watches the queue's low point over half a second, and when even that stays more
// than half a refill above the refill level it jumps ahead to the refill level, cross-faded over one pass
// (counted with the skipped frames).
//
// On a device with a clock of its own the stream refills to the capture's largest recent block
// plus 5 ms, and tells the device how full it is (Queued: the capture block under way counted
// in by the time since it was pushed) and when its queue jumped; the device converts and trims
// the pace (see Device).

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "audio/engine/Backend.h"
#include "audio/engine/Effect.h"
#include "audio/engine/FrameRing.h"
#include "audio/engine/RealtimeSwap.h"

namespace kwelvox::engine {

struct StreamStats {
  std::uint64_t droppedOnPush;  // frames that did not fit when pushed
  std::uint64_t skippedOnPlay;  // oldest frames skipped to keep latency bounded
  std::uint64_t silentFrames;   // frames of silence played for want of data
};

class Stream {
 public:
  static constexpr int kMaxChunk = 1024;  // frames processed per pass on the playback thread

  // rate: the frames pushed; bufferFrames: the playback buffer, which bounds the queue. Before
  // playing, and after an underrun, the stream queues 10 ms (at most half the buffer) first.
  // clock: the time of the capture and playback threads (null: the machine's).
  Stream(int rate, int bufferFrames, int rampFrames, const Clock* clock = nullptr);

  // Capture thread (any one thread at a time): copies, never blocks or allocates. Samples that
  // are not audio (NaN, infinities, absurd values) are queued as silence; frames that do not
  // fit are dropped and counted. Returns the frames queued after the call.
  int put(const float* frames, int count) noexcept;

  // Control thread.
  void play() noexcept { playing_.store(true, std::memory_order_release); }
  // Whether the device plays on a clock of its own; set before it starts.
  void setOwnClock(bool own) noexcept { ownClock_.store(own, std::memory_order_release); }
  void setVolume(float volume) noexcept;
  // Inserts by priority, highest first; equal priorities keep the order they were added in.
  Effect* addEffect(std::unique_ptr<Effect> effect);
  // Control thread, after the chain or a parameter changed: tells each effect the band left by
  // the low-passes before it.
  void updateBands();
  // The chain's delay in frames.
  int latency() const noexcept;
  int rate() const noexcept { return rate_; }
  StreamStats stats() const noexcept;

  // Playback thread: adds `frames` rendered frames into `mix` (interleaved stereo).
  void renderAdd(float* mix, int frames) noexcept;
  // Playback thread, for a device following its own clock: frames queued, with the capture
  // block under way; times the queue jumped (refilled, skipped); whether it is refilling;
  // whether it is dormant, so that what it adds is silence.
  double queued() const noexcept;
  std::uint64_t jumps() const noexcept { return jumps_; }
  bool refilling() const noexcept { return waitingFor_ > 0; }
  bool playing() const noexcept { return playing_.load(std::memory_order_acquire); }
  bool silent() const noexcept { return !playing() || (asleep_ && gain_ == 0.0f && rampLeft_ == 0); }

 private:
  struct Chain {
    std::vector<Effect*> effects;
  };
  // Frames through the chain into `buf`; false, and nothing written, while dormant.
  bool pullSource(float* buf, int frames) noexcept;
  void mixInto(float* mix, const float* buf, int frames) noexcept;
  int level() const noexcept { return level_; }
  // Takes up the volume last set; true while the stream is dormant (muted, ramp finished).
  bool followVolume(bool playsQueued) noexcept;
  // Frames to jump ahead after this pass's read, 0..kMaxChunk; `queuedAfter` the frames that
  // stay queued once the plan is read.
  int takeTrim(const ReadPlan& plan, int queuedAfter) noexcept;

  int rate_;
  const Clock* clock_;
  int bound_;   // frames that may wait behind what is being played
  int refill_;  // frames to queue again before playing after an underrun
  int rampFrames_;
  FrameRing ring_;
  RealtimeSwap<Chain> chain_;
  std::vector<std::unique_ptr<Effect>> owned_;  // control side; effects live as long as the stream
  std::atomic<bool> playing_{false};
  std::atomic<bool> ownClock_{false};
  // Capture side: the last push and the largest block of the last second or so.
  std::atomic<std::int64_t> putNs_{0};
  std::atomic<int> putFrames_{0};
  std::atomic<int> putMax_{0};
  int putWindowMax_ = 0, putPreviousMax_ = 0, putWindowFrames_ = 0;
  std::atomic<float> targetVolume_{1.0f};
  std::atomic<std::uint64_t> skipped_{0}, silent_{0};

  // Playback thread only.
  std::vector<float> scratch_;
  int level_;  // the fill refilled to and trimmed down to
  std::uint64_t jumps_ = 0;
  float gain_ = 1.0f;
  float rampTarget_ = 1.0f;
  float rampDelta_ = 0.0f;
  int rampLeft_ = 0;
  bool sounded_ = false;
  bool asleep_ = false;  // the chain was skipped and holds stale state
  int trimWindow_;       // frames played per look at the queue's low point
  int windowLeft_;
  int lowPoint_ = std::numeric_limits<int>::max();
  int fadeInLeft_ = 0;  // frames of the chain's input fade-in still to go after waking
  int waitingFor_;
};

}  // namespace kwelvox::engine
