#pragma once
// The engine's Backend on WASAPI: the active render endpoints as outputs, one shared-mode,
// event-driven stream per playback port. The audio engine converts our float stereo at the
// requested rate to each endpoint's mix format; the loopback capture of the default endpoint
// arrives the same way. Its ports follow endpoints coming and going (see EndpointWatch).
//
// Threads: any thread may call it; each call sets COM up for its thread as it needs it.

#include <memory>
#include <string>
#include <vector>

#include "audio/backends/common/Messages.h"
#include "audio/backends/wasapi/Endpoints.h"
#include "audio/engine/Backend.h"

namespace kwelvox::backends {

class EndpointWatch;

class WasapiBackend final : public engine::Backend {
 public:
  explicit WasapiBackend(MessageSink messages = toStderr);
  ~WasapiBackend() override;
  std::string name() const override { return "WASAPI"; }
  // Active render endpoints in the order Windows enumerates them.
  std::vector<engine::OutputInfo> outputs() override;
  std::unique_ptr<engine::Port> openPlayback(const engine::PlaybackRequest& request,
                                             engine::RenderSource& source) override;
  // What the default render endpoint plays (see WasapiLoopbackPort for the test seam).
  std::unique_ptr<engine::Port> openLoopback(const engine::CaptureRequest& request, engine::CaptureSink& sink) override;

 private:
  // The watch, started with the first port.
  std::shared_ptr<EndpointWatch> watch();

  // The endpoints outputs() last listed: an index means what the caller saw.
  std::vector<Endpoint> listed_;
  MessageSink messages_;
  std::shared_ptr<EndpointWatch> watch_;
};

}  // namespace kwelvox::backends
