#pragma once
// An opened output device: mixes its playing streams at the device rate and hands the sum,
// through a peak limiter, to its port (a sound-server playback stream, the "No sound" clock,
// or a test's pull).

#include <array>
#include <atomic>
#include <memory>
#include <vector>

#include "audio/dsp/Limiter.h"
#include "audio/engine/Backend.h"
#include "audio/engine/RealtimeSwap.h"
#include "audio/engine/Stream.h"

namespace kwelvox::engine {

class Device final : public RenderSource {
 public:
  static constexpr int kMaxStreams = 64;

  // `info`: the output as the backend described it when the device was initialised.
  Device(int number, int rate, OutputInfo info = {})
      : number_(number),
        rate_(rate),
        info_(std::move(info)),
        streams_(std::make_unique<StreamList>()),
        limiter_(rate) {}
  ~Device() override;

  int Number() const noexcept { return number_; }
  int Rate() const noexcept { return rate_; }
  const OutputInfo& Info() const noexcept { return info_; }
  // Not started yet, or its port is there now.
  bool Present() const { return !started_ || (port_ && port_->Present()); }

  // Control thread.
  void AddStream(Stream* stream);
  // Its streams learn whether the port plays on a clock of its own before it starts.
  void SetPort(std::unique_ptr<Port> port);
  Port* GetPort() const noexcept { return port_.get(); }
  bool Started() const noexcept { return started_; }
  void MarkStarted() noexcept { started_ = true; }

  // Playback thread: the mix of the playing streams through the limiter, never NaN, below
  // its -1 dBFS ceiling, Latency() frames late.
  void Render(float* out, int frames) noexcept override;
  // Frames the limiter delays everything this device plays: about 2 ms at any rate.
  int Latency() const noexcept { return limiter_.latency(); }
  // Any thread: what the streams dropped when pushed or skipped to keep latency bounded.
  std::uint64_t DroppedFrames() const noexcept override;

 private:
  struct StreamList {
    std::vector<Stream*> streams;
  };
  int number_;
  int rate_;
  OutputInfo info_;
  RealtimeSwap<StreamList> streams_;
  dsp::Limiter limiter_;  // playback thread only, once constructed
  // The same streams for readers on other threads (the backend's reports).
  std::array<std::atomic<Stream*>, kMaxStreams> counted_{};
  std::atomic<int> countedStreams_{0};
  std::unique_ptr<Port> port_;
  bool ownClock_ = false;
  bool started_ = false;
};

}  // namespace kwelvox::engine
