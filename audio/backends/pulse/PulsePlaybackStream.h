#pragma once
// One playback stream on one sink, pinned to it.
//
// Opened corked with its whole target buffer filled with silence; start() uncorks it, and from
// then on every write request of the server is answered by RenderSource::Render into the
// server's own memory (pa_stream_begin_write), on the mainloop thread.
//
// Pinned (PA_STREAM_DONT_MOVE): when the sink disappears the server kills the stream instead
// of moving it to the default output, which is the output we capture: moved there, our own
// playback would be captured and played again, louder each round. A killed stream is lost():
// Render is not called again, nothing crashes or waits, and the connection is notified so that
// the supervisor can open a new stream once the sink is back.
//
// Threads: construct, Start and destroy on a control thread, never inside Render. The
// destructor returns only after the last Render call has returned.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "audio/backends/pulse/PulseConnection.h"
#include "audio/engine/Backend.h"

struct pa_stream;

namespace kwelvox::backends {

// Counted across every stream an output has had; written on the mainloop thread.
struct PlaybackCounters {
  std::atomic<std::uint64_t> renderedFrames{0};  // frames Render produced
  std::atomic<std::uint64_t> underflows{0};      // times the server ran out of our data
};

// What the server's mixers call a playback stream that was given no name.
inline constexpr const char* kDefaultPlaybackName = "Kwelvox Playback";

class PulsePlaybackStream {
 public:
  // Null when the stream cannot be created on `sinkName` (gone, server gone, no answer).
  // `name` is the stream's name on the server (media.name); empty: kDefaultPlaybackName.
  static std::unique_ptr<PulsePlaybackStream> open(std::shared_ptr<PulseConnection> connection, const std::string& name,
                                                   const std::string& sinkName, int rate, int bufferFrames,
                                                   engine::RenderSource& source, PlaybackCounters& counters);
  ~PulsePlaybackStream();
  PulsePlaybackStream(const PulsePlaybackStream&) = delete;
  PulsePlaybackStream& operator=(const PulsePlaybackStream&) = delete;

  bool start();
  // Any thread: the sink or the server went away.
  bool lost() const { return lost_.load(std::memory_order_relaxed); }
  // Frames the server keeps in the stream's own buffer. With ADJUST_LATENCY it hands part of
  // bufferFrames to the sink's buffer instead (2400 asked: 1680 here, the rest in the sink).
  int targetFrames() const { return targetFrames_; }

 private:
  PulsePlaybackStream(std::shared_ptr<PulseConnection> connection, engine::RenderSource& source,
                      PlaybackCounters& counters);
  bool connect(const std::string& name, const std::string& sinkName, int rate, int bufferFrames);
  void fill(std::size_t bytes) noexcept;

  static void onWrite(pa_stream* stream, std::size_t bytes, void* self);
  static void onState(pa_stream* stream, void* self);
  static void onUnderflow(pa_stream* stream, void* self);

  std::shared_ptr<PulseConnection> connection_;
  engine::RenderSource& source_;
  PlaybackCounters& counters_;
  pa_stream* stream_ = nullptr;
  int targetFrames_ = 0;
  bool started_ = false;  // guarded by the mainloop lock; read in onWrite
  std::atomic<bool> lost_{false};
};

}  // namespace kwelvox::backends
