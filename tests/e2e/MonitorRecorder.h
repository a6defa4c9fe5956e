#pragma once
// Records a PulseAudio source (a sink's monitor) with parec, 48 kHz stereo float, and notes
// when each piece arrived, so that two recordings started at different moments can be laid
// on one clock: recorded frame f was rendered at about start() + f / rate.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kwelvox::test {

class MonitorRecorder {
 public:
  static constexpr int kRate = 48000;

  explicit MonitorRecorder(std::string source);
  MonitorRecorder(const MonitorRecorder&) = delete;
  MonitorRecorder& operator=(const MonitorRecorder&) = delete;
  ~MonitorRecorder() { Stop(); }

  bool Start();
  void Stop();
  std::size_t Frames() const;
  // Interleaved stereo; copies, so it may be called while recording.
  std::vector<float> Samples(std::size_t fromFrame = 0, std::size_t toFrame = SIZE_MAX) const;
  // When frame 0 was rendered. Data can only arrive late, never early, so the earliest
  // "arrival minus duration so far" over all pieces is the best estimate.
  std::chrono::steady_clock::time_point Origin() const;
  // Seconds of the steady clock for a frame of this recording.
  double TimeOf(double frame) const;

 private:
  void ReadLoop(int fd);

  std::string source_;
  pid_t pid_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::vector<float> samples_;
  std::chrono::steady_clock::time_point origin_ = std::chrono::steady_clock::time_point::max();
};

// What `recorder` gets in the second after the next half second: long enough for a switch's
// ramp, the playback buffer and the x3 shifter (about 86 ms) to have settled.
std::vector<float> NextSecond(const MonitorRecorder& recorder);

}  // namespace kwelvox::test
