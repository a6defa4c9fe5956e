#include "audio/backends/pulse/PulsePlaybackStream.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>

namespace kwelvox::backends {

PulsePlaybackStream::PulsePlaybackStream(std::shared_ptr<PulseConnection> connection, engine::RenderSource& source,
                                         PlaybackCounters& counters)
    : connection_(std::move(connection)), source_(source), counters_(counters) {}

std::unique_ptr<PulsePlaybackStream> PulsePlaybackStream::open(std::shared_ptr<PulseConnection> connection,
                                                               const std::string& name, const std::string& sinkName,
                                                               int rate, int bufferFrames, engine::RenderSource& source,
                                                               PlaybackCounters& counters) {
  if (!connection || sinkName.empty() || rate <= 0 || bufferFrames <= 0) return nullptr;
  std::unique_ptr<PulsePlaybackStream> stream(new PulsePlaybackStream(std::move(connection), source, counters));
  if (!stream->connect(name, sinkName, rate, bufferFrames)) return nullptr;
  return stream;
}

bool PulsePlaybackStream::connect(const std::string& name, const std::string& sinkName, int rate, int bufferFrames) {
  PulseConnection::Lock lock(*connection_);
  if (!connection_->alive()) return false;

  stream_ = connection_->newStream(name.empty() ? kDefaultPlaybackName : name, rate);
  if (!stream_) return false;
  pa_stream_set_state_callback(stream_, &PulsePlaybackStream::onState, this);
  pa_stream_set_write_callback(stream_, &PulsePlaybackStream::onWrite, this);
  pa_stream_set_underflow_callback(stream_, &PulsePlaybackStream::onUnderflow, this);

  // tlength is the whole latency we ask for (with ADJUST_LATENCY the server sizes the sink's
  // own buffer from it instead of adding it on top). minreq: the server asks for more once a
  // quarter of it has played, between 1 and 10 ms, so the buffer never runs low. prebuf of
  // one request: after an underrun, playback resumes as soon as one request is answered.
  // maxlength: twice the target; we never write more than asked, it only bounds a mistake.
  // Without these the client library would use its ~2 s default.
  const std::uint32_t target = static_cast<std::uint32_t>(bufferFrames);
  const std::uint32_t minreqFrames =
      std::clamp<std::uint32_t>(target / 4, std::max(1, rate / 1000), std::max(1, rate / 100));
  pa_buffer_attr attr;
  attr.tlength = target * kFrameBytes;
  attr.minreq = std::min(minreqFrames, target) * kFrameBytes;
  attr.prebuf = attr.minreq;
  attr.maxlength = 2 * attr.tlength;
  attr.fragsize = static_cast<std::uint32_t>(-1);  // record streams only

  // Corked until start(); the first request is answered with silence, so start() only has
  // to uncork. The server's stored volume for the stream applies (nullptr).
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_START_CORKED);
  if (pa_stream_connect_playback(stream_, sinkName.c_str(), &attr, flags, nullptr, nullptr) < 0) return false;

  if (!connection_->waitUntilReady(stream_)) return false;
  if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream_)) {
    targetFrames_ = static_cast<int>(granted->tlength / kFrameBytes);
  }
  return true;
}

PulsePlaybackStream::~PulsePlaybackStream() {
  if (stream_) connection_->release(stream_);
}

bool PulsePlaybackStream::start() {
  PulseConnection::Lock lock(*connection_);
  if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return false;
  started_ = true;  // from here on, write requests are answered by Render, not silence
  return connection_->uncork(stream_);
}

// Mainloop thread. Writes straight into the server's memory blocks: no allocation of ours.
// (libpulse takes them from its shared-memory pool; only if that pool is exhausted does it
// fall back to malloc, which a stereo stream at these sizes does not reach.)
void PulsePlaybackStream::fill(std::size_t bytes) noexcept {
  while (bytes >= kFrameBytes) {
    void* data = nullptr;
    std::size_t size = bytes;
    if (pa_stream_begin_write(stream_, &data, &size) < 0 || !data) return;
    size = std::min(size, bytes) / kFrameBytes * kFrameBytes;
    if (size == 0) {
      pa_stream_cancel_write(stream_);
      return;
    }
    const int frames = static_cast<int>(size / kFrameBytes);
    if (started_) {
      source_.render(static_cast<float*>(data), frames);
      counters_.renderedFrames.fetch_add(static_cast<std::uint64_t>(frames), std::memory_order_relaxed);
    } else {
      std::memset(data, 0, size);
    }
    if (pa_stream_write(stream_, data, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
    bytes -= size;
  }
}

void PulsePlaybackStream::onWrite(pa_stream*, std::size_t bytes, void* self) {
  static_cast<PulsePlaybackStream*>(self)->fill(bytes);
}

void PulsePlaybackStream::onState(pa_stream* stream, void* self) {
  auto* playback = static_cast<PulsePlaybackStream*>(self);
  playback->connection_->streamStateChanged(stream, playback->lost_);
}

void PulsePlaybackStream::onUnderflow(pa_stream*, void* self) {
  static_cast<PulsePlaybackStream*>(self)->counters_.underflows.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace kwelvox::backends
