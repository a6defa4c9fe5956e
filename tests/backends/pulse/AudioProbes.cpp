/*
 * Supplies the sound the backend tests play and keeps what they capture. The audio callbacks
 * allocate nothing: the sink reserves its memory first and then only fills it. Atomic counters can
 * be polled while audio runs, but the stall settings are plain fields, to be set before capture
 * starts.
 */
#include "AudioProbes.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <thread>

namespace kwelvox::test {

void ToneSource::render(float* out, int frames) noexcept {
  // 2 pi * 1000 / 48000 is about 0.131 radians, or 48 frames per cycle.
  const double step = 2.0 * std::numbers::pi * kToneHz / kRate;
  for (int i = 0; i < frames; ++i) {
    const float v = kToneAmplitude * static_cast<float>(std::sin(phase_));
    out[2 * i] = v;
    out[2 * i + 1] = v;
    // The phase carries over between blocks, so the tone has no jumps; wrapping it keeps it small
    // and precise.
    phase_ = std::fmod(phase_ + step, 2.0 * std::numbers::pi);
  }
  rendered_.fetch_add(static_cast<std::uint64_t>(frames));
}

KeepingSink::KeepingSink(std::size_t capacityFrames, std::size_t maxBlocks) {
  samples_.reserve(2 * capacityFrames);
  blockSizes_.reserve(maxBlocks);
}

void KeepingSink::StallOnce(std::uint64_t afterFrames, std::chrono::milliseconds duration) {
  stallAfter_ = afterFrames;
  stallFor_ = duration;
}

bool KeepingSink::captured(const float* data, int frames) noexcept {
  const std::size_t room = (samples_.capacity() - samples_.size()) / 2;
  // Frames beyond the reserved room are dropped but still counted in frames_.
  const std::size_t keep = std::min(room, static_cast<std::size_t>(frames));
  samples_.insert(samples_.end(), data, data + 2 * keep);  // within capacity: no allocation
  if (blockSizes_.size() < blockSizes_.capacity()) blockSizes_.push_back(frames);
  blocks_.fetch_add(1);
  const std::uint64_t total =
      frames_.fetch_add(static_cast<std::uint64_t>(frames)) + static_cast<std::uint64_t>(frames);
  if (!stalled_.load() && total >= stallAfter_) {
    std::this_thread::sleep_for(stallFor_);  // deliberately breaking the real-time rule
    // Set after the sleep, so Stalled() means that the stall is over.
    stalled_.store(true);
  }
  return !refuse_;
}

std::vector<int> KeepingSink::BlockSizes() const {
  // Blocks() keeps counting once blockSizes_ is full, hence the smaller of the two.
  return std::vector<int>(blockSizes_.begin(),
                          blockSizes_.begin() + static_cast<std::ptrdiff_t>(std::min(blockSizes_.size(), Blocks())));
}

void WriteToneFile(const std::string& path, double seconds) {
  ToneSource tone;
  std::vector<float> samples(2 * static_cast<std::size_t>(seconds * kRate));
  tone.render(samples.data(), static_cast<int>(samples.size() / 2));
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(samples.data()),
            static_cast<std::streamsize>(samples.size() * sizeof(float)));
}

}  // namespace kwelvox::test
