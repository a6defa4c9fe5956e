#pragma once
// The capture: a shared-mode loopback stream on the default render endpoint, in float stereo
// at the requested rate, read by a thread of the port's own and handed to the CaptureSink.
// Windows sends no packets at all while nothing plays; the port then delivers silence at the
// stream's pace, never old data again.
//
// Test seam: KWELVOX_WASAPI_CAPTURE_FROM names a capture endpoint (its friendly name, such as
// "Monitor of kw_in") to read instead, without the loopback flag; wine 8 has no loopback.
//
// Threads: open, start and destruction on the control thread; COM objects live on the port's
// thread only.

#include <windows.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine/Backend.h"

namespace kwelvox::backends {

class WasapiLoopbackPort final : public engine::Port {
 public:
  // Null when no endpoint can be captured.
  static std::unique_ptr<WasapiLoopbackPort> open(const engine::CaptureRequest& request, engine::CaptureSink& sink);
  ~WasapiLoopbackPort() override;

  bool start() override;
  bool present() const override { return present_.load(std::memory_order_relaxed); }
  std::uint64_t lostFrames() const noexcept override { return lost_.load(std::memory_order_relaxed); }

  // The name of the seam's environment variable.
  static constexpr const char* kCaptureFromVariable = "KWELVOX_WASAPI_CAPTURE_FROM";

 private:
  WasapiLoopbackPort(const engine::CaptureRequest& request, engine::CaptureSink& sink, std::wstring captureFrom);
  void run();

  int rate_;
  int periodFrames_;
  int bufferFrames_;
  engine::CaptureSink& sink_;
  std::wstring captureFrom_;    // empty: loopback of the default render endpoint
  std::vector<float> silence_;  // made before the thread runs: it never allocates
  HANDLE stopEvent_ = nullptr;
  HANDLE startEvent_ = nullptr;
  HANDLE readyEvent_ = nullptr;
  std::atomic<bool> opened_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> present_{false};
  std::atomic<std::uint64_t> lost_{0};
  std::thread thread_;
};

}  // namespace kwelvox::backends
