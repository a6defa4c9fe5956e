// The vocoder's float atan2 and sincos against libm in double, over the ranges it uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "audio/dsp/FastMath.h"

namespace kwelvox::dsp {
namespace {

// Sweeps dense grids of inputs and keeps the largest absolute error of each approximation, then
// checks one special input apiece. The libm reference is evaluated at the already rounded float
// arguments, so input rounding is not counted as error.
TEST(FastMath, Atan2IsWithinItsBoundAllAroundTheCircle) {
  double worst = 0.0;
  for (int i = 0; i < 100000; ++i) {
    // The half step keeps samples off the axes and off the jump at pi, where a sign change would
    // look like an error of 2 pi.
    const double a = -std::numbers::pi + 2.0 * std::numbers::pi * (i + 0.5) / 100000;
    for (double r : {1e-12, 1.0, 1e12}) {
      const float y = static_cast<float>(r * std::sin(a)), x = static_cast<float>(r * std::cos(a));
      worst = std::max(worst, std::fabs(fastmath::atan2(y, x) - std::atan2(double(y), double(x))));
    }
  }
  EXPECT_LT(worst, 4e-7);  // about 1.5 ulp at pi
  EXPECT_EQ(fastmath::atan2(0.0f, 0.0f), 0.0f);
}

TEST(FastMath, SincosIsWithinItsBoundUpToAHundredRadians) {
  double worst = 0.0;
  for (int i = -200000; i <= 200000; ++i) {
    const float x = static_cast<float>(i * 5e-4);
    float s, c;
    fastmath::sincos(x, s, c);
    worst = std::max({worst, std::fabs(s - std::sin(double(x))), std::fabs(c - std::cos(double(x)))});
  }
  EXPECT_LT(worst, 3e-7);
  float s, c;
  // Only finiteness is required for NaN.
  fastmath::sincos(std::numeric_limits<float>::quiet_NaN(), s, c);
  EXPECT_TRUE(std::isfinite(s) && std::isfinite(c));
}

}  // namespace
}  // namespace kwelvox::dsp
