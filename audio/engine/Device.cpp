#include "audio/engine/Device.h"

#include <cstring>

#include "audio/dsp/DenormalGuard.h"

namespace kwelvox::engine {

Device::~Device() { port_.reset(); }  // stops the callbacks before the streams go

void Device::SetPort(std::unique_ptr<Port> port) {
  ownClock_ = port && port->OwnClock();
  for (Stream* s : streams_.Published().streams) s->SetOwnClock(ownClock_);
  port_ = std::move(port);
}

void Device::AddStream(Stream* stream) {
  stream->SetOwnClock(ownClock_);
  auto next = std::make_unique<StreamList>(streams_.Published());
  next->streams.push_back(stream);
  streams_.Replace(std::move(next));
  const int n = countedStreams_.load(std::memory_order_relaxed);
  if (n < kMaxStreams) {
    counted_[static_cast<std::size_t>(n)].store(stream, std::memory_order_release);
    countedStreams_.store(n + 1, std::memory_order_release);
  }
}

std::uint64_t Device::DroppedFrames() const noexcept {
  std::uint64_t dropped = 0;
  const int n = countedStreams_.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    const StreamStats stats = counted_[static_cast<std::size_t>(i)].load(std::memory_order_acquire)->Stats();
    dropped += stats.droppedOnPush + stats.skippedOnPlay;
  }
  return dropped;
}

void Device::Render(float* out, int frames) noexcept {
  dsp::DenormalGuard denormals;
  std::memset(out, 0, sizeof(float) * 2 * static_cast<size_t>(frames));
  {
    Borrowed<StreamList> list(streams_);
    for (Stream* s : list->streams) s->RenderAdd(out, frames);
  }
  // The last word before a speaker: no NaN, no infinity, and peaks brought under the ceiling
  // smoothly instead of clipped (two FX channels on top of the main one easily pass it).
  limiter_.process(out, frames);
}

}  // namespace kwelvox::engine
