#include "audio/backends/wasapi/WasapiBackend.h"

#include <mmdeviceapi.h>

#include "audio/backends/wasapi/ComThread.h"
#include "audio/backends/wasapi/EndpointWatch.h"
#include "audio/backends/wasapi/Endpoints.h"
#include "audio/backends/wasapi/WasapiLoopbackPort.h"
#include "audio/backends/wasapi/WasapiPlaybackPort.h"
#include "config/Utf16.h"

namespace kwelvox::backends {

WasapiBackend::WasapiBackend() = default;
WasapiBackend::~WasapiBackend() = default;

std::vector<engine::OutputInfo> WasapiBackend::outputs() {
  ComThread com;
  std::vector<engine::OutputInfo> list;
  ComPtr<IMMDeviceEnumerator> devices;
  if (!com.usable() || !makeEnumerator(devices)) return list;
  const std::wstring defaultId = defaultRenderEndpoint(devices.get());
  listed_ = activeRenderEndpoints(devices.get());
  for (const Endpoint& endpoint : listed_) {
    engine::OutputInfo info;
    info.id = Narrow(endpoint.id);
    info.name = endpoint.name;
    info.isDefault = !endpoint.id.empty() && endpoint.id == defaultId;
    list.push_back(std::move(info));
  }
  return list;
}

std::shared_ptr<EndpointWatch> WasapiBackend::watch() {
  if (!watch_) watch_ = EndpointWatch::start();
  return watch_;
}

std::unique_ptr<engine::Port> WasapiBackend::openPlayback(const engine::PlaybackRequest& request,
                                                          engine::RenderSource& source) {
  const std::string label =
      "output " + (request.outputIndex == -1 ? std::string("-1") : std::to_string(request.outputIndex + 1));
  Endpoint endpoint;
  {
    ComThread com;
    ComPtr<IMMDeviceEnumerator> devices;
    if (!com.usable() || !makeEnumerator(devices)) return nullptr;
    const auto listed = static_cast<std::size_t>(request.outputIndex);
    // An index means what the caller saw in outputs(), even if Windows enumerates in another order now.
    if (request.outputIndex >= 0 && listed < listed_.size()) {
      endpoint = listed_[listed];
    } else if (request.outputIndex == -1) {
      const std::wstring id = defaultRenderEndpoint(devices.get());
      for (const Endpoint& e : activeRenderEndpoints(devices.get()))
        if (e.id == id) endpoint = e;
    }
  }
  if (endpoint.id.empty()) {
    EndpointWatch::say(label + ": Windows has no such output");
    return nullptr;
  }
  const std::string who = label + " \"" + endpoint.name + "\"";
  auto port =
      WasapiPlaybackPort::open(watch(), endpoint.id, label, endpoint.name, request.rate, request.bufferFrames, source);
  EndpointWatch::say(who + (port ? " opened" : ": the endpoint refused the stream"));
  return port;
}

std::unique_ptr<engine::Port> WasapiBackend::openLoopback(const engine::CaptureRequest& request,
                                                          engine::CaptureSink& sink) {
  std::wstring id;
  {
    ComThread com;
    ComPtr<IMMDeviceEnumerator> devices;
    if (!com.usable() || !makeEnumerator(devices)) return nullptr;
    id = defaultRenderEndpoint(devices.get());
  }
  if (id.empty()) {
    EndpointWatch::say("nothing to capture: Windows has no default output");
    return nullptr;
  }
  auto port = WasapiLoopbackPort::open(watch(), id, request, sink);
  if (!port) EndpointWatch::say("cannot capture the default output: it refused the loopback stream");
  return port;
}

}  // namespace kwelvox::backends
