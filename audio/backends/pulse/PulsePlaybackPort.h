#pragma once
// An output as the engine sees it: a playback port that stays valid while its stream comes and
// goes. It plays on one sink, named when it was opened, and on no other: while the sink or the
// server is away, or the server refuses the stream, the port is silent, and PulseSupervisor
// opens a new stream on the sink of that name when it can (started if the port was).
//
// Threads: Open, Start and destruction on the engine's control thread, never inside Render;
// the stream itself is replaced on the supervisor's thread under its mutex. Any thread may
// read getStats and Present.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "audio/backends/pulse/PulsePlaybackStream.h"
#include "audio/engine/Backend.h"

namespace kwelvox::backends {

class PulseSupervisor;

class PulsePlaybackPort final : public engine::Port {
 public:
  struct Stats {
    std::uint64_t renderedFrames = 0;  // frames Render produced, every stream counted
    std::uint64_t underflows = 0;      // times the server ran out of our data
    bool lost = false;                 // no stream now: the sink or the server is away
  };

  // Hands a port on `sinkName` to the supervisor, which opens its stream now if it can, or
  // later. `label` names the output in messages ("output 2"), `description` is the sink's as
  // known now (empty while it is away); `streamName` names its streams on the server (empty:
  // kDefaultPlaybackName).
  static std::unique_ptr<PulsePlaybackPort> open(std::shared_ptr<PulseSupervisor> supervisor, const std::string& label,
                                                 const std::string& streamName, const std::string& sinkName,
                                                 const std::string& description, int rate, int bufferFrames,
                                                 engine::RenderSource& source);
  ~PulsePlaybackPort() override;

  // False only when the stream there is now refuses to start; a port waiting for its sink
  // starts when the sink is back.
  bool start() override;
  bool present() const override { return present_.load(std::memory_order_relaxed); }
  // A sound card's clock, never quite the captured one's.
  bool ownClock() const noexcept override { return true; }

  Stats getStats() const;
  const std::string& sinkName() const { return sinkName_; }
  // The stream's own buffer as the server granted it, frames (see PulsePlaybackStream).
  int targetFrames() const { return targetFrames_.load(std::memory_order_relaxed); }

  // --- The supervisor's side: its mutex held. ---
  const std::string& label() const { return label_; }
  const std::string& initialDescription() const { return description_; }
  engine::RenderSource& source() const { return source_; }
  bool hasStream() const { return stream_ != nullptr; }
  bool streamLost() const { return stream_ && stream_->lost(); }
  // A new stream on the sink over `connection`, started when the port is; false when refused.
  bool openStream(const std::shared_ptr<PulseConnection>& connection);
  void closeStream();
  // Streams made so far: a new one means the output was away in between.
  std::uint64_t streamsMade() const { return streamsMade_; }

 private:
  PulsePlaybackPort(std::shared_ptr<PulseSupervisor> supervisor, std::string label, std::string streamName,
                    std::string sinkName, std::string description, int rate, int bufferFrames,
                    engine::RenderSource& source);

  std::shared_ptr<PulseSupervisor> supervisor_;
  std::string label_;
  std::string streamName_;
  std::string sinkName_;
  std::string description_;
  int rate_;
  int bufferFrames_;
  engine::RenderSource& source_;
  PlaybackCounters counters_;
  std::unique_ptr<PulsePlaybackStream> stream_;  // supervisor's mutex
  bool started_ = false;                         // supervisor's mutex
  std::uint64_t streamsMade_ = 0;                // supervisor's mutex
  std::atomic<bool> present_{false};
  std::atomic<int> targetFrames_{0};
};

}  // namespace kwelvox::backends
