// The resampler's batch of whole-step reads against its single reads.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "audio/dsp/SincResampler.h"

namespace kwelvox::dsp {
namespace {

TEST(SincResampler, WholeStepsReadAsSingleReadsDoToTheBit) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
  for (const int step : {1, 2, 3}) {
    for (const int zeroCrossings : {4, 12}) {
      SCOPED_TRACE(testing::Message() << "step " << step << ", zero crossings " << zeroCrossings);
      SincResampler r;
      ASSERT_TRUE(r.prepare(step, zeroCrossings));
      constexpr int kReads = 37;
      // Read j starts at j * step, so at step 3 the last of the 37 starts at sample 108; the 111 +
      // readWidth() samples leave a full read width beyond it.
      std::vector<float> in(static_cast<std::size_t>(kReads * step + r.readWidth()));
      for (float& v : in) v = sample(rng);
      std::vector<float> batch(kReads);
      r.interpolateWhole(in.data(), step, batch.data(), kReads);
      // A fraction of 0.0 keeps the single read on a whole sample, as the batch's are; the
      // comparison has no tolerance, so a different rounding order in either path fails here.
      for (int j = 0; j < kReads; ++j) EXPECT_EQ(batch[j], r.interpolate(in.data() + j * step, 0.0)) << j;
    }
  }
}

}  // namespace
}  // namespace kwelvox::dsp
