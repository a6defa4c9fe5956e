#pragma once
// The engine's Backend natively on PipeWire: the capture and each output are streams in the
// graph (see PipeWireStream), their callbacks in PipeWire's real-time data thread.
//
// It follows the same device rules as every backend (audio/backends/common/DeviceRules.h): the
// registry's sinks and the "default" metadata are its snapshot; each output stays on its own
// sink, the capture follows the default except onto one of our outputs, and everything falls
// silent while the server is away and opens again once it is back. Its outputs are the sinks
// in the order, and by the names, that PipeWire's PulseAudio service lists them, so that a
// device number means the same device on either path.
//
// Threads: every method on the control thread (see engine/Backend.h). A thread of its own
// carries out the rules; it sleeps between the server's events.

#include <memory>
#include <string>
#include <vector>

#include "audio/backends/pipewire/PipeWireCore.h"
#include "audio/engine/Backend.h"

namespace kwelvox::backends {

class PipeWireSupervisor;

class PipeWireBackend final : public engine::Backend {
 public:
  explicit PipeWireBackend(const PipeWireOptions& options = PipeWireOptions{});
  ~PipeWireBackend() override;

  std::string name() const override { return "PipeWire"; }
  // Sinks by node id: name = description, id = node name.
  std::vector<engine::OutputInfo> outputs() override;
  std::unique_ptr<engine::Port> openPlayback(const engine::PlaybackRequest& request,
                                             engine::RenderSource& source) override;
  std::unique_ptr<engine::Port> openLoopback(const engine::CaptureRequest& request, engine::CaptureSink& sink) override;
  bool serverPresent() const override;
  // A null sink of its own (the adapter factory's support.null-audio-sink).
  bool makesDevices() const override { return true; }
  void release() override;

 private:
  std::shared_ptr<PipeWireSupervisor> supervisor_;
};

}  // namespace kwelvox::backends
