#include "audio/dsp/DriftController.h"

#include <algorithm>
#include <cmath>

namespace kwelvox::dsp {

double DriftController::observe(double fillSeconds, double elapsedSeconds) noexcept {
  if (!std::isfinite(fillSeconds) || !(elapsedSeconds > 0.0)) return trim_;
  windowSum_ += fillSeconds * elapsedSeconds;
  windowTime_ += elapsedSeconds;
  if (windowTime_ < tuning_.windowSeconds) return trim_;

  const double mean = windowSum_ / windowTime_;
  const double window = windowTime_;
  windowSum_ = windowTime_ = 0.0;
  if (anchorIn_ > 0) {
    if (--anchorIn_ == 0) target_ = mean;
    return trim_;
  }
  const double e = mean - target_;
  if (std::fabs(e) > tuning_.stepSeconds) {
    target_ = mean;
    ++steps_;
    lastError_ = 0.0;
    trim_ = std::clamp(tuning_.ki * integral_, -tuning_.maxTrim, tuning_.maxTrim);
    return trim_;
  }
  lastError_ = e;
  const double integral = integral_ + e * window;
  const double wanted = tuning_.kp * e + tuning_.ki * integral;
  trim_ = std::clamp(wanted, -tuning_.maxTrim, tuning_.maxTrim);
  // Against wind-up: while the trim is pinned at a limit, the integral does not grow further
  // past it, so it lets go as soon as the error turns.
  if (trim_ == wanted || (wanted > trim_) != (e > 0.0)) integral_ = integral;
  return trim_;
}

void DriftController::restart() noexcept {
  windowSum_ = windowTime_ = 0.0;
  anchorIn_ = 2;
}

void DriftController::reset() noexcept {
  restart();
  integral_ = trim_ = lastError_ = target_ = 0.0;
  steps_ = 0;
}

}  // namespace kwelvox::dsp
