// The drift loop against a model queue: the fill moves by the clocks' difference less the trim.
// It must learn the difference, bring the fill back to its target, and let go of a limit as
// soon as the drift comes back within reach.
#include <gtest/gtest.h>

#include <cmath>

#include "audio/dsp/DriftController.h"

namespace kwelvox::dsp {
namespace {

constexpr double kPass = 0.01;  // the device asks every 10 ms

struct Queue {
  DriftController loop;
  double fill = 0.015, target = 0.015;  // seconds
  double lowest = 1.0;
  // Runs `seconds` with the clocks `drift` apart; returns the largest |error| seen.
  double Run(double drift, double seconds) {
    double worst = 0.0;
    for (double t = 0; t < seconds; t += kPass) {
      fill += (drift - loop.Trim()) * kPass;
      loop.Observe(fill, target, kPass);
      worst = std::max(worst, std::fabs(fill - target));
      lowest = std::min(lowest, fill);
    }
    return worst;
  }
};

TEST(DriftController, LearnsTheClocksAndHoldsTheFill) {
  for (double drift : {50e-6, -300e-6, 1000e-6, -2000e-6}) {
    SCOPED_TRACE(drift);
    Queue q;
    const double worst = q.Run(drift, 60.0);
    EXPECT_LT(worst, 2.5e-3 * std::fabs(drift) / 1e-3 + 1e-5) << "moved by under 2.5 ms per 1000 ppm";
    EXPECT_NEAR(q.loop.Trim(), drift, 0.02 * std::fabs(drift));
    EXPECT_LT(q.Run(drift, 60.0), 5e-5) << "settled: within 50 us";
  }
}

TEST(DriftController, KeepsWhatItLearntAcrossAJumpAndLetsGoOfItsLimit) {
  Queue q;
  q.Run(400e-6, 60.0);
  // The queue refilled: a new level, the window dropped, the clocks' difference kept.
  q.loop.Restart();
  q.fill -= 0.005;
  EXPECT_NEAR(q.loop.Trim(), 400e-6, 20e-6);
  q.Run(400e-6, 60.0);
  EXPECT_NEAR(q.fill, q.target, 1e-4);

  // Clocks further apart than it may follow: pinned at the limit while the queue drifts...
  q.Run(4000e-6, 20.0);
  EXPECT_DOUBLE_EQ(q.loop.Trim(), q.loop.Settings().maxTrim);
  // ...and back in range, it brings the queue back without first unwinding a huge integral,
  // which would drain it far below its target.
  q.lowest = 1.0;
  q.Run(1000e-6, 120.0);
  EXPECT_NEAR(q.fill, q.target, 1e-4);
  EXPECT_GT(q.lowest, q.target - 0.005);

  q.loop.Reset();
  EXPECT_EQ(q.loop.Trim(), 0.0);
}

}  // namespace
}  // namespace kwelvox::dsp
