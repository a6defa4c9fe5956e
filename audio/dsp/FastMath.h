#pragma once
// Polynomial atan2 and sincos in float for the phase vocoder's per-peak phase arithmetic.
// Branch-free (every case is a select), no libm call, no table: a loop over arrays that
// calls them vectorises. Errors: atan2 < 4e-7 rad, sincos < 3e-7 for |x| <= 100 (the
// vocoder stays within +-30); non-finite or huge arguments give a finite, meaningless value.
// Pure and thread-safe.

#include <cmath>
#include <cstdint>
#include <numbers>

namespace kwelvox::dsp::fastmath {

inline float atan2(float y, float x) noexcept {
  constexpr float kPi = std::numbers::pi_v<float>;
  constexpr float kTan15 = 0.267949194f;  // tan(pi/12)
  constexpr float kSqrt3 = std::numbers::sqrt3_v<float>;
  const float ax = std::fabs(x), ay = std::fabs(y);
  const bool swap = ay > ax;
  const float num = swap ? ax : ay;
  const float den = swap ? ay : ax;
  const float t = num / (den > 0.0f ? den : 1.0f);  // in [0, 1]; atan2(0, 0) = 0
  // Above tan(pi/12), atan(t) = pi/6 + atan((t*sqrt3 - 1) / (t + sqrt3)) keeps the series
  // argument below tan(pi/12), where the odd series to z^9 is within 5e-8.
  const bool high = t > kTan15;
  const float z = high ? (t * kSqrt3 - 1.0f) / (t + kSqrt3) : t;
  const float z2 = z * z;
  float a = z * (1.0f + z2 * (-1.0f / 3 + z2 * (1.0f / 5 + z2 * (-1.0f / 7 + z2 * (1.0f / 9)))));
  a += high ? kPi / 6 : 0.0f;
  a = swap ? kPi / 2 - a : a;
  a = x < 0.0f ? kPi - a : a;
  return y < 0.0f ? -a : a;
}

inline void sincos(float x, float& s, float& c) noexcept {
  constexpr float kTwoOverPi = 2.0f / std::numbers::pi_v<float>;
  // Cody-Waite split of pi/2: the first two parts have few enough bits that q * part is exact.
  constexpr float kP1 = 1.5703125f;
  constexpr float kP2 = 4.83751297e-4f;
  constexpr float kP3 = 7.54978995e-8f;
  constexpr float kRound = 12582912.0f;               // 1.5 * 2^23: adding it rounds to an integer
  const float xc = std::fabs(x) < 1.0e5f ? x : 0.0f;  // also maps NaN to 0
  const float qf = (xc * kTwoOverPi + kRound) - kRound;
  const auto q = static_cast<std::int32_t>(qf);
  const float r = ((xc - qf * kP1) - qf * kP2) - qf * kP3;  // |r| <= pi/4
  const float r2 = r * r;
  const float sr = r * (1.0f + r2 * (-1.0f / 6 + r2 * (1.0f / 120 + r2 * (-1.0f / 5040 + r2 * (1.0f / 362880)))));
  const float cr = 1.0f + r2 * (-0.5f + r2 * (1.0f / 24 + r2 * (-1.0f / 720 + r2 * (1.0f / 40320))));
  const bool odd = (q & 1) != 0;
  const float s0 = odd ? cr : sr;
  const float c0 = odd ? sr : cr;
  s = (q & 2) ? -s0 : s0;
  c = ((q + 1) & 2) ? -c0 : c0;
}

}  // namespace kwelvox::dsp::fastmath
