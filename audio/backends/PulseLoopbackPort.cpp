/*
 * Feeds a CaptureSink from a record stream on a sink's monitor, while the stream itself may be
 * replaced many times during the port's life. Open registers the port with the supervisor, which
 * then closes and reopens the stream as the default output moves. Whatever touches stream_ runs
 * under the supervisor's mutex; the counters and granted sizes are atomics, so they can be read
 * without it. Blocks pass from the stream through Captured to sink_ until the sink declines one.
 */
#include "audio/backends/PulseLoopbackPort.h"

#include "audio/backends/PulseSupervisor.h"

namespace kwelvox::backends {

PulseLoopbackPort::PulseLoopbackPort(std::shared_ptr<PulseSupervisor> supervisor,
                                     const engine::CaptureRequest& request, engine::CaptureSink& sink)
    : supervisor_(std::move(supervisor)), request_(request), sink_(sink) {}

std::unique_ptr<PulseLoopbackPort> PulseLoopbackPort::Open(std::shared_ptr<PulseSupervisor> supervisor,
                                                           const engine::CaptureRequest& request,
                                                           engine::CaptureSink& sink, const PulseSink& captured) {
  if (!supervisor) return nullptr;
  // Declared before the lock, so that on the refused path the mutex is released before the port's
  // destructor takes it again; the other order would deadlock.
  std::unique_ptr<PulseLoopbackPort> port(new PulseLoopbackPort(supervisor, request, sink));
  std::lock_guard lock(supervisor->Mutex());
  if (supervisor->PlaysOn(captured.name)) {
    // Our own output: the port waits, and capture starts once the default is somewhere else.
    PulseSupervisor::SayCaptureWaits(captured.name, captured.description);
  } else if (port->OpenStream(supervisor->Connection(), captured)) {
    PulseSupervisor::SayCapturing(captured, port->PeriodFrames());
  } else {
    PulseSupervisor::SayCaptureRefused(captured);
    return nullptr;
  }
  // Still under the lock that covered PlaysOn, so no output can register on this sink between the
  // check and this call.
  supervisor->Add(port.get(), captured.name);
  return port;
}

// Unregisters first, so the supervisor cannot reopen a stream on a port being destroyed.
PulseLoopbackPort::~PulseLoopbackPort() {
  std::lock_guard lock(supervisor_->Mutex());
  supervisor_->Remove(this);
  CloseStream();
}

// started_ outlives the stream: a later OpenStream starts its stream by it. Hence true without a
// live stream, and false only if a live one will not start.
bool PulseLoopbackPort::Start() {
  std::lock_guard lock(supervisor_->Mutex());
  started_ = true;
  return !stream_ || stream_->Lost() || stream_->Start();
}

// Takes no mutex, since a stream may be closed with the mutex held. The refusal sticks across
// reopened streams.
bool PulseLoopbackPort::Captured(const float* data, int frames) noexcept {
  if (refused_.load(std::memory_order_relaxed)) return false;
  const bool more = sink_.Captured(data, frames);
  if (!more) refused_.store(true, std::memory_order_relaxed);
  return more;
}

std::uint64_t PulseLoopbackPort::LostFrames() const noexcept {
  return counters_.drainedFrames.load(std::memory_order_relaxed) + counters_.holeFrames.load(std::memory_order_relaxed);
}

PulseLoopbackPort::Stats PulseLoopbackPort::GetStats() const {
  Stats s;
  s.deliveredFrames = counters_.deliveredFrames.load(std::memory_order_relaxed);
  s.drainedFrames = counters_.drainedFrames.load(std::memory_order_relaxed);
  s.holeFrames = counters_.holeFrames.load(std::memory_order_relaxed);
  s.blocks = counters_.blocks.load(std::memory_order_relaxed);
  s.lastBlockFrames = counters_.lastBlockFrames.load(std::memory_order_relaxed);
  s.backlogFrames = counters_.backlogFrames.load(std::memory_order_relaxed);
  s.maxBacklogFrames = counters_.maxBacklogFrames.load(std::memory_order_relaxed);
  s.lost = !Present();
  return s;
}

std::string PulseLoopbackPort::SourceName() const {
  std::lock_guard lock(supervisor_->Mutex());
  return stream_ ? stream_->SourceName() : std::string();
}

bool PulseLoopbackPort::OpenStream(const std::shared_ptr<PulseConnection>& connection, const PulseSink& sink) {
  CloseStream();  // one stream at a time: Captured is never called from two at once
  std::unique_ptr<PulseCaptureStream> stream =
      PulseCaptureStream::Open(connection, sink.monitorSource, request_, *this, counters_);
  // On failure the new stream dies here and the port stays without one, the old one being closed
  // already.
  if (!stream || (started_ && !stream->Start())) return false;
  boundFrames_.store(stream->BoundFrames(), std::memory_order_relaxed);
  periodFrames_.store(stream->PeriodFrames(), std::memory_order_relaxed);
  grantedFragmentFrames_.store(stream->GrantedFragmentFrames(), std::memory_order_relaxed);
  stream_ = std::move(stream);
  capturedSink_ = sink.name;
  present_.store(true, std::memory_order_relaxed);
  return true;
}

void PulseLoopbackPort::CloseStream() {
  present_.store(false, std::memory_order_relaxed);
  stream_.reset();
  capturedSink_.clear();
}

}  // namespace kwelvox::backends
