#pragma once
// The loopback capture: a record stream on the monitor of the default sink, resolved when it
// is opened and pinned there (PA_STREAM_DONT_MOVE). Pinned because if that sink goes away the
// server would otherwise move us to the new default's monitor, which may well be one of our own
// outputs: we would capture our own playback. A lost monitor leaves the capture silent
// (Captured is not called again); it is not reopened.
//
// What the server delivers goes to CaptureSink::Captured from the mainloop thread in blocks
// of exactly PeriodFrames(): the period asked for, but never less than 5 ms nor less than the
// fragment the server granted (so up to one period is held back). The backlog is bounded:
// CaptureLag measures it, CaptureBacklog discards the oldest frames once it passes the
// request's backlogFrames (the playback buffer) + 2 periods, down to bufferFrames (at least a
// period). Every discarded frame is counted. Holes in the stream (no data) are dropped and
// counted. Once Captured returns false, data is still read and dropped (the stream is not
// stopped inside its own callback) but no longer delivered.
//
// Threads: construct, Start and destroy on the control thread, never inside Captured. The
// destructor returns only after the last Captured call has returned.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/backends/CaptureBacklog.h"
#include "audio/backends/CaptureLag.h"
#include "audio/backends/PulseConnection.h"
#include "audio/engine/Backend.h"

struct pa_stream;

namespace kwelvox::backends {

class PulseLoopbackPort final : public engine::Port {
 public:
  struct Stats {
    std::uint64_t deliveredFrames = 0;  // handed to Captured
    std::uint64_t drainedFrames = 0;    // discarded to bound the backlog
    std::uint64_t holeFrames = 0;       // holes in the stream, dropped
    std::uint64_t blocks = 0;           // Captured calls
    int lastBlockFrames = 0;
    int backlogFrames = 0;  // at the last fragment, before it was delivered
    int maxBacklogFrames = 0;
    bool lost = false;  // the monitor or the server went away
  };

  // Null when the stream cannot be created on `sourceName`.
  static std::unique_ptr<PulseLoopbackPort> Open(std::shared_ptr<PulseConnection> connection,
                                                 const std::string& sourceName, const engine::CaptureRequest& request,
                                                 engine::CaptureSink& sink);
  ~PulseLoopbackPort() override;

  bool Start() override;

  // Any thread.
  Stats GetStats() const;
  const std::string& SourceName() const { return sourceName_; }
  int BoundFrames() const { return backlog_.Bound(); }
  // Frames per delivered block; fixed once opened.
  int PeriodFrames() const { return periodFrames_; }
  // The fragment size the server granted, frames.
  int GrantedFragmentFrames() const { return grantedFragmentFrames_; }

  static constexpr int kMinPeriodMs = 5;

 private:
  PulseLoopbackPort(std::shared_ptr<PulseConnection> connection, std::string sourceName,
                    const engine::CaptureRequest& request, engine::CaptureSink& sink);
  bool Connect();
  void Drain() noexcept;
  void Deliver() noexcept;

  static void OnRead(pa_stream* stream, std::size_t bytes, void* self);
  static void OnState(pa_stream* stream, void* self);

  std::shared_ptr<PulseConnection> connection_;
  std::string sourceName_;
  engine::CaptureRequest request_;
  engine::CaptureSink& sink_;
  pa_stream* stream_ = nullptr;
  int periodFrames_;  // set before Start, read-only afterwards
  int grantedFragmentFrames_ = 0;
  CaptureBacklog backlog_;      // mainloop thread only
  CaptureLag lag_;              // mainloop thread only
  bool delivering_ = true;      // mainloop thread only
  std::vector<float> staging_;  // one period, sized when opened; mainloop thread only
  int stagedFrames_ = 0;

  std::atomic<std::uint64_t> deliveredFrames_{0};
  std::atomic<std::uint64_t> drainedFrames_{0};
  std::atomic<std::uint64_t> holeFrames_{0};
  std::atomic<std::uint64_t> blocks_{0};
  std::atomic<int> lastBlockFrames_{0};
  std::atomic<int> backlogFrames_{0};
  std::atomic<int> maxBacklogFrames_{0};
  std::atomic<bool> lost_{false};
};

}  // namespace kwelvox::backends
