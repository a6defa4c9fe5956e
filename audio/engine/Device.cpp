#include "audio/engine/Device.h"

#include <algorithm>
#include <cstring>

#include "audio/dsp/DenormalGuard.h"

namespace kwelvox::engine {

Device::~Device() { port_.reset(); }  // stops the callbacks before the streams go

void Device::setPort(std::unique_ptr<Port> port) {
  ownClock_ = port && port->ownClock();
  for (Stream* s : streams_.published().streams) s->setOwnClock(ownClock_);
  updateConverting();
  port_ = std::move(port);
}

void Device::updateConverting() noexcept {
  converting_.store(ownClock_ || (sourceRate_ != 0 && sourceRate_ != rate_), std::memory_order_release);
}

void Device::addStream(Stream* stream) {
  if (sourceRate_ == 0) {
    // Prepared here, before any playback: the playback thread never allocates.
    sourceRate_ = stream->rate();
    converter_.prepare(sourceRate_, rate_, controller_.settings().maxTrim);
    updateConverting();
  }
  stream->setOwnClock(ownClock_);
  auto next = std::make_unique<StreamList>(streams_.published());
  next->streams.push_back(stream);
  streams_.replace(std::move(next));
  const int n = countedStreams_.load(std::memory_order_relaxed);
  if (n < kMaxStreams) {
    counted_[static_cast<std::size_t>(n)].store(stream, std::memory_order_release);
    countedStreams_.store(n + 1, std::memory_order_release);
  }
}

std::uint64_t Device::droppedFrames() const noexcept {
  std::uint64_t dropped = 0;
  const int n = countedStreams_.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    const StreamStats stats = counted_[static_cast<std::size_t>(i)].load(std::memory_order_acquire)->stats();
    dropped += stats.droppedOnPush + stats.skippedOnPlay;
  }
  return dropped;
}

void Device::render(float* out, int frames) noexcept {
  dsp::DenormalGuard denormals;
  if (!converting_.load(std::memory_order_acquire)) {
    pull(out, frames);  // as mixed, bit for bit
  } else if (!converter_.prepared()) {
    // A rate too far from its streams' to convert (below about 750 Hz for 48 kHz): silence
    // rather than the wrong pitch.
    std::memset(out, 0, sizeof(float) * 2 * static_cast<size_t>(frames));
  } else {
    bool silent = true;
    {
      Borrowed<StreamList> list(streams_);
      for (const Stream* s : list->streams) silent = silent && s->silent();
    }
    if (silent) {
      // Every stream muted or idle: their queues move on at the converted pace, nothing is computed.
      converter_.skip(frames, *this);
      std::memset(out, 0, sizeof(float) * 2 * static_cast<size_t>(frames));
    } else {
      converter_.process(out, frames, *this);
    }
    if (ownClock_) followClock(frames);
  }
  // The last word before a speaker: no NaN, no infinity, and peaks brought under the ceiling
  // smoothly instead of clipped (two FX channels on top of the main one easily pass it).
  limiter_.process(out, frames);
}

void Device::pull(float* out, int frames) noexcept {
  std::memset(out, 0, sizeof(float) * 2 * static_cast<size_t>(frames));
  Borrowed<StreamList> list(streams_);
  for (Stream* s : list->streams) s->renderAdd(out, frames);
}

void Device::followClock(int frames) noexcept {
  // The streams are fed together and drained together: the fullest playing one speaks for the
  // queue (one that nobody feeds would only drag it down); a jump in any restarts the loop.
  double queued = -1.0;
  std::uint64_t jumps = 0;
  bool refilling = false;
  {
    Borrowed<StreamList> list(streams_);
    for (const Stream* s : list->streams) {
      if (!s->playing()) continue;
      queued = std::max(queued, s->queued());
      jumps += s->jumps();
      refilling = refilling || s->refilling();
    }
  }
  if (queued < 0.0) return;
  if (jumps != jumps_ || refilling) {
    jumps_ = jumps;
    controller_.restart();
    return;
  }
  const double fill = (queued + converter_.buffered()) / sourceRate_;
  converter_.setTrim(controller_.observe(fill, double(frames) / rate_));
}

ClockFollowing Device::following() const noexcept {
  return {controller_.trim(), controller_.lastError() * 1000.0, controller_.target() * 1000.0};
}

}  // namespace kwelvox::engine
