/*
 * Answers the engine's requests through a supervisor that it shares with the ports it opens.
 * query() takes a snapshot of the server over the supervisor's current connection; outputs() lists
 * the sinks from it, and openPlayback() uses it to turn an index into a sink name. Without a
 * connection the snapshot is empty, and the callers handle that case themselves.
 */
#include "audio/backends/pulse/PulseBackend.h"

#include <mutex>

#include "audio/backends/pulse/PulseLoopbackPort.h"
#include "audio/backends/pulse/PulsePlaybackPort.h"
#include "audio/backends/pulse/PulseSupervisor.h"

namespace kwelvox::backends {

PulseBackend::PulseBackend(const PulseOptions& options) : supervisor_(PulseSupervisor::start(options)) {}

// Ports still open keep the supervisor's state, but nothing tends them any more.
PulseBackend::~PulseBackend() { supervisor_->stop(); }

std::string PulseBackend::name() const { return "PulseAudio"; }

bool PulseBackend::connected() const {
  std::shared_ptr<PulseConnection> connection;
  {
    // Held just long enough to copy the pointer. The copy keeps the connection object alive
    // afterwards, and the two locks are never held together here.
    std::lock_guard lock(supervisor_->mutex());
    connection = supervisor_->connection();
  }
  if (!connection) return false;
  PulseConnection::Lock lock(*connection);
  return connection->alive();
}

std::optional<PulseServerState> PulseBackend::query() const {
  std::shared_ptr<PulseConnection> connection;
  {
    std::lock_guard lock(supervisor_->mutex());
    connection = supervisor_->connection();
  }
  if (!connection) return std::nullopt;
  return connection->queryServer();
}

std::vector<engine::OutputInfo> PulseBackend::outputs() {
  std::vector<engine::OutputInfo> outputs;
  const std::optional<PulseServerState> server = query();
  if (!server) return outputs;
  outputs.reserve(server->sinks.size());
  for (const PulseSink& sink : server->sinks) {
    outputs.push_back(engine::OutputInfo{sink.description, sink.name, sink.name == server->defaultSink});
  }
  return outputs;
}

std::unique_ptr<engine::Port> PulseBackend::openPlayback(const engine::PlaybackRequest& request,
                                                         engine::RenderSource& source) {
  const std::optional<PulseServerState> server = query();
  std::string sinkName = request.outputId;
  // A given outputId is used as it stands, even with no server to look it up on; an index needs
  // the snapshot. With three sinks, index 2 picks the last, while 3 or -2 leaves the name empty
  // and is refused below.
  if (sinkName.empty() && server) {
    if (request.outputIndex == -1) {
      sinkName = server->defaultSink;
    } else if (request.outputIndex >= 0 && static_cast<std::size_t>(request.outputIndex) < server->sinks.size()) {
      sinkName = server->sinks[static_cast<std::size_t>(request.outputIndex)].name;
    }
  }
  const std::string label = engine::outputLabel(request);
  if (sinkName.empty()) {
    supervisor_->messages()(label + ": the server has no such output");
    return nullptr;
  }
  // Stays empty when there is no server or it lists no sink of that name; the port is opened all
  // the same.
  std::string description;
  if (server)
    for (const PulseSink& s : server->sinks)
      if (s.name == sinkName) description = s.description;
  return PulsePlaybackPort::open(supervisor_, label, request.name, sinkName, description, request.rate,
                                 request.bufferFrames, source);
}

void PulseBackend::release() {
  if (supervisor_) supervisor_->releaseOwnInput();
}

std::unique_ptr<engine::Port> PulseBackend::openLoopback(const engine::CaptureRequest& request,
                                                         engine::CaptureSink& sink) {
  return PulseLoopbackPort::open(supervisor_, request, sink);
}

}  // namespace kwelvox::backends
