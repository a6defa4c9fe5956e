// The drift loop against a model queue: the fill moves by the clocks' difference less the trim.
// It must learn the difference and hold the fill where it began, and take a sudden step in the
// fill as a new target rather than steer the pitch to undo it.
#include <gtest/gtest.h>

#include <cmath>

#include "audio/dsp/DriftController.h"

namespace kwelvox::dsp {
namespace {

constexpr double kPass = 0.01;  // the device asks every 10 ms

struct Queue {
  DriftController loop;
  double fill = 0.015;  // seconds
  // Runs `seconds` with the clocks `drift` apart; returns the largest |error| seen.
  double Run(double drift, double seconds) {
    double worst = 0.0;
    for (double t = 0; t < seconds; t += kPass) {
      fill += (drift - loop.trim()) * kPass;
      loop.observe(fill, kPass);
      if (t >= 0.3) worst = std::max(worst, std::fabs(fill - loop.target()));  // once it has one
    }
    return worst;
  }
};

TEST(DriftController, LearnsTheClocksAndHoldsTheFill) {
  for (double drift : {50e-6, -300e-6, 1000e-6, -1000e-6}) {
    SCOPED_TRACE(drift);
    Queue q;
    const double worst = q.Run(drift, 60.0);
    EXPECT_NEAR(q.loop.target(), 0.015, 0.3 * std::fabs(drift)) << "where the fill was when it started";
    EXPECT_LT(worst, 2.5e-3 * std::fabs(drift) / 1e-3 + 1e-5) << "moved by under 2.5 ms per 1000 ppm";
    EXPECT_NEAR(q.loop.trim(), drift, 0.02 * std::fabs(drift));
    EXPECT_LT(q.Run(drift, 60.0), 5e-5) << "settled: within 50 us";
  }
}

TEST(DriftController, KeepsWhatItLearntAcrossAJumpAndAStep) {
  Queue q;
  q.Run(400e-6, 60.0);
  // The queue refilled: a new level, taken as the target; the clocks' difference kept, so it
  // stays there from the start.
  q.loop.restart();
  q.fill -= 0.005;
  EXPECT_NEAR(q.loop.trim(), 400e-6, 20e-6);
  EXPECT_LT(q.Run(400e-6, 60.0), 5e-5);
  EXPECT_NEAR(q.loop.target(), 0.010, 1e-4);

  // A burst: the fill 10 ms higher at once. The target moves; the pitch stays.
  const double before = q.loop.target();
  const long steps = q.loop.steps();
  q.fill += 0.010;
  q.Run(400e-6, 1.0);
  EXPECT_GE(q.loop.steps(), steps + 1);
  EXPECT_LE(q.loop.steps(), steps + 2) << "once, or twice when a window straddles it";
  EXPECT_NEAR(q.loop.target(), before + 0.010, 1e-4);
  EXPECT_NEAR(q.loop.trim(), 400e-6, 20e-6);

  q.loop.reset();
  EXPECT_EQ(q.loop.trim(), 0.0);
}

}  // namespace
}  // namespace kwelvox::dsp
