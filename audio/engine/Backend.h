#pragma once
// What the engine needs from a sound server: its outputs, a playback port per opened output
// and a loopback capture of the default output. Everything here is stereo interleaved float.
//
// Threads: the engine calls the Backend and the ports from its control thread (the window's
// thread in the program). The backend calls RenderSource::Render and CaptureSink::Captured on
// threads of its own; those calls are real-time: they must not block or allocate, and the
// backend must not hold a lock that a control call can hold long while it makes them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kwelvox::engine {

// Monotonic time for the real-time threads: the machine's, or a simulation's in tests.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t nowNs() const noexcept = 0;
};

inline const Clock& steadyClock() noexcept {
  struct Machine final : Clock {
    std::int64_t nowNs() const noexcept override {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
    }
  };
  // Never destroyed: audio threads may still ask the time while the process exits.
  static const Machine* clock = new Machine;
  return *clock;
}

struct OutputInfo {
  std::string name;  // human-readable description, UTF-8
  std::string id;    // the server's own name for it
  bool isDefault = false;
};

class RenderSource {
 public:
  virtual ~RenderSource() = default;
  // Fill `frames` stereo frames of `out`; called on the backend's playback thread.
  virtual void render(float* out, int frames) noexcept = 0;
  // Frames the source threw away so far (queues full, latency trimmed); any thread.
  virtual std::uint64_t droppedFrames() const noexcept { return 0; }
};

class CaptureSink {
 public:
  virtual ~CaptureSink() = default;
  // One captured block of `frames` stereo frames; called on the backend's capture thread.
  // Returning false asks the backend to stop capturing.
  virtual bool captured(const float* data, int frames) noexcept = 0;
};

class Port {
 public:
  virtual ~Port() = default;  // stops the callbacks before returning
  virtual bool start() = 0;
  // False while the device or the server behind the port is away: it plays or captures
  // nothing until the backend has it back. Any thread; never blocks.
  virtual bool present() const { return true; }
  // Captured frames the backend discarded or never got, so far; any thread.
  virtual std::uint64_t lostFrames() const noexcept { return 0; }
  // True when the device plays on a clock of its own rather than in step with the capture (a
  // sound card): the device then holds its streams' queues steady by trimming the pace it
  // converts at.
  virtual bool ownClock() const noexcept { return false; }
};

struct PlaybackRequest {
  int outputIndex = -1;     // index into outputs(); -1 the server's default output; -2 none
  int rate = 48000;         // Hz
  int bufferFrames = 2400;  // target playback latency, frames
  // What the output plays, for the sound server's mixers ("Kwelvox Main"); empty: the
  // backend's own name for a playback.
  std::string name = {};
  // The output's own id (OutputInfo::id); when given it wins over the index, and the output
  // need not be there now: the port then plays once it is.
  std::string outputId = {};
};

// How the lines for the user name a requested output: "output 2" (its number), "output -1"
// (the default), or "output" alone for one named by id that is not listed.
inline std::string outputLabel(const PlaybackRequest& request) {
  if (request.outputIndex >= 0) return "output " + std::to_string(request.outputIndex + 1);
  return request.outputIndex == -1 && request.outputId.empty() ? "output -1" : "output";
}

struct CaptureRequest {
  int rate = 48000;        // Hz
  int periodFrames = 480;  // wanted size of one captured block, frames; a backend may deliver larger ones
  int bufferFrames = 480;  // what the capture side may keep waiting after it caught up, frames
  // How far capture may fall behind before the oldest audio is discarded, frames: the playback
  // buffer, since what arrives later than that would be skipped by the streams anyway.
  // 0: bufferFrames.
  int backlogFrames = 0;
  // Ids or names of the outputs that may be the default while capture runs; empty: any.
  std::vector<std::string> whenDefault = {};
  // Capture a device the backend makes for it (the default output while it runs) instead of
  // the default output.
  bool ownDevice = false;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string name() const = 0;
  // The server's outputs in its own order; they become devices 1..N.
  virtual std::vector<OutputInfo> outputs() = 0;
  // Null when there is no such output. A port whose stream is refused, or whose output is away,
  // is not present() until the backend has it playing.
  virtual std::unique_ptr<Port> openPlayback(const PlaybackRequest& request, RenderSource& source) = 0;
  // Loopback of whatever the default output plays, from now on; not present() while there is
  // nothing it may capture. Null when the backend cannot capture at all.
  virtual std::unique_ptr<Port> openLoopback(const CaptureRequest& request, CaptureSink& sink) = 0;
  // False while the sound server the backend plays through is not there (not yet, or gone).
  virtual bool serverPresent() const { return true; }
  // Whether it can make a device of its own for the capture (CaptureRequest::ownDevice).
  virtual bool makesDevices() const { return false; }
  // At exit: gives back what it changed on the server (the default output it took for its own
  // device) and removes that device. Ports keep playing what they can until the process ends.
  virtual void release() {}
  // The time the backend's threads keep.
  virtual const Clock& timeSource() const noexcept { return steadyClock(); }
};

// The backend the program runs on. The engine leaves it unresolved: the program links the
// sound-server backend, tests link their own.
std::unique_ptr<Backend> createPlatformBackend();

}  // namespace kwelvox::engine
