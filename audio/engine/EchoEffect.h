#pragma once

#include <atomic>
#include <vector>

#include "audio/engine/Effect.h"
#include "audio/engine/RealtimeSwap.h"

namespace kwelvox::engine {

// An echo from a BASS_BFX_ECHO4 record; with no dry signal and no feedback, a pure delay, which
// the routing uses to hold channels back until slower ones catch up. New parameters build a new
// delay line on the control thread and swap it in whole; a pure delay that follows a pure delay
// takes over the signal the old line holds, so changing the hold while playing leaves no gap.
class EchoEffect final : public Effect {
 public:
  static constexpr double kMaxDelaySeconds = 6.0;

  EchoEffect(std::uint32_t type, int priority, double sampleRate);
  bool prepare(const void* record) override;
  void process(float* frames, int count) noexcept override;
  void reset() noexcept override;
  // The delay when the effect is a pure delay (no dry signal, no feedback); 0 otherwise, as an
  // echo's dry part comes through at once.
  int latency() const noexcept override { return latency_.load(std::memory_order_relaxed); }

 private:
  struct Line {
    std::vector<float> samples;  // delayFrames stereo frames; empty: pass through
    int delayFrames = 0;
    int position = 0;
    float dry = 1.0f, wet = 0.0f, feedback = 0.0f;
    bool cross = false;
    int channel = -1;
    bool pureDelay = false;
    // The line this one replaced, whose signal it takes over on its first pass (real-time side
    // clears it); kept alive by `retired_` until the next change.
    const Line* takeOver = nullptr;
  };
  static void takeOver(Line& line) noexcept;

  double sampleRate_;
  RealtimeSwap<Line> line_;
  std::unique_ptr<Line> retired_;  // control side
  std::atomic<int> latency_{0};
};

}  // namespace kwelvox::engine
