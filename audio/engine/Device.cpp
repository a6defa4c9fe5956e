#include "audio/engine/Device.h"

#include <algorithm>
#include <cstring>

#include "audio/dsp/DenormalGuard.h"

namespace kwelvox::engine {

Device::~Device() { port_.reset(); }  // stops the callbacks before the streams go

void Device::SetPort(std::unique_ptr<Port> port) {
  ownClock_ = port && port->OwnClock();
  for (Stream* s : streams_.Published().streams) s->SetOwnClock(ownClock_);
  UpdateConverting();
  port_ = std::move(port);
}

void Device::UpdateConverting() noexcept {
  converting_.store(ownClock_ || (sourceRate_ != 0 && sourceRate_ != rate_), std::memory_order_release);
}

void Device::AddStream(Stream* stream) {
  if (sourceRate_ == 0) {
    // Prepared here, before any playback: the playback thread never allocates.
    sourceRate_ = stream->Rate();
    converter_.Prepare(sourceRate_, rate_, controller_.Settings().maxTrim);
    UpdateConverting();
  }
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
  if (!converting_.load(std::memory_order_acquire)) {
    Pull(out, frames);  // as mixed, bit for bit
  } else if (!converter_.Prepared()) {
    // A rate too far from its streams' to convert (below about 750 Hz for 48 kHz): silence
    // rather than the wrong pitch.
    std::memset(out, 0, sizeof(float) * 2 * static_cast<size_t>(frames));
  } else {
    bool silent = true;
    {
      Borrowed<StreamList> list(streams_);
      for (const Stream* s : list->streams) silent = silent && s->Silent();
    }
    if (silent) {
      // Every stream muted or idle: their queues move on at the converted pace, nothing is computed.
      converter_.Skip(frames, *this);
      std::memset(out, 0, sizeof(float) * 2 * static_cast<size_t>(frames));
    } else {
      converter_.Process(out, frames, *this);
    }
    if (ownClock_) FollowClock(frames);
  }
  // The last word before a speaker: no NaN, no infinity, and peaks brought under the ceiling
  // smoothly instead of clipped (two FX channels on top of the main one easily pass it).
  limiter_.process(out, frames);
}

void Device::Pull(float* out, int frames) noexcept {
  std::memset(out, 0, sizeof(float) * 2 * static_cast<size_t>(frames));
  Borrowed<StreamList> list(streams_);
  for (Stream* s : list->streams) s->RenderAdd(out, frames);
}

void Device::FollowClock(int frames) noexcept {
  // The streams are fed together and drained together: the fullest playing one speaks for the
  // queue (one that nobody feeds would only drag it down); a jump in any restarts the loop.
  double queued = -1.0;
  std::uint64_t jumps = 0;
  bool refilling = false;
  {
    Borrowed<StreamList> list(streams_);
    for (const Stream* s : list->streams) {
      if (!s->Playing()) continue;
      queued = std::max(queued, s->Queued());
      jumps += s->Jumps();
      refilling = refilling || s->Refilling();
    }
  }
  if (queued < 0.0) return;
  if (jumps != jumps_ || refilling) {
    jumps_ = jumps;
    controller_.Restart();
    return;
  }
  const double fill = (queued + converter_.Buffered()) / sourceRate_;
  converter_.SetTrim(controller_.Observe(fill, double(frames) / rate_));
}

ClockFollowing Device::Following() const noexcept {
  return {controller_.Trim(), controller_.LastError() * 1000.0, controller_.Target() * 1000.0};
}

}  // namespace kwelvox::engine
