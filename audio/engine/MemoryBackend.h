#pragma once
// A backend whose clock the caller drives: it pulls device output and pushes capture blocks
// itself. Used by tests and by offline renders. Any output index opens.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "audio/engine/Backend.h"

namespace kwelvox::engine {

class MemoryBackend final : public Backend {
 public:
  explicit MemoryBackend(std::vector<OutputInfo> outputs = {}) : outputs_(std::move(outputs)) {}

  std::string name() const override { return "memory"; }
  std::vector<OutputInfo> outputs() override { return outputs_; }
  std::unique_ptr<Port> openPlayback(const PlaybackRequest& request, RenderSource& source) override;
  std::unique_ptr<Port> openLoopback(const CaptureRequest& request, CaptureSink& sink) override;

  // Renders `frames` from the output opened with `outputIndex` into `out`; false (and silence)
  // when that output is not open and started.
  bool pull(int outputIndex, float* out, int frames);
  // Delivers one capture block as the sound server would; false when capture is not running.
  bool pushCapture(const float* data, int frames);
  const CaptureRequest* loopbackRequest() const { return loopbackOpen_ ? &loopback_ : nullptr; }
  const PlaybackRequest* playbackOf(int outputIndex) const;
  // The server's list changing (a device unplugged, numbers shifting).
  void setOutputs(std::vector<OutputInfo> outputs) { outputs_ = std::move(outputs); }
  // An open output's device going away (false) and coming back: its port says so.
  void setPresent(int outputIndex, bool present);
  // Clocks that differ, as on a real machine: playback ports opened from now on say their clocks
  // are their own, and the engine's time is what setTime last said.
  void simulateClocks() { simulated_ = true; }
  void setTime(std::int64_t ns) { time_.now.store(ns, std::memory_order_relaxed); }
  const Clock& timeSource() const noexcept override { return simulated_ ? time_ : steadyClock(); }

 private:
  class MemoryPort;
  struct SetClock final : Clock {
    std::atomic<std::int64_t> now{0};
    std::int64_t nowNs() const noexcept override { return now.load(std::memory_order_relaxed); }
  };
  struct Output {
    RenderSource* source = nullptr;
    PlaybackRequest request;
    bool started = false;
    std::shared_ptr<std::atomic<bool>> present = std::make_shared<std::atomic<bool>>(true);
  };
  std::vector<OutputInfo> outputs_;
  std::map<int, Output> open_;
  CaptureSink* sink_ = nullptr;
  CaptureRequest loopback_;
  bool loopbackOpen_ = false;
  bool loopbackStarted_ = false;
  bool simulated_ = false;
  SetClock time_;
};

// Installs as the process's engine one whose devices are all virtual, on a memory backend,
// and returns that backend: the caller is the clock (offline renders, benchmarks).
MemoryBackend& installVirtualDeviceEngine();

}  // namespace kwelvox::engine
