#pragma once
// One output: a shared-mode, event-driven WASAPI render stream on one endpoint, fed by a
// thread of the port's own. It plays on that endpoint and on no other: while the endpoint is
// away (AUDCLNT_E_DEVICE_INVALIDATED, or not there at all) or refuses the stream, the port is
// silent and present() false, until the endpoint watch has the stream made there.
//
// Threads: open, start and destruction on the engine's control thread; the stream is made,
// started, fed and released on the port's thread only, so COM objects never cross threads.

#include <windows.h>

#include <memory>
#include <string>

#include "audio/backends/wasapi/ComThread.h"
#include "audio/backends/wasapi/StreamThread.h"
#include "audio/engine/Backend.h"

struct IAudioClient;
struct IAudioRenderClient;

namespace kwelvox::backends {

class EndpointWatch;

class WasapiPlaybackPort final : public engine::Port, private StreamWork {
 public:
  // Null when its thread cannot be made; the watch opens its stream (now, if it can). `endpointId`
  // as IMMDevice::GetId gives it; `label` and `name` say which output it is in the lines about
  // it ("output 2", "Speakers").
  static std::unique_ptr<WasapiPlaybackPort> open(std::shared_ptr<EndpointWatch> watch, const std::wstring& endpointId,
                                                  std::string label, std::string name, int rate, int bufferFrames,
                                                  engine::RenderSource& source);
  ~WasapiPlaybackPort() override;

  bool start() override { return thread_.start(); }
  bool present() const override { return thread_.present(); }
  // A sound card's clock, never quite the captured one's.
  bool ownClock() const noexcept override { return true; }

  const std::wstring& endpointId() const { return endpointId_; }
  const std::string& label() const { return label_; }
  const std::string& name() const { return name_; }
  // The watch's side: makes the stream on the port's endpoint (true when it plays), or drops it.
  bool play() { return thread_.moveTo(endpointId_); }
  void silence() { thread_.moveTo(std::wstring()); }

 private:
  WasapiPlaybackPort(std::shared_ptr<EndpointWatch> watch, std::wstring endpointId, std::string label, std::string name,
                     int rate, int bufferFrames, engine::RenderSource& source);
  bool openStream(IMMDeviceEnumerator* devices, const std::wstring& endpointId) override;
  bool startStream() override;
  void closeStream() override;
  HANDLE serviceEvent() const override { return bufferEvent_; }
  bool service() override;

  std::shared_ptr<EndpointWatch> watch_;
  std::wstring endpointId_;
  std::string label_;
  std::string name_;
  int rate_;
  int requestedFrames_;
  engine::RenderSource& source_;
  // The stream thread's own.
  HANDLE bufferEvent_ = nullptr;
  ComPtr<IAudioClient> client_;
  ComPtr<IAudioRenderClient> renderClient_;
  UINT32 size_ = 0;
  StreamThread thread_;
};

}  // namespace kwelvox::backends
