#include "audio/backends/pulse/PulseCaptureStream.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace kwelvox::backends {

PulseCaptureStream::PulseCaptureStream(std::shared_ptr<PulseConnection> connection, std::string sourceName,
                                       const engine::CaptureRequest& request, engine::CaptureSink& sink,
                                       CaptureCounters& counters)
    : connection_(std::move(connection)),
      sourceName_(std::move(sourceName)),
      request_(request),
      sink_(sink),
      counters_(counters),
      periodFrames_(std::max(request.periodFrames, request.rate * kMinPeriodMs / 1000)),
      backlog_(0, 0),
      lag_(request.rate, periodFrames_) {}

std::unique_ptr<PulseCaptureStream> PulseCaptureStream::open(std::shared_ptr<PulseConnection> connection,
                                                             const std::string& sourceName,
                                                             const engine::CaptureRequest& request,
                                                             engine::CaptureSink& sink, CaptureCounters& counters) {
  if (!connection || sourceName.empty() || request.rate <= 0 || request.periodFrames <= 0 || request.bufferFrames < 0) {
    return nullptr;
  }
  std::unique_ptr<PulseCaptureStream> port(
      new PulseCaptureStream(std::move(connection), sourceName, request, sink, counters));
  if (!port->connect()) return nullptr;
  return port;
}

bool PulseCaptureStream::connect() {
  PulseConnection::Lock lock(*connection_);
  if (!connection_->alive()) return false;

  stream_ = connection_->newStream(kCaptureStreamName, request_.rate);
  if (!stream_) return false;
  pa_stream_set_state_callback(stream_, &PulseCaptureStream::onState, this);
  pa_stream_set_read_callback(stream_, &PulseCaptureStream::onRead, this);

  // fragsize: one period per delivery; with ADJUST_LATENCY the source (for a monitor, the
  // sink behind it) is run at that latency too. maxlength: one second. While we do not read,
  // the server queues up to this much for us and drops the rest; keeping the queue whole
  // through an ordinary stall lets CaptureLag see it arrive late and the gate discard it.
  const std::uint32_t fragment = static_cast<std::uint32_t>(periodFrames_) * kFrameBytes;
  pa_buffer_attr attr;
  attr.fragsize = fragment;
  attr.maxlength = std::max<std::uint32_t>(4 * fragment, static_cast<std::uint32_t>(request_.rate) * kFrameBytes);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);

  // The stream is not told to let the sink suspend (PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND): a
  // suspended sink's monitor delivers nothing, and a steady flow of silence keeps the
  // engine's clock going while nothing plays.
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_START_CORKED);
  if (pa_stream_connect_record(stream_, sourceName_.c_str(), &attr, flags) < 0) return false;

  if (!connection_->waitUntilReady(stream_)) return false;

  // The server decides the fragment size: PipeWire's pulse service hands out at least 256
  // frames whatever is asked. Blocks shorter than what it sends would only be re-cut pieces of
  // one delivery, so the period is what it granted when that is more.
  if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream_)) {
    grantedFragmentFrames_ = static_cast<int>(granted->fragsize / kFrameBytes);
    periodFrames_ = std::max(periodFrames_, grantedFragmentFrames_);
  }
  // Capture may fall behind by as much as the streams it feeds can hold (the playback buffer)
  // plus two blocks of jitter before anything is discarded; a stall beyond that is cut back to
  // what the capture side keeps anyway.
  const int keep = std::max(request_.bufferFrames, periodFrames_);
  const int allowed = std::max(request_.backlogFrames, keep);
  backlog_ = CaptureBacklog(allowed + 2 * periodFrames_, keep);
  lag_ = CaptureLag(request_.rate, periodFrames_);
  staging_.assign(2 * static_cast<std::size_t>(periodFrames_), 0.0f);
  return true;
}

PulseCaptureStream::~PulseCaptureStream() {
  if (stream_) connection_->release(stream_);
}

bool PulseCaptureStream::start() {
  PulseConnection::Lock lock(*connection_);
  return connection_->uncork(stream_);
}

namespace {

std::int64_t nowMicros() noexcept {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::microseconds>(now).count();
}

}  // namespace

// Mainloop thread. Hands the staged block to the sink.
void PulseCaptureStream::deliver() noexcept {
  if (stagedFrames_ == 0) return;
  if (delivering_) {
    delivering_ = sink_.captured(staging_.data(), stagedFrames_);
    counters_.deliveredFrames.fetch_add(static_cast<std::uint64_t>(stagedFrames_), std::memory_order_relaxed);
    counters_.blocks.fetch_add(1, std::memory_order_relaxed);
    counters_.lastBlockFrames.store(stagedFrames_, std::memory_order_relaxed);
  }
  stagedFrames_ = 0;
}

// Mainloop thread. Real-time: no allocation, no lock beyond the mainloop's own, no I/O.
// The server's fragments follow the sink's own block size (5 ms when another client asked for
// low latency, whatever fragsize says) and are cut again at its memory-block boundaries (239 +
// 1 frames), so they are gathered into blocks of exactly periodFrames. That holds data back
// by less than one period, the granularity the engine works in anyway.
void PulseCaptureStream::drain() noexcept {
  for (;;) {
    const std::size_t readable = pa_stream_readable_size(stream_);
    if (readable == 0 || readable == static_cast<std::size_t>(-1)) break;
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) break;
    const int frames = static_cast<int>(bytes / kFrameBytes);
    if (!data) {
      counters_.holeFrames.fetch_add(static_cast<std::uint64_t>(frames), std::memory_order_relaxed);
    } else {
      // What is waiting: the larger of what libpulse holds and what the clock says is
      // still queued in the server and the socket.
      const int readableFrames =
          static_cast<int>(std::min<std::size_t>(readable / kFrameBytes, std::numeric_limits<int>::max()));
      const int backlog = std::max(lag_.arrive(nowMicros(), frames), readableFrames);
      counters_.backlogFrames.store(backlog, std::memory_order_relaxed);
      if (backlog > counters_.maxBacklogFrames.load(std::memory_order_relaxed)) {
        counters_.maxBacklogFrames.store(backlog, std::memory_order_relaxed);
      }
      const int skip = backlog_.skip(backlog, frames);
      if (skip > 0) counters_.drainedFrames.fetch_add(static_cast<std::uint64_t>(skip), std::memory_order_relaxed);

      const float* next = static_cast<const float*>(data) + 2 * static_cast<std::size_t>(skip);
      for (int left = frames - skip; left > 0;) {
        const int take = std::min(left, periodFrames_ - stagedFrames_);
        std::copy_n(next, 2 * take, staging_.data() + 2 * static_cast<std::size_t>(stagedFrames_));
        stagedFrames_ += take;
        next += 2 * take;
        left -= take;
        if (stagedFrames_ == periodFrames_) deliver();
      }
    }
    if (pa_stream_drop(stream_) < 0) break;
  }
  lag_.idle(nowMicros());
}

void PulseCaptureStream::onRead(pa_stream*, std::size_t, void* self) { static_cast<PulseCaptureStream*>(self)->drain(); }

void PulseCaptureStream::onState(pa_stream* stream, void* self) {
  auto* capture = static_cast<PulseCaptureStream*>(self);
  capture->connection_->streamStateChanged(stream, capture->lost_);
}

}  // namespace kwelvox::backends
