/*
 * Plays a RenderSource on one named sink through a stream that can be closed and reopened during
 * the port's life. Open makes the first stream and registers the port; afterwards the supervisor
 * reopens it whenever the sink or the server returns. The stream is changed under the supervisor's
 * mutex, while GetStats reads atomics only. The source and the counters belong to the port's side
 * and are handed to each new stream.
 */
#include "audio/backends/PulsePlaybackPort.h"

#include "audio/backends/PulseSupervisor.h"

namespace kwelvox::backends {

PulsePlaybackPort::PulsePlaybackPort(std::shared_ptr<PulseSupervisor> supervisor, std::string label,
                                     std::string streamName, std::string sinkName, std::string description, int rate,
                                     int bufferFrames, engine::RenderSource& source)
    : description(std::move(description)),
      supervisor_(std::move(supervisor)),
      label_(std::move(label)),
      streamName_(std::move(streamName)),
      sinkName_(std::move(sinkName)),
      rate_(rate),
      bufferFrames_(bufferFrames),
      source_(source) {}

std::unique_ptr<PulsePlaybackPort> PulsePlaybackPort::Open(std::shared_ptr<PulseSupervisor> supervisor,
                                                           const std::string& label, const std::string& streamName,
                                                           const std::string& sinkName, const std::string& description,
                                                           int rate, int bufferFrames, engine::RenderSource& source) {
  if (!supervisor) return nullptr;
  // Must be declared before the lock: a refused port is destroyed on return, and its destructor
  // locks the same mutex.
  std::unique_ptr<PulsePlaybackPort> port(
      new PulsePlaybackPort(supervisor, label, streamName, sinkName, description, rate, bufferFrames, source));
  std::lock_guard lock(supervisor->Mutex());
  const std::string who = label + " " + PulseSupervisor::Describe(sinkName, description);
  if (!port->OpenStream(supervisor->Connection())) {
    PulseSupervisor::Say(who + ": the server refused the stream");
    return nullptr;
  }
  PulseSupervisor::Say(who + " opened");
  supervisor->Add(port.get());
  return port;
}

// Removal and closing share one lock, so the supervisor never sees a half-destroyed port.
PulsePlaybackPort::~PulsePlaybackPort() {
  std::lock_guard lock(supervisor_->Mutex());
  supervisor_->Remove(this);
  CloseStream();
}

// A missing or lost stream still counts as success, because started_ makes OpenStream start the
// next one.
bool PulsePlaybackPort::Start() {
  std::lock_guard lock(supervisor_->Mutex());
  started_ = true;
  return !stream_ || stream_->Lost() || stream_->Start();
}

PulsePlaybackPort::Stats PulsePlaybackPort::GetStats() const {
  return Stats{counters_.renderedFrames.load(std::memory_order_relaxed),
               counters_.underflows.load(std::memory_order_relaxed), !Present()};
}

bool PulsePlaybackPort::OpenStream(const std::shared_ptr<PulseConnection>& connection) {
  CloseStream();  // one stream at a time: Render is never called from two at once
  std::unique_ptr<PulsePlaybackStream> stream =
      PulsePlaybackStream::Open(connection, streamName_, sinkName_, rate_, bufferFrames_, source_, counters_);
  // A stream that opens but will not start is dropped here, leaving the port silent and due for
  // another attempt.
  if (!stream || (started_ && !stream->Start())) return false;
  targetFrames_.store(stream->TargetFrames(), std::memory_order_relaxed);
  stream_ = std::move(stream);
  present_.store(true, std::memory_order_relaxed);
  return true;
}

// Harmless without a stream. sinkName_ is kept, so capture goes on avoiding the sink this output
// will return to.
void PulsePlaybackPort::CloseStream() {
  present_.store(false, std::memory_order_relaxed);
  stream_.reset();
}

}  // namespace kwelvox::backends
