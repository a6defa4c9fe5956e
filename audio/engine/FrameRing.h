#pragma once
// Stereo float frames from one producer (the capture thread, through StreamPutData) to one
// consumer (the device's playback thread). Lock-free, never blocks, allocated at creation.
// The producer drops what does not fit; the consumer skips the oldest frames when the fill
// grows past a bound, so latency and memory stay bounded when data comes faster than it is
// played (another rate, clock drift). Both count what they drop.

#include <atomic>
#include <cstdint>
#include <vector>

namespace kwelvox::engine {

struct WritePlan {
  int write;    // frames that go in
  int dropped;  // frames that do not fit
};
// Pure: how much of `incoming` frames fits into `freeFrames`.
WritePlan planWrite(int freeFrames, int incoming) noexcept;

struct ReadPlan {
  int skip;     // oldest frames discarded to bring the fill back under the bound
  int read;     // frames played
  int silence;  // frames of silence after them (underrun)
};
// Pure: serve `wanted` frames from `available`. When more than `bound` frames would stay queued
// behind them, the oldest are skipped down to half the bound.
// While `waitingFor` > 0 the consumer is refilling after an underrun and plays silence until
// that many frames are queued.
ReadPlan planRead(int available, int wanted, int bound, int waitingFor) noexcept;

class FrameRing {
 public:
  static constexpr int kChannels = 2;

  explicit FrameRing(int capacityFrames);

  int capacity() const noexcept { return capacity_; }
  int available() const noexcept;  // consumer's view
  int free() const noexcept;       // producer's view

  // Producer. Returns frames written; the rest is counted as dropped. What is written is
  // sanitised (dsp::sanitizeSample): a NaN, an infinity or an absurd value is queued as silence.
  int write(const float* frames, int count) noexcept;
  // Consumer.
  void read(float* out, int count) noexcept;
  void skip(int count) noexcept;

  std::uint64_t droppedOnWrite() const noexcept { return droppedOnWrite_.load(std::memory_order_relaxed); }

 private:
  std::vector<float> data_;
  int capacity_;
  std::atomic<std::uint64_t> writeIndex_{0};  // frames ever written
  std::atomic<std::uint64_t> readIndex_{0};   // frames ever consumed
  std::atomic<std::uint64_t> droppedOnWrite_{0};
};

}  // namespace kwelvox::engine
