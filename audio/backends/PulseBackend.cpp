/*
 * Lists the sound server's outputs and opens playback and loopback ports on them, all over one
 * connection made at construction. Each listing or opening queries the server afresh, so an index
 * is matched against the sinks of that moment. Without a connection or an answer, callers get an
 * empty list or a null port.
 */
#include "audio/backends/PulseBackend.h"

#include <cstdio>

#include "audio/backends/PulseLoopbackPort.h"
#include "audio/backends/PulsePlaybackPort.h"

namespace kwelvox::backends {

PulseBackend::PulseBackend(const PulseOptions& options) : connection_(PulseConnection::Connect(options)) {}

PulseBackend::~PulseBackend() = default;

std::string PulseBackend::Name() const { return "PulseAudio"; }

bool PulseBackend::Connected() const {
  if (!connection_) return false;
  // The null test has to come first, since taking the lock dereferences the connection.
  PulseConnection::Lock lock(*connection_);
  return connection_->Alive();
}

std::optional<PulseServerState> PulseBackend::Query() const {
  if (!connection_) return std::nullopt;
  return connection_->QueryServer();
}

// OpenPlayback uses a position in this list as its outputIndex, so keep the server's order and
// leave no sink out.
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
  // Messages count outputs from 1 while the index counts from 0: with three sinks, index 2 opens
  // the third and prints "3"; index 3 finds no name and ends below with a null port.
  const std::string number = request.outputIndex == -1 ? "-1" : std::to_string(request.outputIndex + 1);
  if (sinkName.empty()) {
    std::fprintf(stderr, "kwelvox: output %s: the server has no such output\n", number.c_str());
    return nullptr;
  }
  const PulseSink* sink = nullptr;
  // The record only supplies the description for the messages; a default sink missing from the
  // list is still tried by name.
  for (const PulseSink& s : server->sinks) sink = s.name == sinkName ? &s : sink;
  const std::string description = sink ? sink->description : "";
  auto port = PulsePlaybackPort::Open(connection_, sinkName, request.rate, request.bufferFrames, source);
  if (port) {
    std::fprintf(stderr, "kwelvox: output %s %s \"%s\" opened\n", number.c_str(), sinkName.c_str(),
                 description.c_str());
  } else {
    std::fprintf(stderr, "kwelvox: output %s %s \"%s\": the server refused the stream\n", number.c_str(),
                 sinkName.c_str(), description.c_str());
  }
  return port;
}

std::unique_ptr<engine::Port> PulseBackend::OpenLoopback(const engine::CaptureRequest& request,
                                                         engine::CaptureSink& sink) {
  const std::optional<PulseServerState> server = Query();
  if (!server) return nullptr;
  // The default sink is looked up in the list because its record holds the monitor source to
  // record from. The first match settles the result, even when the server refuses the stream; the
  // message after the loop is reached only when no listed sink is the default.
  for (const PulseSink& s : server->sinks) {
    if (s.name != server->defaultSink) continue;
    auto port = PulseLoopbackPort::Open(connection_, s.monitorSource, request, sink);
    if (port) {
      std::fprintf(stderr, "kwelvox: capturing what %s \"%s\" plays, in blocks of %d frames\n", s.name.c_str(),
                   s.description.c_str(), port->PeriodFrames());
    } else {
      std::fprintf(stderr, "kwelvox: cannot capture %s: the server refused the stream\n", s.monitorSource.c_str());
    }
    return port;
  }
  std::fprintf(stderr, "kwelvox: nothing to capture: the server has no default output\n");
  return nullptr;
}

}  // namespace kwelvox::backends
