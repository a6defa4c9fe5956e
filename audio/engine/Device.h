#pragma once
// An opened output device: mixes its playing streams and hands the sum, through a peak limiter,
// to its port (a sound-server playback stream, the "No sound" clock, or a test's pull).
//
// Its streams share one rate. When that is not the device's, or the port plays on a clock of
// its own, the mix is converted on its way out (dsp::RateConverter); otherwise it passes as
// mixed, bit for bit. On a clock of its own a loop (dsp::DriftController) trims the conversion
// so that its streams' queues stay where they settled: the sound is played a few ppm faster or
// slower rather than skipped or repeated now and then. One converter for all its streams keeps
// them in step with each other.

#include <array>
#include <atomic>
#include <memory>
#include <vector>

#include "audio/dsp/DriftController.h"
#include "audio/dsp/Limiter.h"
#include "audio/dsp/RateConverter.h"
#include "audio/engine/Backend.h"
#include "audio/engine/RealtimeSwap.h"
#include "audio/engine/Stream.h"

namespace kwelvox::engine {

// How a device follows its clock; playback thread, for tests.
struct ClockFollowing {
  double trim;     // the conversion runs 1 + trim times as fast as nominal
  double errorMs;  // the queues' last averaged fill minus its target
  double targetMs;
};

class Device final : public RenderSource, private dsp::RateConverter::Source {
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

  int number() const noexcept { return number_; }
  int rate() const noexcept { return rate_; }
  const OutputInfo& info() const noexcept { return info_; }
  // Not started yet, or its port is there now.
  bool present() const { return !started_ || (port_ && port_->present()); }

  // Control thread. A device takes streams of one rate, the first one's.
  bool accepts(int streamRate) const noexcept { return sourceRate_ == 0 || streamRate == sourceRate_; }
  void addStream(Stream* stream);
  // Its streams learn whether the port plays on a clock of its own before it starts.
  void setPort(std::unique_ptr<Port> port);
  Port* getPort() const noexcept { return port_.get(); }
  bool started() const noexcept { return started_; }
  void markStarted() noexcept { started_ = true; }

  // Playback thread: the mix of the playing streams through the limiter, never NaN, below
  // its -1 dBFS ceiling, latency() frames late.
  void render(float* out, int frames) noexcept override;
  // Frames the limiter delays everything this device plays: about 2 ms at any rate.
  int latency() const noexcept { return limiter_.latency(); }
  // Any thread: what the streams dropped when pushed or skipped to keep latency bounded.
  std::uint64_t droppedFrames() const noexcept override;
  ClockFollowing following() const noexcept;

 private:
  // The streams' mix at their rate: what plays when nothing is converted, and the converter's input.
  void pull(float* out, int frames) noexcept override;
  void followClock(int frames) noexcept;
  void updateConverting() noexcept;  // control thread, once the clock or the streams' rate is known
  struct StreamList {
    std::vector<Stream*> streams;
  };
  int number_;
  int rate_;
  OutputInfo info_;
  RealtimeSwap<StreamList> streams_;
  dsp::Limiter limiter_;  // playback thread only, once constructed
  int sourceRate_ = 0;
  std::atomic<bool> converting_{false};
  dsp::RateConverter converter_;       // prepared with the first stream; then playback thread
  dsp::DriftController controller_;    // playback thread; its maxTrim bounds the converter's
  std::uint64_t jumps_ = 0;            // playback thread: the streams' jumps seen
  // The same streams for readers on other threads (the backend's reports).
  std::array<std::atomic<Stream*>, kMaxStreams> counted_{};
  std::atomic<int> countedStreams_{0};
  std::unique_ptr<Port> port_;
  bool ownClock_ = false;
  bool started_ = false;
};

}  // namespace kwelvox::engine
