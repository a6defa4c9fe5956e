// The onset gate after the pitch shifter, as the router runs them: a kick drum's harmonic starts
// with the kick and rises as fast, and a steady sound passes the gate untouched.
#include "audio/dsp/OnsetGate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "audio/dsp/PitchShifter.h"
#include "support/Signals.h"

namespace kwelvox::dsp {
namespace {

constexpr double kRate = 48000.0;

// The shifter then the gate, in blocks of 480 frames as a device asks for them.
std::vector<float> ShiftAndGate(const PitchShiftParams& params, const std::vector<float>& in, int* latency) {
  PitchShifter shifter;
  EXPECT_TRUE(shifter.prepare(kRate, 2, params));
  OnsetGate gate;
  gate.prepare(kRate, 2, shifter.latency());
  *latency = shifter.latency();
  std::vector<float> out(in.size());
  for (std::size_t pos = 0; pos < in.size() / 2; pos += 480) {
    const std::size_t n = std::min<std::size_t>(480, in.size() / 2 - pos);
    shifter.process(in.data() + 2 * pos, out.data() + 2 * pos, n);
    gate.process(in.data() + 2 * pos, out.data() + 2 * pos, n);
  }
  return out;
}

// Milliseconds of the first frame whose envelope comes within `belowPeakDb` of its peak.
double FirstWithinMs(const std::vector<double>& env, double belowPeakDb) {
  return test::FirstWithinDb(env, belowPeakDb) / kRate * 1000.0;
}

struct Case {
  double factor, band;
};
constexpr Case kCases[] = {{2, 0}, {3, 0}, {2, 150}, {3, 150}};

// The shifter as the router runs it: 2048 points, 8 hops a frame, the short grain.
PitchShiftParams Params(const Case& c) {
  return {c.factor, 0.0, 2048, 8, -1, c.band, PitchShifter::lowLatencyGrain(2048, 8)};
}

TEST(OnsetGate, AKicksHarmonicStartsWithTheKickAndRisesAsFast) {
  std::printf("factor | band Hz | kick rise -30 to -6 dB ms | harmonic -30 dB before the onset, ms\n");
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "x" << c.factor << " band " << c.band);
    const std::size_t onset = 24000;
    const std::vector<float> kick = test::Kick(onset, 72000);
    int latency = 0;
    const std::vector<float> out = ShiftAndGate(Params(c), kick, &latency);
    const std::vector<double> in = test::EnvelopeDb(kick), env = test::EnvelopeDb(out);
    const double bassOnsetMs = FirstWithinMs(in, 30.0) + latency / kRate * 1000.0;
    const double at30 = FirstWithinMs(env, 30.0), at6 = FirstWithinMs(env, 6.0);
    const double bassRise = FirstWithinMs(in, 6.0) - FirstWithinMs(in, 30.0);
    std::printf("x%.0f | %.0f | %.1f (the kick's own %.1f) | %.1f\n", c.factor, c.band, at6 - at30, bassRise,
                bassOnsetMs - at30);
    EXPECT_LE(at6 - at30, bassRise + 2.0);
    EXPECT_LE(bassOnsetMs - at30, 3.0) << "the harmonic is heard before its kick";
  }
}

// A steady sound's harmonic is at its source's level: the gate leaves it bit for bit.
TEST(OnsetGate, ASteadySoundPassesUntouched) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "x" << c.factor << " band " << c.band);
    const std::size_t frames = 96000;
    std::vector<float> tones(2 * frames);
    for (std::size_t i = 0; i < frames; ++i)
      tones[2 * i] = tones[2 * i + 1] = static_cast<float>(
          0.25 * std::sin(2.0 * std::numbers::pi * 60.0 * double(i) / kRate) +
          0.25 * std::sin(2.0 * std::numbers::pi * 90.0 * double(i) / kRate));
    const PitchShiftParams params = Params(c);
    int latency = 0;
    const std::vector<float> gated = ShiftAndGate(params, tones, &latency);
    PitchShifter shifter;
    ASSERT_TRUE(shifter.prepare(kRate, 2, params));
    std::vector<float> plain(tones.size());
    for (std::size_t pos = 0; pos < frames; pos += 480)
      shifter.process(tones.data() + 2 * pos, plain.data() + 2 * pos, std::min<std::size_t>(480, frames - pos));
    // From two windows past the latency: before that the harmonic is still coming in.
    const std::size_t from = 2 * (static_cast<std::size_t>(latency) + 2 * 1920);
    EXPECT_TRUE(std::equal(gated.begin() + static_cast<std::ptrdiff_t>(from), gated.end(),
                           plain.begin() + static_cast<std::ptrdiff_t>(from)));
  }
}

}  // namespace
}  // namespace kwelvox::dsp
