#pragma once
// Test support for the backends: a tone to play and a sink that keeps what is captured (the
// measurements are in support/Signals.h).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/engine/Backend.h"
#include "support/Signals.h"

namespace kwelvox::test {

constexpr int kRate = 48000;
constexpr double kToneHz = 1000.0;
constexpr float kToneAmplitude = 0.5f;

// Renders a stereo sine; counts what it rendered. Real-time safe.
class ToneSource final : public engine::RenderSource {
 public:
  void render(float* out, int frames) noexcept override;
  std::uint64_t Rendered() const { return rendered_.load(); }

 private:
  double phase_ = 0.0;
  std::atomic<std::uint64_t> rendered_{0};
};

// Keeps up to `capacity` frames and the size of every block, in memory allocated up front.
// Optionally sleeps once inside Captured (a stalled consumer), or refuses after the first block.
class KeepingSink final : public engine::CaptureSink {
 public:
  explicit KeepingSink(std::size_t capacityFrames, std::size_t maxBlocks = 100000);
  bool captured(const float* data, int frames) noexcept override;

  // Stall once for `duration` when `afterFrames` frames have arrived.
  void StallOnce(std::uint64_t afterFrames, std::chrono::milliseconds duration);
  void RefuseAfterFirstBlock() { refuse_ = true; }

  std::uint64_t Frames() const { return frames_.load(); }
  std::size_t Blocks() const { return blocks_.load(); }
  bool Stalled() const { return stalled_.load(); }
  // Only once capture has stopped.
  const std::vector<float>& Samples() const { return samples_; }
  std::vector<int> BlockSizes() const;

 private:
  std::vector<float> samples_;
  std::vector<int> blockSizes_;
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<std::size_t> blocks_{0};
  std::uint64_t stallAfter_ = UINT64_MAX;
  std::chrono::milliseconds stallFor_{0};
  std::atomic<bool> stalled_{false};
  bool refuse_ = false;
};

// Writes `seconds` of the test tone as raw float32le stereo for pacat.
void WriteToneFile(const std::string& path, double seconds);

}  // namespace kwelvox::test
