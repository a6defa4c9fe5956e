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

// A kick: a sine gliding from 110 to 50 Hz over 40 ms, a 1 ms attack and a 150 ms decay.
std::vector<float> Kick(std::size_t onset, std::size_t frames) {
  std::vector<float> v(2 * frames, 0.0f);
  double phase = 0.0;
  for (std::size_t i = onset; i < frames; ++i) {
    const double t = double(i - onset) / kRate;
    phase += 2.0 * std::numbers::pi * (50.0 + 60.0 * std::exp(-t / 0.04)) / kRate;
    v[2 * i] = v[2 * i + 1] = static_cast<float>(0.5 * std::min(1.0, t / 0.001) * std::exp(-t / 0.15) * std::sin(phase));
  }
  return v;
}

// A 2 ms RMS envelope of the left channel, dB, centred on each frame.
std::vector<double> EnvelopeDb(const std::vector<float>& stereo) {
  const std::size_t frames = stereo.size() / 2, w = 96;
  std::vector<double> env(frames, -300.0);
  double sum = 0.0;
  for (std::size_t i = 0; i < frames; ++i) {
    sum += double(stereo[2 * i]) * stereo[2 * i];
    if (i >= w) sum -= double(stereo[2 * (i - w)]) * stereo[2 * (i - w)];
    if (i >= w) env[i - w / 2] = 10.0 * std::log10(std::max(sum / double(w), 1e-30));
  }
  return env;
}

double FirstReachMs(const std::vector<double>& env, double level) {
  for (std::size_t i = 0; i < env.size(); ++i)
    if (env[i] >= level) return double(i) / kRate * 1000.0;
  return 1e9;
}

struct Case {
  double factor, band;
};
constexpr Case kCases[] = {{2, 0}, {3, 0}, {2, 150}, {3, 150}};

TEST(OnsetGate, AKicksHarmonicStartsWithTheKickAndRisesAsFast) {
  std::printf("factor | band Hz | kick rise -30 to -6 dB ms | harmonic -30 dB before the onset, ms\n");
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "x" << c.factor << " band " << c.band);
    const std::size_t onset = 24000;
    const std::vector<float> kick = Kick(onset, 72000);
    int latency = 0;
    const std::vector<float> out = ShiftAndGate({c.factor, 0.0, 2048, 8, -1, c.band}, kick, &latency);
    const std::vector<double> in = EnvelopeDb(kick), env = EnvelopeDb(out);
    const double inPeak = *std::max_element(in.begin(), in.end()), peak = *std::max_element(env.begin(), env.end());
    const double bassOnsetMs = FirstReachMs(in, inPeak - 30.0) + latency / kRate * 1000.0;
    const double at30 = FirstReachMs(env, peak - 30.0), at6 = FirstReachMs(env, peak - 6.0);
    const double bassRise = FirstReachMs(in, inPeak - 6.0) - FirstReachMs(in, inPeak - 30.0);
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
    const PitchShiftParams params{c.factor, 0.0, 2048, 8, -1, c.band};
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
