/*
 * Captures a sound source through a parec child whose output a reader thread turns into samples
 * and a start-time estimate. Start launches both, and Stop ends the child first, which lets the
 * thread finish. The mutex guards the samples and the origin, so the query methods work during
 * recording as well as after Stop.
 */
#include "MonitorRecorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "support/ChildProcess.h"

namespace kwelvox::test {

MonitorRecorder::MonitorRecorder(std::string source) : source_(std::move(source)) {}

bool MonitorRecorder::Start() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;  // only the copy made the child's stdout stays open in it
  // A short latency keeps the sink's render blocks small, so arrival times stay close to
  // render times; it applies alike to every monitor recorded.
  ChildLaunch launch;
  launch.args = {"parec", "--device=" + source_, "--raw", "--format=float32le", "--channels=2", "--rate=48000",
               "--latency-msec=5"};
  launch.stdoutFd = fds[1];
  launch.dieWithTest = true;
  // The parent's write end is closed right after this; while it stayed open, the reader would
  // never see end of file and the join in Stop would hang.
  pid_ = Spawn(launch);
  ::close(fds[1]);
  if (pid_ < 0) {
    ::close(fds[0]);
    return false;
  }
  // The thread takes over the read end and closes it when its loop ends.
  reader_ = std::thread([this, fd = fds[0]] { ReadLoop(fd); });
  return true;
}

void MonitorRecorder::ReadLoop(int fd) {
  constexpr std::size_t kFrameBytes = 2 * sizeof(float);
  std::vector<char> pending;
  char buffer[4096];
  std::size_t frames = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    // Taken before the lock, so that waiting for a query to finish does not count as a later
    // arrival.
    const auto now = std::chrono::steady_clock::now();
    pending.insert(pending.end(), buffer, buffer + n);
    // A read may end inside an 8-byte frame: 4100 pending bytes give 512 whole frames, and the 4
    // left over wait for the next read.
    const std::size_t whole = pending.size() / kFrameBytes;
    std::lock_guard lock(mutex_);
    const std::size_t at = samples_.size();
    samples_.resize(at + 2 * whole);
    std::memcpy(samples_.data() + at, pending.data(), whole * kFrameBytes);
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(whole * kFrameBytes));
    frames += whole;
    const auto sinceStart = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(double(frames) / kRate));
    // If 480 frames (10 ms) have arrived by 1.013 s, the start was at 1.003 s at the latest. The
    // initial maximum lets the first piece set the value.
    origin_ = std::min(origin_, now - sinceStart);
  }
  ::close(fd);
}

void MonitorRecorder::Stop() {
  if (pid_ > 0) {
    Terminate(pid_);
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
}

std::size_t MonitorRecorder::Frames() const {
  std::lock_guard lock(mutex_);
  return samples_.size() / 2;
}

std::vector<float> MonitorRecorder::Samples(std::size_t fromFrame, std::size_t toFrame) const {
  std::lock_guard lock(mutex_);
  const std::size_t end = std::min(toFrame, samples_.size() / 2);
  // An end past the recording is clamped to it, and an empty or reversed range gives no samples.
  if (fromFrame >= end) return {};
  return {samples_.begin() + static_cast<std::ptrdiff_t>(2 * fromFrame),
          samples_.begin() + static_cast<std::ptrdiff_t>(2 * end)};
}

std::chrono::steady_clock::time_point MonitorRecorder::Origin() const {
  std::lock_guard lock(mutex_);
  return origin_;
}

double MonitorRecorder::TimeOf(double frame) const {
  return std::chrono::duration<double>(Origin().time_since_epoch()).count() + frame / kRate;
}

std::vector<float> NextSecond(const MonitorRecorder& recorder) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::size_t from = recorder.Frames();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  return recorder.Samples(from);
}

}  // namespace kwelvox::test
