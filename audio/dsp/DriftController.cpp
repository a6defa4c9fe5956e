#include "audio/dsp/DriftController.h"

#include <algorithm>
#include <cmath>

namespace kwelvox::dsp {

double DriftController::Observe(double fillSeconds, double targetSeconds, double elapsedSeconds) noexcept {
  if (!std::isfinite(fillSeconds) || !std::isfinite(targetSeconds) || !(elapsedSeconds > 0.0)) return trim_;
  windowSum_ += (fillSeconds - targetSeconds) * elapsedSeconds;
  windowTime_ += elapsedSeconds;
  if (windowTime_ < tuning_.windowSeconds) return trim_;

  const double e = windowSum_ / windowTime_;
  lastError_ = e;
  const double integral = integral_ + e * windowTime_;
  windowSum_ = windowTime_ = 0.0;
  const double wanted = tuning_.kp * e + tuning_.ki * integral;
  trim_ = std::clamp(wanted, -tuning_.maxTrim, tuning_.maxTrim);
  // Against wind-up: while the trim is pinned at a limit, the integral does not grow further
  // past it, so it lets go as soon as the error turns.
  if (trim_ == wanted || (wanted > trim_) != (e > 0.0)) integral_ = integral;
  return trim_;
}

void DriftController::Restart() noexcept { windowSum_ = windowTime_ = 0.0; }

void DriftController::Reset() noexcept {
  Restart();
  integral_ = trim_ = lastError_ = 0.0;
}

}  // namespace kwelvox::dsp
