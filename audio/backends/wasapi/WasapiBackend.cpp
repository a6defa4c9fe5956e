/*
 * Lists the active render endpoints and turns playback and capture requests into ports. A request
 * by index is looked up in the list that outputs() left in listed_, so outputs() has to run first;
 * a request by ID or for the default asks Windows afresh. Playback and loopback ports share one
 * EndpointWatch, and each port makes its stream later, on its own thread.
 */
#include "audio/backends/wasapi/WasapiBackend.h"

#include <mmdeviceapi.h>

#include "audio/backends/wasapi/ComThread.h"
#include "audio/backends/wasapi/EndpointWatch.h"
#include "audio/backends/wasapi/Endpoints.h"
#include "audio/backends/wasapi/WasapiLoopbackPort.h"
#include "audio/backends/wasapi/WasapiPlaybackPort.h"
#include "base/Utf16.h"

namespace kwelvox::backends {

WasapiBackend::WasapiBackend(MessageSink messages) : messages_(std::move(messages)) {}
WasapiBackend::~WasapiBackend() = default;

std::vector<engine::OutputInfo> WasapiBackend::outputs() {
  ComThread com;
  std::vector<engine::OutputInfo> list;
  ComPtr<IMMDeviceEnumerator> devices;
  if (!com.usable() || !makeEnumerator(devices)) return list;
  const std::wstring defaultId = defaultRenderEndpoint(devices.get());
  // Replaced only once COM and the enumerator work, so a failed call returns an empty list but
  // leaves the earlier one for indexes.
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
  // A null watch is tried again at the next call. The ports get a shared pointer, so the watch can
  // outlive the backend.
  if (!watch_) watch_ = EndpointWatch::start(messages_);
  return watch_;
}

std::unique_ptr<engine::Port> WasapiBackend::openPlayback(const engine::PlaybackRequest& request,
                                                          engine::RenderSource& source) {
  const std::string label = engine::outputLabel(request);
  Endpoint endpoint;
  {
    // The lookup needs COM only inside this block. The enumerator is declared after com and so is
    // destroyed before it.
    ComThread com;
    ComPtr<IMMDeviceEnumerator> devices;
    if (!com.usable() || !makeEnumerator(devices)) return nullptr;
    // An index of -1 becomes a huge number here, so the branch below tests the sign before it uses
    // this.
    const auto listed = static_cast<std::size_t>(request.outputIndex);
    if (!request.outputId.empty()) {
      // An endpoint named by its ID may be away now: the port plays once it is there.
      endpoint.id = Widen(request.outputId);
      for (const Endpoint& e : activeRenderEndpoints(devices.get()))
        if (e.id == endpoint.id) endpoint = e;
      if (endpoint.name.empty()) endpoint.name = request.outputId;
    } else if (request.outputIndex >= 0 && listed < listed_.size()) {
      // An index means what the caller saw in outputs(), even if Windows enumerates in another order now.
      endpoint = listed_[listed];
    } else if (request.outputIndex == -1) {
      // If the default is not among the active endpoints, endpoint stays empty and the request
      // ends at the message below.
      const std::wstring id = defaultRenderEndpoint(devices.get());
      for (const Endpoint& e : activeRenderEndpoints(devices.get()))
        if (e.id == id) endpoint = e;
    }
  }
  // Also reached by an index past the list, such as 3 with three outputs listed, and by one below
  // -1.
  if (endpoint.id.empty()) {
    messages_(label + ": Windows has no such output");
    return nullptr;
  }
  return WasapiPlaybackPort::open(watch(), endpoint.id, label, endpoint.name, request.rate, request.bufferFrames,
                                  source);
}

std::unique_ptr<engine::Port> WasapiBackend::openLoopback(const engine::CaptureRequest& request,
                                                          engine::CaptureSink& sink) {
  return WasapiLoopbackPort::open(watch(), request, sink);
}

}  // namespace kwelvox::backends
