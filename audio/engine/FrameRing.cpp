#include "audio/engine/FrameRing.h"

#include <algorithm>
#include <cstring>

#include "audio/dsp/Sanitize.h"

namespace kwelvox::engine {

WritePlan planWrite(int freeFrames, int incoming) noexcept {
  const int write = std::clamp(incoming, 0, std::max(freeFrames, 0));
  return {write, std::max(incoming, 0) - write};
}

ReadPlan planRead(int available, int wanted, int bound, int waitingFor) noexcept {
  ReadPlan plan{0, 0, wanted};
  if (waitingFor > 0 && available < waitingFor) return plan;
  // Past the bound, drop back to half of it in one go: one jump now and then is less audible
  // than a small one on every pass when the producer runs steadily faster.
  if (available - wanted > bound) plan.skip = available - wanted - bound / 2;
  plan.read = std::min(available - plan.skip, wanted);
  plan.silence = wanted - plan.read;
  return plan;
}

FrameRing::FrameRing(int capacityFrames)
    : data_(static_cast<size_t>(capacityFrames) * kChannels), capacity_(capacityFrames) {}

int FrameRing::available() const noexcept {
  return static_cast<int>(writeIndex_.load(std::memory_order_acquire) - readIndex_.load(std::memory_order_relaxed));
}

int FrameRing::free() const noexcept {
  return capacity_ -
         static_cast<int>(writeIndex_.load(std::memory_order_relaxed) - readIndex_.load(std::memory_order_acquire));
}

int FrameRing::write(const float* frames, int count) noexcept {
  const WritePlan plan = planWrite(free(), count);
  if (plan.dropped) droppedOnWrite_.fetch_add(static_cast<std::uint64_t>(plan.dropped), std::memory_order_relaxed);
  if (plan.write == 0) return 0;
  const std::uint64_t w = writeIndex_.load(std::memory_order_relaxed);
  const int start = static_cast<int>(w % static_cast<std::uint64_t>(capacity_));
  const int first = std::min(plan.write, capacity_ - start);
  // Cleaned on the way in, before the frames are published: every stream is fed from here,
  // so nothing downstream (filters, shifters, the mix) ever sees a sample that is not audio.
  dsp::copySanitized(&data_[static_cast<size_t>(start) * kChannels], frames, static_cast<size_t>(kChannels) * first);
  dsp::copySanitized(data_.data(), frames + first * kChannels, static_cast<size_t>(kChannels) * (plan.write - first));
  writeIndex_.store(w + static_cast<std::uint64_t>(plan.write), std::memory_order_release);
  return plan.write;
}

void FrameRing::read(float* out, int count) noexcept {
  const std::uint64_t r = readIndex_.load(std::memory_order_relaxed);
  const int start = static_cast<int>(r % static_cast<std::uint64_t>(capacity_));
  const int first = std::min(count, capacity_ - start);
  std::memcpy(out, &data_[static_cast<size_t>(start) * kChannels], sizeof(float) * kChannels * first);
  std::memcpy(out + first * kChannels, data_.data(), sizeof(float) * kChannels * (count - first));
  readIndex_.store(r + static_cast<std::uint64_t>(count), std::memory_order_release);
}

void FrameRing::skip(int count) noexcept {
  readIndex_.fetch_add(static_cast<std::uint64_t>(count), std::memory_order_release);
}

}  // namespace kwelvox::engine
