#pragma once
// The engine's Backend on a PulseAudio server (or PipeWire's pulse server).
//
// Connects once, in the constructor, within options.connectTimeout (a refused connection
// fails at once). Without a server, or once the server has gone away, it stays offline:
// Outputs() is empty, Open* return null and ports already open fall silent. It does not
// reconnect; restarting the program picks up a new server.
//
// Threads: every method on the control thread (see engine/Backend.h). Render and Captured run
// on the libpulse mainloop thread this backend owns.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/backends/PulseConnection.h"
#include "audio/engine/Backend.h"

namespace kwelvox::backends {

class PulseBackend final : public engine::Backend {
 public:
  explicit PulseBackend(const PulseOptions& options = PulseOptions{});
  ~PulseBackend() override;

  std::string Name() const override;
  // Sinks in server index order: name = description, id = sink name.
  std::vector<engine::OutputInfo> Outputs() override;
  // outputIndex -1: the default sink, resolved to its name now and pinned to it.
  std::unique_ptr<engine::Port> OpenPlayback(const engine::PlaybackRequest& request,
                                             engine::RenderSource& source) override;
  // The monitor of the default sink, resolved now and pinned to it.
  std::unique_ptr<engine::Port> OpenLoopback(const engine::CaptureRequest& request, engine::CaptureSink& sink) override;

  // True while the server connection is up.
  bool Connected() const;

 private:
  std::optional<PulseServerState> Query() const;

  std::shared_ptr<PulseConnection> connection_;
};

}  // namespace kwelvox::backends
