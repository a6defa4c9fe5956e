#pragma once
// Input guard shared by the stages: a non-finite sample becomes 0 and a finite one is
// clamped to +-kSampleLimit, so hostile input can neither poison recursive state nor
// overflow float arithmetic downstream. Full scale is 1.0; the limit is 160 dB above it,
// so real audio never reaches it.

#include <cmath>

namespace kwelvox::dsp {

inline constexpr float kSampleLimit = 1.0e8f;

inline float sanitizeSample(float v) noexcept {
  if (std::fabs(v) <= kSampleLimit) return v;
  return v > 0.0f ? kSampleLimit : (v < 0.0f ? -kSampleLimit : 0.0f);  // NaN compares false: 0
}

}  // namespace kwelvox::dsp
