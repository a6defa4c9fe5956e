#include "audio/backends/PulseBackend.h"

#include "audio/backends/PulseLoopbackPort.h"
#include "audio/backends/PulsePlaybackPort.h"

namespace kwelvox::backends {

PulseBackend::PulseBackend(const PulseOptions& options) : connection_(PulseConnection::Connect(options)) {}

PulseBackend::~PulseBackend() = default;

std::string PulseBackend::Name() const { return "PulseAudio"; }

bool PulseBackend::Connected() const {
  if (!connection_) return false;
  PulseConnection::Lock lock(*connection_);
  return connection_->Alive();
}

std::optional<PulseServerState> PulseBackend::Query() const {
  if (!connection_) return std::nullopt;
  return connection_->QueryServer();
}

std::vector<engine::OutputInfo> PulseBackend::Outputs() {
  std::vector<engine::OutputInfo> outputs;
  const std::optional<PulseServerState> server = Query();
  if (!server) return outputs;
  outputs.reserve(server->sinks.size());
  for (const PulseSink& sink : server->sinks) {
    outputs.push_back(engine::OutputInfo{sink.description, sink.name, sink.name == server->defaultSink});
  }
  return outputs;
}

std::unique_ptr<engine::Port> PulseBackend::OpenPlayback(const engine::PlaybackRequest& request,
                                                         engine::RenderSource& source) {
  const std::optional<PulseServerState> server = Query();
  if (!server) return nullptr;
  std::string sinkName;
  if (request.outputIndex == -1) {
    sinkName = server->defaultSink;
  } else if (request.outputIndex >= 0 && static_cast<std::size_t>(request.outputIndex) < server->sinks.size()) {
    sinkName = server->sinks[static_cast<std::size_t>(request.outputIndex)].name;
  }
  if (sinkName.empty()) return nullptr;
  return PulsePlaybackPort::Open(connection_, sinkName, request.rate, request.bufferFrames, source);
}

std::unique_ptr<engine::Port> PulseBackend::OpenLoopback(const engine::CaptureRequest& request,
                                                         engine::CaptureSink& sink) {
  const std::optional<PulseServerState> server = Query();
  if (!server) return nullptr;
  for (const PulseSink& s : server->sinks) {
    if (s.name == server->defaultSink) return PulseLoopbackPort::Open(connection_, s.monitorSource, request, sink);
  }
  return nullptr;
}

}  // namespace kwelvox::backends
