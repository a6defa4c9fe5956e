/*
 * Turns a backlog size into a number of frames to drop, with one flag that stays set from passing
 * the bound until the target is reached.
 */
#include "audio/backends/common/CaptureBacklog.h"

#include <algorithm>

namespace kwelvox::backends {

CaptureBacklog::CaptureBacklog(int bound, int target) noexcept
    : bound_(std::max(bound, 0)), target_(std::clamp(target, 0, std::max(bound, 0))) {}

int CaptureBacklog::skip(int backlogFrames, int fragmentFrames) noexcept {
  if (fragmentFrames <= 0) return 0;
  if (backlogFrames > bound_) draining_ = true;
  if (!draining_) return 0;
  // Backlog 2000, target 500, fragment 480: the excess is 1500, so 480 go and draining continues.
  const int excess = backlogFrames - target_;
  if (excess <= fragmentFrames) draining_ = false;  // this fragment brings it back to target
  return std::clamp(excess, 0, fragmentFrames);
}

}  // namespace kwelvox::backends
