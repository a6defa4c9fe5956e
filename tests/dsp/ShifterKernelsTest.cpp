// The vocoder's vector kernels against their portable twins, on the inputs that reach them:
// random magnitudes with ties and runs of equal values, every length and offset a chunk can
// take, and values that are not finite.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "audio/dsp/ShifterKernels.h"

namespace kwelvox::dsp {
namespace {

using kernels::kChunk;

// Magnitudes as the vocoder sees them: mostly distinct, some exactly equal (silence between
// partials, clipped peaks), a few zeros; kChunk + 4 readable values past the end.
std::vector<float> magnitudes(std::mt19937& rng, int bins) {
  std::uniform_real_distribution<float> level(0.0f, 1.0f);
  std::uniform_int_distribution<int> kind(0, 9);
  std::vector<float> m(static_cast<std::size_t>(bins + kChunk + 4), 0.0f);
  for (int k = 0; k < bins; ++k) {
    const int what = kind(rng);
    m[static_cast<std::size_t>(k)] = what == 0            ? 0.0f
                                     : what == 1 && k > 0 ? m[static_cast<std::size_t>(k - 1)]
                                                          : level(rng);
  }
  return m;
}

TEST(ShifterKernels, LowestBetweenMatchesThePortableOne) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 200; ++trial) {
    const auto m = magnitudes(rng, 64);
    for (int first = 0; first < 40; ++first)
      for (int end = first + 1; end <= first + 3 * kChunk + 1 && end <= 64; ++end)
        ASSERT_EQ(kernels::lowestBetween(m.data(), first, end), kernels::portable::lowestBetween(m.data(), first, end))
            << "trial " << trial << " [" << first << ", " << end << ")";
  }
}

TEST(ShifterKernels, FindPeaksMatchesThePortableOne) {
  std::mt19937 rng(11);
  for (int bins : {5, 6, 7, 8, 9, 33, 129, 1025}) {
    for (int trial = 0; trial < 50; ++trial) {
      const auto m = magnitudes(rng, bins);
      for (float floor : {1e-30f, 0.5f}) {
        std::vector<int> a(static_cast<std::size_t>(bins + 4)), b(a.size());
        const int na = kernels::findPeaks(m.data(), bins, floor, a.data());
        const int nb = kernels::portable::findPeaks(m.data(), bins, floor, b.data());
        ASSERT_EQ(na, nb) << bins << " bins, trial " << trial;
        a.resize(static_cast<std::size_t>(na));
        b.resize(static_cast<std::size_t>(nb));
        EXPECT_EQ(a, b) << bins << " bins, trial " << trial;
      }
    }
  }
}

TEST(ShifterKernels, RotateChunkMatchesThePortableOne) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> v(-1.0f, 1.0f);
  for (int trial = 0; trial < 100; ++trial) {
    float x[2 * kChunk], out[2][2 * kChunk], keep[2][2 * kChunk];
    for (float& f : x) f = v(rng);
    const float r0 = v(rng), r1 = v(rng);
    kernels::rotateChunk(x, r0, r1, out[0], keep[0]);
    kernels::portable::rotateChunk(x, r0, r1, out[1], keep[1]);
    for (int j = 0; j < 2 * kChunk; ++j) {
      // The same products and one sum each: the same bits.
      EXPECT_EQ(out[0][j], out[1][j]) << j;
      EXPECT_EQ(keep[0][j], out[0][j]) << j;
    }
  }
}

TEST(ShifterKernels, FiniteAndZeroChecksFindTheOddValueAnywhere) {
  const float odd[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity()};
  for (int n : {1, 3, 4, 15, 16, 17, 37}) {
    std::vector<float> p(static_cast<std::size_t>(n), 0.0f);
    EXPECT_TRUE(kernels::allFinite(p.data(), n));
    EXPECT_TRUE(kernels::allZero(p.data(), n));
    p[0] = -0.0f;
    EXPECT_TRUE(kernels::allZero(p.data(), n)) << "negative zero is silence";
    for (int at = 0; at < n; ++at) {
      std::vector<float> q(p);
      q[static_cast<std::size_t>(at)] = 1e-30f;
      EXPECT_FALSE(kernels::allZero(q.data(), n)) << n << " at " << at;
      for (float bad : odd) {
        q[static_cast<std::size_t>(at)] = bad;
        EXPECT_FALSE(kernels::allFinite(q.data(), n)) << n << " at " << at;
      }
    }
  }
}

}  // namespace
}  // namespace kwelvox::dsp
