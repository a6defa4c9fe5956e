/*
 * Ties an output's lifetime to the supervisor's list of outputs and swaps the stream underneath
 * it. Opening registers the port, and the supervisor then calls back into openStream and
 * closeStream as its rules decide. Those two take no lock themselves, since their callers already
 * hold the supervisor's mutex. Stats and presence go through relaxed atomics, so readers need no
 * mutex.
 */
#include "audio/backends/pulse/PulsePlaybackPort.h"

#include "audio/backends/pulse/PulseSupervisor.h"

namespace kwelvox::backends {

PulsePlaybackPort::PulsePlaybackPort(std::shared_ptr<PulseSupervisor> supervisor, std::string label,
                                     std::string streamName, std::string sinkName, std::string description, int rate,
                                     int bufferFrames, engine::RenderSource& source)
    : supervisor_(std::move(supervisor)),
      label_(std::move(label)),
      streamName_(std::move(streamName)),
      sinkName_(std::move(sinkName)),
      description_(std::move(description)),
      rate_(rate),
      bufferFrames_(bufferFrames),
      source_(source) {}

std::unique_ptr<PulsePlaybackPort> PulsePlaybackPort::open(std::shared_ptr<PulseSupervisor> supervisor,
                                                           const std::string& label, const std::string& streamName,
                                                           const std::string& sinkName, const std::string& description,
                                                           int rate, int bufferFrames, engine::RenderSource& source) {
  if (!supervisor) return nullptr;
  std::unique_ptr<PulsePlaybackPort> port(
      new PulsePlaybackPort(supervisor, label, streamName, sinkName, description, rate, bufferFrames, source));
  std::lock_guard lock(supervisor->mutex());
  // May call openStream before it returns, so the port must be fully built and the mutex held. A
  // failed stream still leaves a valid port.
  supervisor->add(port.get());
  return port;
}

PulsePlaybackPort::~PulsePlaybackPort() {
  std::lock_guard lock(supervisor_->mutex());
  supervisor_->remove(this);
  // Closed here, not by member destruction, which would run after the lock is released.
  closeStream();
}

bool PulsePlaybackPort::start() {
  std::lock_guard lock(supervisor_->mutex());
  // Set even with no stream, because openStream reads it to start a later one.
  started_ = true;
  return !stream_ || stream_->lost() || stream_->start();
}

PulsePlaybackPort::Stats PulsePlaybackPort::getStats() const {
  // A stream the server killed counts as present until closeStream runs.
  return Stats{counters_.renderedFrames.load(std::memory_order_relaxed),
               counters_.underflows.load(std::memory_order_relaxed), !present()};
}

bool PulsePlaybackPort::openStream(const std::shared_ptr<PulseConnection>& connection) {
  closeStream();  // one stream at a time: Render is never called from two at once
  std::unique_ptr<PulsePlaybackStream> stream =
      PulsePlaybackStream::open(connection, streamName_, sinkName_, rate_, bufferFrames_, source_, counters_);
  // On failure the new stream is dropped and present_ stays false from closeStream above.
  if (!stream || (started_ && !stream->start())) return false;
  targetFrames_.store(stream->targetFrames(), std::memory_order_relaxed);
  stream_ = std::move(stream);
  ++streamsMade_;
  present_.store(true, std::memory_order_relaxed);
  return true;
}

void PulsePlaybackPort::closeStream() {
  present_.store(false, std::memory_order_relaxed);
  stream_.reset();
}

}  // namespace kwelvox::backends
