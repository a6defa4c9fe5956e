#pragma once
// One output: a shared-mode, event-driven WASAPI render stream on one endpoint, fed by a
// thread of the port's own. It plays on that endpoint and on no other: when the endpoint goes
// away (AUDCLNT_E_DEVICE_INVALIDATED) the port falls silent and present() turns false.
//
// Threads: open, start and destruction on the engine's control thread; the stream is made,
// started, fed and released on the port's thread only, so COM objects never cross threads.

#include <windows.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "audio/engine/Backend.h"

namespace kwelvox::backends {

class WasapiPlaybackPort final : public engine::Port {
 public:
  // Null when the endpoint refuses the stream. `endpointId` as IMMDevice::GetId gives it.
  static std::unique_ptr<WasapiPlaybackPort> open(const std::wstring& endpointId, int rate, int bufferFrames,
                                                  engine::RenderSource& source);
  ~WasapiPlaybackPort() override;

  bool start() override;
  bool present() const override { return present_.load(std::memory_order_relaxed); }
  // A sound card's clock, never quite the captured one's.
  bool ownClock() const noexcept override { return true; }

  // The stream's buffer as the audio engine granted it, frames.
  int bufferFrames() const { return granted_.load(std::memory_order_relaxed); }
  // Frames handed to the endpoint so far.
  std::uint64_t renderedFrames() const { return rendered_.load(std::memory_order_relaxed); }

 private:
  WasapiPlaybackPort(std::wstring endpointId, int rate, int bufferFrames, engine::RenderSource& source);
  void run();

  std::wstring endpointId_;
  int rate_;
  int requestedFrames_;
  engine::RenderSource& source_;
  HANDLE stopEvent_ = nullptr;
  HANDLE startEvent_ = nullptr;
  HANDLE readyEvent_ = nullptr;  // set once the thread knows whether the stream opened
  std::atomic<bool> opened_{false};
  std::atomic<bool> started_{false};  // the thread started the stream
  std::atomic<bool> present_{false};
  std::atomic<int> granted_{0};
  std::atomic<std::uint64_t> rendered_{0};
  std::thread thread_;
};

}  // namespace kwelvox::backends
