/*
 * Runs device output and capture without hardware or a thread of its own: pull and pushCapture do
 * the work on the caller's thread. Opening records the request with its source or sink and returns
 * a port, whose start and destruction change that record. Before the start, and once the port is
 * gone, a pull gives silence and a push delivers nothing. The ports call back into the backend, so
 * they must be destroyed before it.
 */
#include "audio/engine/MemoryBackend.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "audio/engine/Engine.h"

namespace kwelvox::engine {

class MemoryBackend::MemoryPort final : public Port {
 public:
  MemoryPort(std::function<void()> start, std::function<void()> close,
             std::shared_ptr<std::atomic<bool>> present = std::make_shared<std::atomic<bool>>(true),
             bool ownClock = false)
      : start_(std::move(start)), close_(std::move(close)), present_(std::move(present)), ownClock_(ownClock) {}
  ~MemoryPort() override { close_(); }
  bool start() override {
    start_();
    return true;
  }
  bool present() const override { return present_->load(); }
  bool ownClock() const noexcept override { return ownClock_; }

 private:
  std::function<void()> start_, close_;
  std::shared_ptr<std::atomic<bool>> present_;
  bool ownClock_;
};

std::unique_ptr<Port> MemoryBackend::openPlayback(const PlaybackRequest& request, RenderSource& source) {
  const int index = request.outputIndex;
  open_[index] = Output{&source, request, false};
  // An output named by an id that is not listed waits for it, as on a sound server.
  const bool listed = request.outputId.empty() || std::any_of(outputs_.begin(), outputs_.end(), [&](const OutputInfo& o) {
                        return o.id == request.outputId;
                      });
  // The map entry and the port share this flag, so setPresent, which writes through the entry,
  // changes what the port reports.
  open_[index].present->store(listed);
  return std::make_unique<MemoryPort>([this, index] { open_[index].started = true; },
                                      [this, index] { open_.erase(index); }, open_[index].present, simulated_);
}

std::unique_ptr<Port> MemoryBackend::openLoopback(const CaptureRequest& request, CaptureSink& sink) {
  sink_ = &sink;
  loopback_ = request;
  loopbackOpen_ = true;
  // Destroying the port clears the sink pointer too, so a later push cannot reach a sink that may
  // be gone.
  return std::make_unique<MemoryPort>([this] { loopbackStarted_ = true; },
                                      [this] { loopbackOpen_ = loopbackStarted_ = false, sink_ = nullptr; });
}

bool MemoryBackend::pull(int outputIndex, float* out, int frames) {
  auto it = open_.find(outputIndex);
  if (it == open_.end() || !it->second.started) {
    std::memset(out, 0, sizeof(float) * 2 * static_cast<size_t>(frames));
    return false;
  }
  it->second.source->render(out, frames);
  return true;
}

bool MemoryBackend::pushCapture(const float* data, int frames) {
  if (!loopbackStarted_ || !sink_) return false;
  // A sink that returns false ends the capture: later pushes return false, while this one still
  // counts as delivered.
  if (!sink_->captured(data, frames)) loopbackStarted_ = false;
  return true;
}

const PlaybackRequest* MemoryBackend::playbackOf(int outputIndex) const {
  auto it = open_.find(outputIndex);
  return it == open_.end() ? nullptr : &it->second.request;
}

void MemoryBackend::setPresent(int outputIndex, bool present) {
  if (auto it = open_.find(outputIndex); it != open_.end()) it->second.present->store(present);
}

MemoryBackend& installVirtualDeviceEngine() {
  auto backend = std::make_unique<MemoryBackend>();
  // Taken before the move: the object stays where it is and the engine becomes its owner, so the
  // reference lasts only as long as that engine.
  MemoryBackend& clock = *backend;
  EngineOptions options;
  options.virtualDevices = true;
  Engine::install(std::make_unique<Engine>(std::move(backend), options));
  return clock;
}

}  // namespace kwelvox::engine
