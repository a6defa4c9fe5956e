#pragma once
// One stream in the PipeWire graph, playback to a sink or capture of what a sink plays, pinned
// to that sink by node name (target.object) with node.dont-reconnect: when the sink goes away
// the session manager unlinks the stream instead of moving it to the default output, the one
// we capture, where our own playback would be captured and played again, louder each round.
// A stream whose sink is gone or that fails is lost(): its callback is not called again and the
// core is notified, so that the supervisor can make a new one once the sink is back.
//
// Playback: each cycle, RenderSource::Render fills the buffer the graph hands out (silence until
// start()). Capture: each cycle's buffer goes to CaptureSink::Captured as it is (until it
// returns false). Both run in PipeWire's real-time data thread (PW_STREAM_FLAG_RT_PROCESS):
// no lock, no allocation, no I/O there.
//
// Threads: construct, start and destroy on a control thread, never inside a callback. The
// destructor returns only after the last callback has returned.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "audio/backends/pipewire/PipeWireCore.h"
#include "audio/engine/Backend.h"

struct pw_stream;

namespace kwelvox::backends {

// Counted across every stream a port has had; written in the data thread.
struct StreamCounters {
  std::atomic<std::uint64_t> frames{0};      // rendered or captured
  std::atomic<std::uint64_t> underflows{0};  // cycles with no buffer to fill or read
  std::atomic<std::uint64_t> blocks{0};
};

class PipeWireStream {
 public:
  enum class Direction { Playback, Capture };

  // Null when the stream cannot be made on the server within the request timeout.
  // `latencyFrames` becomes the node's latency (node.latency): the graph's cycle is at most
  // that long while the stream runs.
  static std::unique_ptr<PipeWireStream> open(std::shared_ptr<PipeWireCore> core, Direction direction,
                                              const std::string& name, const std::string& sinkName, int rate,
                                              int latencyFrames, engine::RenderSource* source,
                                              engine::CaptureSink* sink, StreamCounters& counters);
  ~PipeWireStream();
  PipeWireStream(const PipeWireStream&) = delete;
  PipeWireStream& operator=(const PipeWireStream&) = delete;

  void start() { started_.store(true, std::memory_order_release); }
  bool lost() const { return lost_.load(std::memory_order_relaxed); }
  const std::string& sinkName() const { return sinkName_; }
  // Frames per cycle as the graph runs the stream now (0 before its first cycle).
  int cycleFrames() const { return cycleFrames_.load(std::memory_order_relaxed); }

  // The stream's callbacks; PipeWire's threads.
  void onState(int state);
  void onProcess() noexcept;

 private:
  PipeWireStream(std::shared_ptr<PipeWireCore> core, Direction direction, std::string sinkName,
                 engine::RenderSource* source, engine::CaptureSink* sink, StreamCounters& counters);
  bool connect(const std::string& name, int rate, int bufferFrames);

  std::shared_ptr<PipeWireCore> core_;
  Direction direction_;
  std::string sinkName_;
  engine::RenderSource* source_;
  engine::CaptureSink* sink_;
  StreamCounters& counters_;
  pw_stream* stream_ = nullptr;
  struct Hook;
  std::unique_ptr<Hook> hook_;
  std::atomic<bool> started_{false};
  std::atomic<bool> lost_{false};
  std::atomic<bool> delivering_{true};
  std::atomic<int> cycleFrames_{0};
};

}  // namespace kwelvox::backends
