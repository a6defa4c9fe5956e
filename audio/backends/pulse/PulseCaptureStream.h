#pragma once
// One capture stream: a record stream on a sink's monitor, pinned there (PA_STREAM_DONT_MOVE).
// Pinned because if that sink goes away the server would otherwise move us to the new
// default's monitor, which may well be one of our own outputs: we would capture our own
// playback. A lost monitor leaves the capture silent (Captured is not called again) and
// notifies the connection; the supervisor decides where to capture next.
//
// What the server delivers goes to CaptureSink::Captured from the mainloop thread in blocks
// of exactly periodFrames(): the period asked for, but never less than 5 ms nor less than the
// fragment the server granted (so up to one period is held back). The backlog is bounded:
// CaptureLag measures it, CaptureBacklog discards the oldest frames once it passes the
// request's backlogFrames (the playback buffer) + 2 periods, down to bufferFrames (at least a
// period). Every discarded frame is counted. Holes in the stream (no data) are dropped and
// counted. Once Captured returns false, data is still read and dropped (the stream is not
// stopped inside its own callback) but no longer delivered.
//
// Threads: construct, Start and destroy on a control thread, never inside Captured. The
// destructor returns only after the last Captured call has returned.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/backends/common/CaptureBacklog.h"
#include "audio/backends/pulse/CaptureLag.h"
#include "audio/backends/pulse/PulseConnection.h"
#include "audio/engine/Backend.h"

struct pa_stream;

namespace kwelvox::backends {

// Counted across every stream the capture has had; written on the mainloop thread.
struct CaptureCounters {
  std::atomic<std::uint64_t> deliveredFrames{0};  // handed to Captured
  std::atomic<std::uint64_t> drainedFrames{0};    // discarded to bound the backlog
  std::atomic<std::uint64_t> holeFrames{0};       // holes in the stream, dropped
  std::atomic<std::uint64_t> blocks{0};           // Captured calls
  std::atomic<int> lastBlockFrames{0};
  std::atomic<int> backlogFrames{0};  // at the last fragment, before it was delivered
  std::atomic<int> maxBacklogFrames{0};
};

// The capture stream's name on the server, as its mixers list it.
inline constexpr const char* kCaptureStreamName = "Kwelvox Capture";

class PulseCaptureStream {
 public:
  // Null when the stream cannot be created on `sourceName`.
  static std::unique_ptr<PulseCaptureStream> open(std::shared_ptr<PulseConnection> connection,
                                                  const std::string& sourceName,
                                                  const engine::CaptureRequest& request, engine::CaptureSink& sink,
                                                  CaptureCounters& counters);
  ~PulseCaptureStream();
  PulseCaptureStream(const PulseCaptureStream&) = delete;
  PulseCaptureStream& operator=(const PulseCaptureStream&) = delete;

  bool start();

  // Any thread.
  bool lost() const { return lost_.load(std::memory_order_relaxed); }
  const std::string& sourceName() const { return sourceName_; }
  int boundFrames() const { return backlog_.bound(); }
  // Frames per delivered block; fixed once opened.
  int periodFrames() const { return periodFrames_; }
  // The fragment size the server granted, frames.
  int grantedFragmentFrames() const { return grantedFragmentFrames_; }

  static constexpr int kMinPeriodMs = 5;

 private:
  PulseCaptureStream(std::shared_ptr<PulseConnection> connection, std::string sourceName,
                     const engine::CaptureRequest& request, engine::CaptureSink& sink, CaptureCounters& counters);
  bool connect();
  void drain() noexcept;
  void deliver() noexcept;

  static void onRead(pa_stream* stream, std::size_t bytes, void* self);
  static void onState(pa_stream* stream, void* self);

  std::shared_ptr<PulseConnection> connection_;
  std::string sourceName_;
  engine::CaptureRequest request_;
  engine::CaptureSink& sink_;
  CaptureCounters& counters_;
  pa_stream* stream_ = nullptr;
  int periodFrames_;  // set before Start, read-only afterwards
  int grantedFragmentFrames_ = 0;
  CaptureBacklog backlog_;      // mainloop thread only
  CaptureLag lag_;              // mainloop thread only
  bool delivering_ = true;      // mainloop thread only
  std::vector<float> staging_;  // one period, sized when opened; mainloop thread only
  int stagedFrames_ = 0;

  std::atomic<bool> lost_{false};
};

}  // namespace kwelvox::backends
