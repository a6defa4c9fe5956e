#pragma once
// An opened output device: mixes its playing streams at the device rate and hands the sum to
// its port (a sound-server playback stream, the "No sound" clock, or a test's pull).

#include <memory>
#include <vector>

#include "audio/engine/Backend.h"
#include "audio/engine/RealtimeSwap.h"
#include "audio/engine/Stream.h"

namespace kwelvox::engine {

class Device final : public RenderSource {
 public:
  Device(int number, int rate) : number_(number), rate_(rate), streams_(std::make_unique<StreamList>()) {}
  ~Device() override;

  int Number() const noexcept { return number_; }
  int Rate() const noexcept { return rate_; }

  // Control thread.
  void AddStream(Stream* stream);
  void SetPort(std::unique_ptr<Port> port) { port_ = std::move(port); }
  Port* GetPort() const noexcept { return port_.get(); }
  bool Started() const noexcept { return started_; }
  void MarkStarted() noexcept { started_ = true; }

  // Playback thread: the mix of the playing streams, never NaN, within full scale.
  void Render(float* out, int frames) noexcept override;

 private:
  struct StreamList {
    std::vector<Stream*> streams;
  };
  int number_;
  int rate_;
  RealtimeSwap<StreamList> streams_;
  std::unique_ptr<Port> port_;
  bool started_ = false;
};

}  // namespace kwelvox::engine
