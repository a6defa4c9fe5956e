#pragma once
// The loopback capture as the engine sees it: a port that stays valid while its stream comes
// and goes. It captures the monitor of the server's default output, and PulseSupervisor moves
// it when the default changes, except onto one of our own outputs: captured there, our
// playback would be played again, louder each round, so the capture waits instead until the
// default is somewhere safe. When the server goes away it falls silent and resumes once back.
//
// Blocks reach CaptureSink::Captured on the mainloop thread (see PulseCaptureStream). Once
// Captured returns false the port delivers nothing more, whatever streams follow.
//
// Threads: Open, Start and destruction on the engine's control thread, never inside Captured;
// the stream is replaced on the supervisor's thread under its mutex. Any thread may read
// getStats, Present and the period figures.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "audio/backends/pulse/PulseCaptureStream.h"
#include "audio/engine/Backend.h"

namespace kwelvox::backends {

class PulseSupervisor;

class PulseLoopbackPort final : public engine::Port, private engine::CaptureSink {
 public:
  struct Stats {
    std::uint64_t deliveredFrames = 0;  // handed to Captured, every stream counted
    std::uint64_t drainedFrames = 0;    // discarded to bound the backlog
    std::uint64_t holeFrames = 0;       // holes in the stream, dropped
    std::uint64_t blocks = 0;           // Captured calls
    int lastBlockFrames = 0;
    int backlogFrames = 0;  // at the last fragment, before it was delivered
    int maxBacklogFrames = 0;
    bool lost = false;  // no stream now: the monitor or the server is away, or capture waits
  };

  // Hands a capture port to the supervisor, which opens its stream on the default output's
  // monitor now if it can, or once there is a default it may capture.
  static std::unique_ptr<PulseLoopbackPort> open(std::shared_ptr<PulseSupervisor> supervisor,
                                                 const engine::CaptureRequest& request, engine::CaptureSink& sink);
  ~PulseLoopbackPort() override;

  bool start() override;
  bool present() const override { return present_.load(std::memory_order_relaxed); }
  std::uint64_t lostFrames() const noexcept override;

  Stats getStats() const;
  // The monitor captured now; empty while there is none. Takes the supervisor's mutex.
  std::string sourceName() const;
  int boundFrames() const { return boundFrames_.load(std::memory_order_relaxed); }
  // Frames per delivered block, as the current stream delivers them.
  int periodFrames() const { return periodFrames_.load(std::memory_order_relaxed); }
  // The fragment size the server granted the current stream, frames.
  int grantedFragmentFrames() const { return grantedFragmentFrames_.load(std::memory_order_relaxed); }

  const engine::CaptureRequest& request() const { return request_; }

  // --- The supervisor's side: its mutex held. ---
  // The sink whose monitor is captured; empty while there is no stream.
  const std::string& capturedSink() const { return capturedSink_; }
  bool hasStream() const { return stream_ != nullptr; }
  bool streamLost() const { return stream_ && stream_->lost(); }
  bool openStream(const std::shared_ptr<PulseConnection>& connection, const PulseSink& sink);
  void closeStream();

 private:
  PulseLoopbackPort(std::shared_ptr<PulseSupervisor> supervisor, const engine::CaptureRequest& request,
                    engine::CaptureSink& sink);
  bool captured(const float* data, int frames) noexcept override;

  std::shared_ptr<PulseSupervisor> supervisor_;
  engine::CaptureRequest request_;
  engine::CaptureSink& sink_;
  CaptureCounters counters_;
  std::unique_ptr<PulseCaptureStream> stream_;  // supervisor's mutex
  std::string capturedSink_;                    // supervisor's mutex
  bool started_ = false;                        // supervisor's mutex
  std::atomic<bool> refused_{false};            // set by Captured's answer, for good
  std::atomic<bool> present_{false};
  std::atomic<int> boundFrames_{0};
  std::atomic<int> periodFrames_{0};
  std::atomic<int> grantedFragmentFrames_{0};
};

}  // namespace kwelvox::backends
