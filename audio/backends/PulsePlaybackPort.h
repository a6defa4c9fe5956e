#pragma once
// One playback stream on one sink, pinned to it.
//
// Opened corked with its whole target buffer filled with silence; Start() uncorks it, and from
// then on every write request of the server is answered by RenderSource::Render into the
// server's own memory (pa_stream_begin_write), on the mainloop thread.
//
// Pinned (PA_STREAM_DONT_MOVE): when the sink disappears the server kills the stream instead
// of moving it to the default output, which is the output we capture: moved there, our own
// playback would be captured and played again, louder each round. A killed stream leaves the
// port silent: Render is not called again, nothing crashes or waits. It is not reopened.
//
// Threads: construct, Start and destroy on the control thread, never inside Render. The
// destructor returns only after the last Render call has returned.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "audio/backends/PulseConnection.h"
#include "audio/engine/Backend.h"

struct pa_stream;

namespace kwelvox::backends {

class PulsePlaybackPort final : public engine::Port {
 public:
  struct Stats {
    std::uint64_t renderedFrames = 0;  // frames Render produced
    std::uint64_t underflows = 0;      // times the server ran out of our data
    bool lost = false;                 // the sink went away or the server did
  };

  // Null when the stream cannot be created on `sinkName` (gone, server gone, no answer).
  static std::unique_ptr<PulsePlaybackPort> Open(std::shared_ptr<PulseConnection> connection,
                                                 const std::string& sinkName, int rate, int bufferFrames,
                                                 engine::RenderSource& source);
  ~PulsePlaybackPort() override;

  bool Start() override;

  // Any thread.
  Stats GetStats() const;
  const std::string& SinkName() const { return sinkName_; }
  // Frames the server keeps in the stream's own buffer. With ADJUST_LATENCY it hands part of
  // bufferFrames to the sink's buffer instead (2400 asked: 1680 here, the rest in the sink).
  int TargetFrames() const { return targetFrames_; }

 private:
  PulsePlaybackPort(std::shared_ptr<PulseConnection> connection, std::string sinkName, engine::RenderSource& source);
  bool Connect(int rate, int bufferFrames);
  void Fill(std::size_t bytes) noexcept;

  static void OnWrite(pa_stream* stream, std::size_t bytes, void* self);
  static void OnState(pa_stream* stream, void* self);
  static void OnUnderflow(pa_stream* stream, void* self);

  std::shared_ptr<PulseConnection> connection_;
  std::string sinkName_;
  engine::RenderSource& source_;
  pa_stream* stream_ = nullptr;
  int targetFrames_ = 0;
  bool started_ = false;  // guarded by the mainloop lock; read in OnWrite

  std::atomic<std::uint64_t> renderedFrames_{0};
  std::atomic<std::uint64_t> underflows_{0};
  std::atomic<bool> lost_{false};
};

}  // namespace kwelvox::backends
