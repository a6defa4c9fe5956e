#pragma once
// The engine's Backend on a PulseAudio server (or PipeWire's pulse server).
//
// Connects in the constructor, within options.connectTimeout (a refused connection fails at
// once), and keeps trying while there is no server. Its ports stay valid whatever the server
// does: PulseSupervisor keeps each on its own sink and the capture on the default output's
// monitor, across the server going away and coming back, sinks unplugged and plugged again,
// and changes of the default. While the server is away, outputs() is empty, an output by
// number cannot be opened, and the ports are silent.
//
// Threads: every method on the control thread (see engine/Backend.h). Render and Captured run
// on the thread of the connection there is at the time, one at a time.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/backends/pulse/PulseConnection.h"
#include "audio/engine/Backend.h"

namespace kwelvox::backends {

class PulseSupervisor;

class PulseBackend final : public engine::Backend {
 public:
  explicit PulseBackend(const PulseOptions& options = PulseOptions{});
  ~PulseBackend() override;

  std::string name() const override;
  // Sinks in server index order: name = description, id = sink name.
  std::vector<engine::OutputInfo> outputs() override;
  // By outputId (a sink name) when given, else by index; -1: the default sink, resolved to its
  // name now and kept to it.
  std::unique_ptr<engine::Port> openPlayback(const engine::PlaybackRequest& request,
                                             engine::RenderSource& source) override;
  // The monitor of the default sink; it follows the default from then on.
  std::unique_ptr<engine::Port> openLoopback(const engine::CaptureRequest& request, engine::CaptureSink& sink) override;

  // True while the server connection is up.
  bool connected() const;
  bool serverPresent() const override { return connected(); }
  // A null sink of its own (module-null-sink), where the server loads modules.
  bool makesDevices() const override { return true; }
  void release() override;

 private:
  std::optional<PulseServerState> query() const;

  std::shared_ptr<PulseSupervisor> supervisor_;
};

}  // namespace kwelvox::backends
