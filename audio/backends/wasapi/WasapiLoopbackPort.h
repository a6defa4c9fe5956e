#pragma once
// The capture: a shared-mode loopback stream on a render endpoint (the default one, as the
// endpoint watch chooses), in float stereo at the requested rate, read by a thread of the
// port's own and handed to the CaptureSink in blocks of exactly the period. Windows sends no
// packets at all while nothing plays; the port then delivers silence at the stream's pace,
// never old data again. When reading falls behind by more than the backlog allows, the oldest
// frames are discarded (CaptureBacklog), as on Linux.
//
// Test seam: with KWELVOX_WASAPI_CAPTURE_FROM=monitor the port reads the capture endpoint
// named "Monitor of <the render endpoint's name>" (as wine names a PulseAudio sink's monitor)
// instead of the loopback stream, which wine 8 cannot make.
//
// Threads: open, start and destruction on the control thread; COM objects live on the port's
// thread only.

#include <windows.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "audio/backends/common/CaptureBacklog.h"
#include "audio/backends/wasapi/ComThread.h"
#include "audio/backends/wasapi/StreamThread.h"
#include "audio/engine/Backend.h"

struct IAudioClient;
struct IAudioCaptureClient;

namespace kwelvox::backends {

class EndpointWatch;

class WasapiLoopbackPort final : public engine::Port, private StreamWork {
 public:
  // Null when its thread cannot be made; the watch opens its stream on the default endpoint
  // (now, if it can).
  static std::unique_ptr<WasapiLoopbackPort> open(std::shared_ptr<EndpointWatch> watch,
                                                  const engine::CaptureRequest& request, engine::CaptureSink& sink);
  ~WasapiLoopbackPort() override;

  bool start() override { return thread_.start(); }
  bool present() const override { return thread_.present(); }
  std::uint64_t lostFrames() const noexcept override { return lost_.load(std::memory_order_relaxed); }

  int periodFrames() const { return periodFrames_; }
  // The render endpoint captured now; empty while capture waits or was lost.
  std::wstring endpoint() const { return thread_.endpoint(); }
  // The watch's side: captures `endpointId` from now on (empty: nothing, for now); true when
  // it does.
  bool captureFrom(std::wstring endpointId) { return thread_.moveTo(std::move(endpointId)); }

  // The name of the seam's environment variable, and the value that turns it on.
  // The endpoints that may be the default while capture runs (CaptureRequest::whenDefault).
  const std::vector<std::string>& whenDefault() const { return whenDefault_; }

  static constexpr const char* kCaptureFromVariable = "KWELVOX_WASAPI_CAPTURE_FROM";
  static constexpr const char* kFromMonitor = "monitor";

 private:
  WasapiLoopbackPort(std::shared_ptr<EndpointWatch> watch, const engine::CaptureRequest& request,
                     engine::CaptureSink& sink, bool fromMonitor);
  bool openStream(IMMDeviceEnumerator* devices, const std::wstring& endpointId) override;
  bool startStream() override;
  void closeStream() override;
  HANDLE serviceEvent() const override { return nullptr; }
  DWORD serviceEveryMs() const override { return pollMs_; }
  bool service() override;
  // Gathers frames (null: silence) into blocks of the period and hands each full one over.
  void deliver(const float* data, std::int64_t frames);

  std::shared_ptr<EndpointWatch> watch_;
  int rate_;
  int periodFrames_;
  int bufferFrames_;
  engine::CaptureSink& sink_;
  bool fromMonitor_;
  std::vector<std::string> whenDefault_;
  std::vector<float> staging_;  // one period, made before the thread runs: it never allocates
  int staged_ = 0;
  CaptureBacklog backlog_;
  std::atomic<std::uint64_t> lost_{0};
  // The stream thread's own.
  ComPtr<IAudioClient> client_;
  ComPtr<IAudioCaptureClient> capture_;
  DWORD pollMs_ = 5;
  bool sinkWants_ = true;  // the sink has not asked us to stop
  std::int64_t lastDelivery_ = 0;
  std::int64_t lastPacket_ = 0;
  UINT64 nextPosition_ = 0;  // where the next packet should start, in the stream's frames
  bool positionKnown_ = false;
  StreamThread thread_;
};

}  // namespace kwelvox::backends
