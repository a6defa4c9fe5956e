/*
 * Renders the source in blocks of about 10 ms on its own thread and drops the samples; destruction
 * stops and joins that thread, so the source must outlive the port.
 */
#include "audio/engine/NoSoundPort.h"

#include <chrono>

namespace kwelvox::engine {

namespace {
constexpr int kBlockMs = 10;
}

NoSoundPort::NoSoundPort(RenderSource& source, int rate)
    : source_(source),
      rate_(rate),
      blockFrames_(std::max(rate * kBlockMs / 1000, 1)),
      buffer_(static_cast<size_t>(blockFrames_) * 2) {}

NoSoundPort::~NoSoundPort() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

bool NoSoundPort::start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  return true;
}

void NoSoundPort::run() {
  using Clock = std::chrono::steady_clock;
  // Taken from the whole frames in a block: at 22050 Hz, 220 frames last 9977324 ns, so rounding
  // the block down does not slow the stream.
  const auto period = std::chrono::nanoseconds(std::int64_t{1'000'000'000} * blockFrames_ / rate_);
  auto next = Clock::now();
  while (!stop_.load(std::memory_order_relaxed)) {
    source_.render(buffer_.data(), blockFrames_);
    next += period;
    std::this_thread::sleep_until(next);
  }
}

}  // namespace kwelvox::engine
