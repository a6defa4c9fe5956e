/*
 * Keeps one capture port valid for the engine while the stream behind it is replaced. The
 * supervisor calls openStream and closeStream under its mutex, and that mutex also guards start,
 * sourceName and destruction. Each stream is given this port as its sink, so blocks pass through
 * captured to the engine's sink. That path and the statistics use atomics instead of the mutex.
 */
#include "audio/backends/pulse/PulseLoopbackPort.h"

#include "audio/backends/pulse/PulseSupervisor.h"

namespace kwelvox::backends {

PulseLoopbackPort::PulseLoopbackPort(std::shared_ptr<PulseSupervisor> supervisor,
                                     const engine::CaptureRequest& request, engine::CaptureSink& sink)
    : supervisor_(std::move(supervisor)), request_(request), sink_(sink) {}

std::unique_ptr<PulseLoopbackPort> PulseLoopbackPort::open(std::shared_ptr<PulseSupervisor> supervisor,
                                                           const engine::CaptureRequest& request,
                                                           engine::CaptureSink& sink) {
  if (!supervisor) return nullptr;
  std::unique_ptr<PulseLoopbackPort> port(new PulseLoopbackPort(supervisor, request, sink));
  // Declared after port, so if add throws, the mutex is released before the port's destructor
  // locks it.
  std::lock_guard lock(supervisor->mutex());
  supervisor->add(port.get());
  return port;
}

PulseLoopbackPort::~PulseLoopbackPort() {
  // One hold covers both steps, so no stream can be opened between removal and closing.
  std::lock_guard lock(supervisor_->mutex());
  supervisor_->remove(this);
  closeStream();
}

bool PulseLoopbackPort::start() {
  std::lock_guard lock(supervisor_->mutex());
  started_ = true;
  // Having no usable stream still counts as success: started_ is set, so openStream starts the
  // next one itself.
  return !stream_ || stream_->lost() || stream_->start();
}

bool PulseLoopbackPort::captured(const float* data, int frames) noexcept {
  if (refused_.load(std::memory_order_relaxed)) return false;
  const bool more = sink_.captured(data, frames);
  if (!more) refused_.store(true, std::memory_order_relaxed);
  return more;
}

std::uint64_t PulseLoopbackPort::lostFrames() const noexcept {
  // Two separate loads, not one snapshot; 480 drained and 96 hole frames give 576.
  return counters_.drainedFrames.load(std::memory_order_relaxed) + counters_.holeFrames.load(std::memory_order_relaxed);
}

PulseLoopbackPort::Stats PulseLoopbackPort::getStats() const {
  Stats s;
  s.deliveredFrames = counters_.deliveredFrames.load(std::memory_order_relaxed);
  s.drainedFrames = counters_.drainedFrames.load(std::memory_order_relaxed);
  s.holeFrames = counters_.holeFrames.load(std::memory_order_relaxed);
  s.blocks = counters_.blocks.load(std::memory_order_relaxed);
  s.lastBlockFrames = counters_.lastBlockFrames.load(std::memory_order_relaxed);
  s.backlogFrames = counters_.backlogFrames.load(std::memory_order_relaxed);
  s.maxBacklogFrames = counters_.maxBacklogFrames.load(std::memory_order_relaxed);
  s.lost = !present();
  return s;
}

std::string PulseLoopbackPort::sourceName() const {
  std::lock_guard lock(supervisor_->mutex());
  return stream_ ? stream_->sourceName() : std::string();
}

bool PulseLoopbackPort::openStream(const std::shared_ptr<PulseConnection>& connection, const PulseSink& sink) {
  closeStream();  // one stream at a time: Captured is never called from two at once
  // counters_ belongs to the port, so totals carry over from stream to stream.
  std::unique_ptr<PulseCaptureStream> stream =
      PulseCaptureStream::open(connection, sink.monitorSource, request_, *this, counters_);
  // On failure the new stream is destroyed here, leaving the port closed with present_ false.
  if (!stream || (started_ && !stream->start())) return false;
  boundFrames_.store(stream->boundFrames(), std::memory_order_relaxed);
  periodFrames_.store(stream->periodFrames(), std::memory_order_relaxed);
  grantedFragmentFrames_.store(stream->grantedFragmentFrames(), std::memory_order_relaxed);
  stream_ = std::move(stream);
  capturedSink_ = sink.name;
  present_.store(true, std::memory_order_relaxed);
  return true;
}

// Harmless with no stream open; the period and fragment figures keep their last values.
void PulseLoopbackPort::closeStream() {
  present_.store(false, std::memory_order_relaxed);
  stream_.reset();
  capturedSink_.clear();
}

}  // namespace kwelvox::backends
