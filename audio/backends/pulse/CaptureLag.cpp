/*
 * Estimates a record stream's backlog by comparing the time elapsed since the last fresh fragment
 * with the frames read since; without idle() after each drained queue, arrive() would not
 * re-anchor.
 */
#include "audio/backends/pulse/CaptureLag.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kwelvox::backends {

CaptureLag::CaptureLag(int rate, int periodFrames) noexcept
    : rate_(std::max(rate, 1)),
      freshAfterMicros_(static_cast<std::int64_t>(std::llround(0.5e6 * std::max(periodFrames, 1) / rate_))) {}

int CaptureLag::arrive(std::int64_t nowMicros, int frames) noexcept {
  frames = std::max(frames, 0);
  const bool fresh = !anchored_ || (idle_ && nowMicros - idleSinceMicros_ >= freshAfterMicros_);
  idle_ = false;
  if (fresh) {
    anchored_ = true;
    anchorMicros_ = nowMicros;
    dueAtAnchor_ = frames;
    readSinceAnchor_ = 0.0;
  }
  const double elapsed = static_cast<double>(std::max<std::int64_t>(nowMicros - anchorMicros_, 0)) * rate_ * 1e-6;
  // At rate 48000, after a fresh fragment of 480, another 480 arriving 30 ms later without an idle
  // wait gives 480 + 1440 - 480 = 1440 waiting.
  const double waiting = dueAtAnchor_ + elapsed - readSinceAnchor_;
  readSinceAnchor_ += frames;
  return static_cast<int>(std::clamp(std::round(waiting), static_cast<double>(frames),
                                     static_cast<double>(std::numeric_limits<int>::max())));
}

void CaptureLag::idle(std::int64_t nowMicros) noexcept {
  idle_ = true;
  idleSinceMicros_ = nowMicros;
}

}  // namespace kwelvox::backends
