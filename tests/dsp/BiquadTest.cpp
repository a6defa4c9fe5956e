// The biquad measured with sines against its analytic response, and its refusal of bad designs.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "audio/dsp/BiquadDesign.h"
#include "audio/dsp/BiquadFilter.h"

namespace kwelvox::dsp {
namespace {

// Checks the design step and the running filter separately, then together. Known decibel values
// pin designBiquad through biquadMagnitude with no audio run, while sines sent through
// BiquadFilter are fitted and compared with that same magnitude, so the two results together tell
// which side is off. Later tests compare a filter with its own input or with a second filter, for
// pass-through, channel selection, block lengths and recovery from bad samples or an overflowed
// state. Each filter is prepared for two channels before it gets coefficients or audio; buffers
// are interleaved stereo and process takes its length in frames.
constexpr double kRate = 48000.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A magnitude of 0 gives minus infinity, which the sine test's -80 dB floor skips.
double db(double v) { return 20.0 * std::log10(v); }

// Steady-state gain of the real filter at `hz`: least-squares fit of a sine and a cosine to
// the output after the transient (exact for a pure tone, whatever the span).
double measuredGain(const BiquadCoefficients& c, double hz) {
  BiquadFilter f;
  f.prepare(2);
  f.setCoefficients(c);
  // Half a second for the transient to die out, then half a second to fit; at 20 Hz, the lowest
  // tone used, the fit covers ten whole periods.
  const std::size_t settle = 24000, span = 24000;
  std::vector<float> buf(2 * (settle + span));
  for (std::size_t i = 0; i < settle + span; ++i)
    buf[2 * i] = buf[2 * i + 1] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * hz * i / kRate));
  f.process(buf.data(), buf.data(), settle + span);
  double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
  for (std::size_t i = settle; i < settle + span; ++i) {
    const double ph = 2.0 * std::numbers::pi * hz * i / kRate;
    const double s = std::sin(ph), co = std::cos(ph), y = buf[2 * i + 1];
    ss += s * s;
    cc += co * co;
    sc += s * co;
    ys += y * s;
    yc += y * co;
  }
  // Determinant of the normal equations for y = a*sin + b*cos. At 20 Hz ss and cc are about 12000
  // and sc about 0, giving about 1.44e8. At 0 Hz the sine is 0 throughout and so is det, so hz
  // must lie strictly between 0 and half the rate.
  const double det = ss * cc - sc * sc;
  const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
  // The hypotenuse drops the filter's phase shift and leaves the amplitude; dividing by the
  // input's 0.5 makes it a gain.
  return std::hypot(a, b) / 0.5;
}

struct ResponseCase {
  const char* name;
  // Filled by position: type, sample rate, centre in Hz, gain in dB, bandwidth in octaves, Q,
  // shelf slope. A width left at 0 counts as not given.
  BiquadParams p;
};

TEST(Biquad, SinesFollowTheAnalyticResponse) {
  const ResponseCase cases[] = {
      {"low-pass 100 Hz, 1 octave", {BiquadType::LowPass, kRate, 100.0, -24.0, 1.0, 0.0, 0.0}},
      {"low-pass 2 kHz, Q 0.707", {BiquadType::LowPass, kRate, 2000.0, 0.0, 0.0, 0.7071, 0.0}},
      {"high-pass 100 Hz, 1 octave", {BiquadType::HighPass, kRate, 100.0, -24.0, 1.0, 0.0, 0.0}},
      {"high-pass 3 kHz, Q 2", {BiquadType::HighPass, kRate, 3000.0, 0.0, 0.0, 2.0, 0.0}},
      {"low shelf 80 Hz, +12 dB, S 1", {BiquadType::LowShelf, kRate, 80.0, 12.0, 0.0, 0.0, 1.0}},
      {"low shelf 300 Hz, -9 dB, S 1", {BiquadType::LowShelf, kRate, 300.0, -9.0, 0.0, 0.0, 1.0}},
      {"low shelf 50 Hz, +6 dB, Q 0.9", {BiquadType::LowShelf, kRate, 50.0, 6.0, 0.0, 0.9, 0.0}},
  };
  const double freqs[] = {20, 40, 63, 100, 160, 250, 400, 1000, 2500, 6300, 12000, 18000};
  for (const auto& tc : cases) {
    const auto c = designBiquad(tc.p);
    ASSERT_TRUE(c) << tc.name;
    for (double hz : freqs) {
      const double expected = db(biquadMagnitude(*c, hz, kRate));
      // The 100 Hz low-pass is near -103 dB at 18 kHz, for example, so that pair is skipped.
      if (expected < -80.0) continue;  // below what a float sine of -6 dBFS can resolve
      // 0.05 dB is about 0.6 % in amplitude.
      EXPECT_NEAR(db(measuredGain(*c, hz)), expected, 0.05) << tc.name << " at " << hz << " Hz";
    }
  }
}

TEST(Biquad, AnalyticResponseHitsTheCookbookAnchors) {
  struct Anchor {
    BiquadParams p;
    // 0.001 Hz stands in for DC and 23999 Hz for Nyquist. At the centre a low-pass or high-pass
    // has a gain equal to its Q, so sqrt(0.5) gives -3.0103 dB, and a shelf has half its decibels,
    // 6 of 12.
    double hz, expectedDb;
  };
  const Anchor anchors[] = {
      {{BiquadType::LowPass, kRate, 1000.0, 0.0, 0.0, std::sqrt(0.5), 0.0}, 1000.0, -3.0103},
      {{BiquadType::HighPass, kRate, 1000.0, 0.0, 0.0, std::sqrt(0.5), 0.0}, 1000.0, -3.0103},
      {{BiquadType::LowPass, kRate, 100.0, 0.0, 1.0, 0.0, 0.0}, 0.001, 0.0},
      {{BiquadType::HighPass, kRate, 100.0, 0.0, 1.0, 0.0, 0.0}, 23999.0, 0.0},
      {{BiquadType::LowShelf, kRate, 200.0, 12.0, 0.0, 0.0, 1.0}, 0.001, 12.0},
      {{BiquadType::LowShelf, kRate, 200.0, 12.0, 0.0, 0.0, 1.0}, 200.0, 6.0},
      {{BiquadType::LowShelf, kRate, 200.0, -12.0, 0.0, 0.0, 1.0}, 0.001, -12.0},
      {{BiquadType::LowShelf, kRate, 200.0, -12.0, 0.0, 0.0, 1.0}, 23999.0, 0.0},
  };
  for (const auto& a : anchors) {
    const auto c = designBiquad(a.p);
    ASSERT_TRUE(c);
    EXPECT_NEAR(db(biquadMagnitude(*c, a.hz, kRate)), a.expectedDb, 0.01) << a.hz << " Hz";
  }
}

// Two refusals come from the arithmetic of the cookbook formulas. For +12 dB at slope 10 the value
// under the shelf's square root is about -0.25. For 500 octaves at 20 kHz the argument of sinh is
// about 907, past the 710 or so where a double overflows. The gain limit includes 60 dB itself,
// which a later test designs successfully.
TEST(Biquad, InvalidDesignsAreRefused) {
  const struct {
    const char* why;
    BiquadParams p;
  } cases[] = {
      {"centre 0 Hz", {BiquadType::LowPass, kRate, 0.0, -24.0, 1.0, 0.0, 0.0}},
      {"negative centre", {BiquadType::HighPass, kRate, -100.0, 0.0, 1.0, 0.0, 0.0}},
      {"centre at Nyquist", {BiquadType::LowPass, kRate, 24000.0, 0.0, 1.0, 0.0, 0.0}},
      {"centre above Nyquist", {BiquadType::LowShelf, kRate, 30000.0, 6.0, 0.0, 0.0, 1.0}},
      {"NaN centre", {BiquadType::LowPass, kRate, kNaN, 0.0, 1.0, 0.0, 0.0}},
      {"NaN bandwidth", {BiquadType::LowPass, kRate, 100.0, 0.0, kNaN, 0.7, 0.0}},
      {"infinite gain", {BiquadType::LowShelf, kRate, 100.0, kInf, 0.0, 0.0, 1.0}},
      {"NaN slope", {BiquadType::LowShelf, kRate, 100.0, 6.0, 0.0, 0.0, kNaN}},
      {"zero sample rate", {BiquadType::LowPass, 0.0, 100.0, 0.0, 1.0, 0.0, 0.0}},
      {"no width", {BiquadType::LowPass, kRate, 100.0, 0.0, 0.0, 0.0, 0.0}},
      {"negative widths", {BiquadType::LowShelf, kRate, 100.0, 6.0, -1.0, -1.0, -1.0}},
      {"slope alone on a low-pass", {BiquadType::LowPass, kRate, 100.0, 0.0, 0.0, 0.0, 1.0}},
      {"slope too steep for the gain", {BiquadType::LowShelf, kRate, 100.0, 12.0, 0.0, 0.0, 10.0}},
      {"gain beyond 60 dB", {BiquadType::LowShelf, kRate, 100.0, 61.0, 0.0, 0.0, 1.0}},
      {"bandwidth overflowing the design", {BiquadType::LowPass, kRate, 20000.0, 0.0, 500.0, 0.0, 0.0}},
  };
  for (const auto& tc : cases) EXPECT_FALSE(designBiquad(tc.p)) << tc.why;
}

TEST(Biquad, InvalidDesignPassesAudioThroughUnchanged) {
  BiquadFilter f;
  f.prepare(2);
  // A refusal is reported by the return value, and the filter must still be usable afterwards.
  EXPECT_FALSE(f.setDesign({BiquadType::LowPass, kRate, 0.0, -24.0, 1.0, 0.0, 0.0}));
  const std::vector<float> in = {0.5f, -0.25f, 1.0f, 0.0f, -1.0f, 0.125f};
  std::vector<float> out(in.size());
  f.process(in.data(), out.data(), 3);
  // Exact equality: pass-through may not even round. The output began as zeros, so a process call
  // that wrote nothing would fail too.
  EXPECT_EQ(out, in);
}

TEST(Biquad, ChannelSelectorFiltersOnlyThatChannel) {
  for (int channel : {0, 1}) {
    BiquadFilter f;
    f.prepare(2);
    // 5 kHz lies far above this 200 Hz cutoff, at about -57 dB, so the filtered channel nearly
    // vanishes and differs from its input by almost the full amplitude of 1.
    ASSERT_TRUE(f.setDesign({BiquadType::LowPass, kRate, 200.0, 0.0, 0.0, 0.7071, 0.0}, channel));
    std::vector<float> buf(2 * 4800);
    for (std::size_t i = 0; i < 4800; ++i)
      buf[2 * i] = buf[2 * i + 1] = static_cast<float>(std::sin(2.0 * std::numbers::pi * 5000.0 * i / kRate));
    // Copied first, because process overwrites buf in place.
    const auto in = buf;
    f.process(buf.data(), buf.data(), 4800);
    double changed[2] = {0, 0};
    for (std::size_t i = 0; i < buf.size(); ++i)
      changed[i % 2] = std::max(changed[i % 2], double(std::fabs(buf[i] - in[i])));
    // The other channel must be bit-identical, not merely close.
    EXPECT_EQ(changed[1 - channel], 0.0);
    EXPECT_GT(changed[channel], 0.5);
  }
}

TEST(Biquad, BothChannelsAtOnceMatchOneChannelAtATime) {
  // Both channels run four frames a step; a filter on one channel runs sample by sample. Over
  // blocks of every length mod 4, both must give the same recursion, poles near the unit
  // circle included.
  const BiquadParams designs[] = {{BiquadType::LowPass, kRate, 40.0, 0.0, 0.0, 0.7071, 0.0},
                                  {BiquadType::HighPass, kRate, 2000.0, 0.0, 0.0, 0.7071, 0.0},
                                  {BiquadType::LowShelf, kRate, 80.0, 12.0, 0.0, 0.0, 1.0}};
  for (const auto& p : designs) {
    SCOPED_TRACE(p.centreHz);
    BiquadFilter both, left, right;
    both.prepare(2), left.prepare(2), right.prepare(2);
    ASSERT_TRUE(both.setDesign(p) && left.setDesign(p, 0) && right.setDesign(p, 1));
    std::vector<float> a(2 * 4800), b;
    for (std::size_t i = 0; i < 4800; ++i) {
      a[2 * i] = static_cast<float>(std::sin(0.013 * i) + 0.3 * std::sin(0.9 * i));
      a[2 * i + 1] = static_cast<float>(std::cos(0.007 * i) * (i % 97 == 0 ? 1.0 : 0.5));
    }
    b = a;
    double worst = 0.0;
    // Lengths cycle 1 to 7, covering each remainder mod 4. The position has to advance before len
    // changes, since it moves by the block just processed.
    for (std::size_t at = 0, len = 1; at < 4800; at += len, len = len % 7 + 1) {
      // Cuts the last block to what is left: after 171 cycles of 28 frames and blocks of 1 to 4,
      // two frames remain where five were due.
      len = std::min(len, 4800 - at);
      both.process(a.data() + 2 * at, a.data() + 2 * at, len);
      left.process(b.data() + 2 * at, b.data() + 2 * at, len);
      // Left and right share buffer b in turn; this works because a filter on one channel leaves
      // the other's samples alone.
      right.process(b.data() + 2 * at, b.data() + 2 * at, len);
    }
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, double(std::fabs(a[i] - b[i])));
    // A tolerance rather than equality, as the two ways of running may round differently.
    EXPECT_LT(worst, 1e-5);
  }
}

TEST(Biquad, HostileInputNeverReachesTheOutputOrTheState) {
  BiquadFilter f;
  f.prepare(2);
  // 60 dB is a factor of 1000 at low frequencies, so 3e38 would pass the float maximum if it went
  // through unbounded.
  ASSERT_TRUE(f.setDesign({BiquadType::LowShelf, kRate, 100.0, 60.0, 0.0, 0.0, 1.0}));
  const float hostile[] = {std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(),
                           3.0e38f,
                           -3.0e38f,
                           1.0e-42f};
  std::vector<float> buf(2 * 600);
  // Six values over interleaved samples: the left channel gets NaN, minus infinity and -3e38, the
  // right one plus infinity, 3e38 and the subnormal 1e-42.
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = hostile[i % std::size(hostile)];
  f.process(buf.data(), buf.data(), 600);
  for (float v : buf) ASSERT_TRUE(std::isfinite(v));
  // After the hostile block, ordinary audio comes out as from a filter that heard loud
  // but finite input: it decays back to the clean response.
  BiquadFilter clean;
  clean.prepare(2);
  clean.setDesign({BiquadType::LowShelf, kRate, 100.0, 60.0, 0.0, 0.0, 1.0});
  // Two seconds of a constant, long enough for the 100 Hz shelf to settle; ref is copied before
  // tail is overwritten.
  std::vector<float> tail(2 * 96000, 0.25f), ref(tail);
  f.process(tail.data(), tail.data(), 96000);
  clean.process(ref.data(), ref.data(), 96000);
  EXPECT_NEAR(tail.back(), ref.back(), 1e-3);
}

TEST(Biquad, StateThatIsNoLongerFiniteStartsAgainFromRest) {
  // Coefficients taken as given: a double pole at z = 2 grows until the state overflows. The
  // design that follows keeps the state (no click on a change), so it inherits what is left.
  const BiquadCoefficients unstable{1.0, 0.0, 0.0, -4.0, 4.0};
  const BiquadParams lowpass{BiquadType::LowPass, kRate, 200.0, 0.0, 0.0, 0.707, 0.0};
  // Covers both ways of running, all channels together and a single one.
  for (int channel : {BiquadFilter::kAllChannels, 1}) {
    SCOPED_TRACE(channel);
    BiquadFilter f, clean;
    f.prepare(2);
    clean.prepare(2);
    f.setCoefficients(unstable, channel);
    std::vector<float> buf(2 * 4800, 0.25f);
    // The response grows like n times 2^n, so even a double's range, about 2^1024, is exceeded
    // after roughly a thousand of these 4800 frames.
    f.process(buf.data(), buf.data(), 4800);
    ASSERT_TRUE(f.setDesign(lowpass, channel));
    ASSERT_TRUE(clean.setDesign(lowpass, channel));
    std::vector<float> tail(2 * 4800, 0.25f), ref(tail);
    f.process(tail.data(), tail.data(), 4800);
    clean.process(ref.data(), ref.data(), 4800);
    // Bit-exact against a filter that started at rest; a leftover NaN would also fail, as NaN
    // never equals itself.
    EXPECT_EQ(tail, ref);
  }
}

}  // namespace
}  // namespace kwelvox::dsp
