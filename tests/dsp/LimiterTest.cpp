// The output limiter on quiet, loud and hostile signals at 48 kHz: what leaves it stays below
// the ceiling between samples too, quiet audio passes bit for bit, and the gain moves smoothly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <numbers>
#include <vector>

#include "audio/dsp/Limiter.h"

namespace kwelvox::dsp {
namespace {

constexpr double kRate = 48000.0;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

double dbfs(double v) { return 20.0 * std::log10(std::max(v, 1e-12)); }

// Uniform in [-1, 1), the same sequence for the same seed.
struct Noise {
  std::uint32_t state;
  double operator()() {
    state = state * 1664525u + 1013904223u;
    return static_cast<double>(state >> 8) / (1 << 23) - 1.0;
  }
};

// Streams `in` through a fresh limiter in uneven blocks (as a sound server asks for them), or
// in one call.
std::vector<float> limit(const std::vector<float>& in, bool oneCall = false) {
  Limiter lim(kRate);
  std::vector<float> out(in);
  const int frames = static_cast<int>(in.size() / 2);
  static constexpr int kBlocks[] = {480, 1, 37, 4096, 64, 1000};
  for (int pos = 0, b = 0; pos < frames;) {
    const int n = oneCall ? frames : std::min(kBlocks[b++ % std::size(kBlocks)], frames - pos);
    lim.process(out.data() + 2 * pos, n);
    pos += n;
  }
  return out;
}

// The peak of the waveform a converter rebuilds from the samples: 8x oversampled through a
// windowed sinc reaching 64 frames each side, finer than the limiter's own estimate.
double truePeak(const std::vector<float>& s) {
  constexpr int kOver = 8, kReach = 64;
  static const auto coefs = [] {
    std::vector<double> c(kOver * 2 * kReach);
    for (int p = 0; p < kOver; ++p)
      for (int j = 0; j < 2 * kReach; ++j) {
        const double t = (j - (kReach - 1)) - double(p) / kOver;
        const double sinc = t == 0.0 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
        c[p * 2 * kReach + j] = sinc * (0.5 + 0.5 * std::cos(std::numbers::pi * t / kReach));
      }
    return c;
  }();
  const int frames = static_cast<int>(s.size() / 2);
  double peak = 0.0;
  for (float v : s) peak = std::max(peak, double(std::fabs(v)));
  for (int m = kReach - 1; m + kReach < frames; ++m)
    for (int ch = 0; ch < 2; ++ch)
      for (int p = 1; p < kOver; ++p) {
        double v = 0.0;
        for (int j = 0; j < 2 * kReach; ++j) v += s[2 * (m - kReach + 1 + j) + ch] * coefs[p * 2 * kReach + j];
        peak = std::max(peak, std::fabs(v));
      }
  return peak;
}

std::vector<float> sine(double hz, double amplitude, double phase, double seconds) {
  std::vector<float> v(2 * static_cast<std::size_t>(seconds * kRate));
  for (std::size_t i = 0; i < v.size() / 2; ++i)
    v[2 * i] = v[2 * i + 1] = static_cast<float>(amplitude * std::sin(kTwoPi * hz * double(i) / kRate + phase));
  return v;
}

// Music-like: bass tones with a tremolo, a mid tone and noise, different per channel, peaking
// near -6 dBFS; every 100 to 400 ms a burst of 5 to 60 ms jumps without a fade to +6..+12 dB
// over full scale.
std::vector<float> musicWithBursts() {
  const std::size_t frames = static_cast<std::size_t>(3 * kRate);
  std::vector<float> v(2 * frames);
  Noise rnd{7};
  std::size_t nextBurst = 4800, burstEnd = 0;
  double burstGain = 1.0;
  for (std::size_t i = 0; i < frames; ++i) {
    if (i == nextBurst) {
      burstEnd = i + static_cast<std::size_t>((0.0325 + 0.0275 * rnd()) * kRate);
      nextBurst = i + static_cast<std::size_t>((0.25 + 0.15 * rnd()) * kRate);
      burstGain = std::pow(10.0, (9.0 + 3.0 * rnd()) / 20.0) * 2.0;  // from about 0.5 to +6..+12 dBFS
    }
    const double gain = i < burstEnd ? burstGain : 1.0;
    const double t = double(i) / kRate;
    const double trem = 0.75 + 0.25 * std::sin(kTwoPi * 1.7 * t);
    for (int c = 0; c < 2; ++c) {
      const double bass =
          std::sin(kTwoPi * (c ? 41.0 : 40.0) * t) + std::sin(kTwoPi * 55.0 * t) + std::sin(kTwoPi * 82.4 * t + c);
      const double x = 0.1 * trem * bass + 0.1 * std::sin(kTwoPi * 660.0 * t) + 0.05 * rnd();
      v[2 * i + c] = static_cast<float>(gain * x);
    }
  }
  return v;
}

std::vector<float> withSilenceAround(std::vector<float> middle) {
  std::vector<float> v(2 * static_cast<std::size_t>(0.2 * kRate), 0.0f);
  v.insert(v.end(), middle.begin(), middle.end());
  v.resize(v.size() + 2 * static_cast<std::size_t>(0.2 * kRate), 0.0f);
  return v;
}

struct LevelCase {
  const char* name;
  std::vector<float> (*make)();
  bool quiet;  // below the ceiling throughout: must come out untouched
};

const LevelCase kLevels[] = {
    {"-6 dBFS sine", [] { return sine(997.0, 0.5, 0.3, 1.0); }, true},
    {"music with bursts at +6..+12 dB", musicWithBursts, false},
    // Starting at its crest: the first loud sample is the peak.
    {"sudden +12 dB tone", [] { return withSilenceAround(sine(1000.0, 4.0, std::numbers::pi / 2, 0.2)); }, false},
    {"full-scale square",
     [] {
       auto v = sine(100.0, 1.0, 0.1, 0.3);
       for (float& x : v) x = x > 0 ? 1.0f : -1.0f;
       return withSilenceAround(v);
     },
     false},
    // Samples at +-0.85, below the ceiling; the waveform between them peaks at 1.2.
    {"fs/4 tone at 45 degrees", [] { return sine(kRate / 4, 1.2, std::numbers::pi / 4, 0.5); }, false},
    {"white noise at +6 dB",
     [] {
       Noise rnd{3};
       std::vector<float> v(2 * static_cast<std::size_t>(kRate));
       for (float& x : v) x = static_cast<float>(2.0 * rnd());
       return v;
     },
     false},
};

TEST(Limiter, NothingReachesTheCeilingAndQuietAudioPassesUntouched) {
  std::printf("signal | output sample peak dBFS | output true peak dBFS\n");
  for (const LevelCase& c : kLevels) {
    SCOPED_TRACE(c.name);
    const auto in = c.make();
    const auto out = limit(in);
    double samplePeak = 0.0;
    for (float v : out) {
      ASSERT_TRUE(std::isfinite(v));
      samplePeak = std::max(samplePeak, double(std::fabs(v)));
    }
    const double tp = truePeak(out);
    std::printf("%s | %+.2f | %+.2f\n", c.name, dbfs(samplePeak), dbfs(tp));
    // Strictly below: the safety clamp only ever lands on the ceiling itself.
    EXPECT_LT(samplePeak, Limiter::kCeiling);
    EXPECT_LT(tp, 1.0);
    EXPECT_EQ(limit(in, true), out);  // block sizes change nothing
    if (c.quiet) {
      const std::size_t lat = 2 * static_cast<std::size_t>(Limiter(kRate).latency());
      ASSERT_GT(lat, 0u);
      EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + lat), std::vector<float>(lat, 0.0f));
      EXPECT_EQ(std::vector<float>(out.begin() + lat, out.end()), std::vector<float>(in.begin(), in.end() - lat));
    } else {
      EXPECT_GT(tp, 0.9 * Limiter::kCeiling);  // limited, not muted
    }
  }
}

// The gain is read off a probe: the left channel holds 0.5 throughout, so left out / 0.5 is
// the gain the right channel's burst sets for both (one gain for the pair).
struct BurstCase {
  const char* name;
  double seconds;
  double (*sample)(double t, Noise& rnd);
  bool steady;  // a steady level: the gain must hold still through it
};

const BurstCase kBursts[] = {
    {"+12 dB bass and treble", 0.3,
     [](double t, Noise&) { return 2.0 * (std::sin(kTwoPi * 50 * t) + std::sin(kTwoPi * 2000 * t)); }, true},
    {"+6 dB noise", 0.05, [](double, Noise& rnd) { return 2.0 * rnd(); }, false},
    {"one +12 dB sample", 1.0 / kRate, [](double, Noise&) { return 4.0; }, false},
};

TEST(Limiter, GainFollowsABurstSmoothlyAndReturnsToExactlyOne) {
  const Limiter reference(kRate);
  const std::size_t lat = static_cast<std::size_t>(reference.latency());
  const std::size_t lookAhead = static_cast<std::size_t>(std::lround(Limiter::kLookAheadMs / 1000.0 * kRate));
  for (const BurstCase& c : kBursts) {
    SCOPED_TRACE(c.name);
    const std::size_t start = static_cast<std::size_t>(0.1 * kRate);
    const std::size_t end = start + static_cast<std::size_t>(std::lround(c.seconds * kRate));
    const std::size_t frames = end + static_cast<std::size_t>(1.5 * kRate);
    std::vector<float> in(2 * frames, 0.0f);
    Noise rnd{11};
    for (std::size_t i = 0; i < frames; ++i) {
      in[2 * i] = 0.5f;
      if (i >= start && i < end) in[2 * i + 1] = static_cast<float>(c.sample(double(i - start) / kRate, rnd));
    }
    const auto out = limit(in);
    std::vector<double> gain(frames);
    for (std::size_t i = 0; i < frames; ++i) gain[i] = out[2 * i] / 0.5;

    // Frame i of the gain belongs to input frame i - lat; before lat the delay line plays silence.
    const double lowest = *std::min_element(gain.begin() + static_cast<std::ptrdiff_t>(lat), gain.end());
    EXPECT_LT(lowest, 0.5);
    double attack = 0.0, release = 0.0;
    bool falls = false;
    for (std::size_t i = lat + 1; i < frames; ++i) {
      const double step = gain[i] - gain[i - 1];
      if (i < end + lat) {
        attack = std::max(attack, std::fabs(step));
      } else {
        release = std::max(release, step);
        falls |= step < 0.0;
      }
    }
    std::printf("%s: gain %.3f at its lowest, largest step %.5f on the way down, %.6f on the way up\n", c.name, lowest,
                attack, release);
    EXPECT_LE(attack, 1.0 / double(lookAhead) + 1e-6) << "the look-ahead is a ramp, not a step";
    EXPECT_FALSE(falls) << "no pumping once the burst has passed";
    EXPECT_LT(release, 1e-3);
    if (c.steady) {
      // From one bass period in, when the burst has shown its largest peak.
      const auto from = gain.begin() + static_cast<std::ptrdiff_t>(start + lat + static_cast<std::size_t>(kRate / 50));
      const auto to = gain.begin() + static_cast<std::ptrdiff_t>(end);
      const auto [lo, hi] = std::minmax_element(from, to);
      EXPECT_LT(*hi - *lo, 1e-3) << "the gain ripples with the signal";
    }
    // Quiet again for long enough: exactly unity, and the probe passes bit for bit.
    const std::size_t tail = frames - static_cast<std::size_t>(0.2 * kRate);
    for (std::size_t i = tail; i < frames; ++i) ASSERT_EQ(out[2 * i], in[2 * (i - lat)]) << "frame " << i;
  }
}

// A quiet block while the gain is exactly 1 takes a shorter way through; it must come out as
// the full gain path would make it. In one call no block is quiet, so every frame takes the
// full path; in blocks down to one frame, the quiet ones take the short way, right after a
// burst and before the next included.
TEST(Limiter, QuietBlocksComeOutAsTheFullGainPathMakesThem) {
  const std::size_t frames = static_cast<std::size_t>(3.0 * kRate);
  std::vector<float> in(2 * frames);
  Noise rnd{5};
  for (std::size_t i = 0; i < frames; ++i) {
    // Quiet bass, with a loud burst of 30 ms each second: the gain is back at 1 well before
    // the next (its release takes about 0.7 s to get within reach of 1).
    const bool burst = i % 48000 >= 24000 && i % 48000 < 25440;
    // Loud noise: its peaks lie between samples as often as on them.
    const double s = burst ? 1.5 * rnd() : 0.2 * std::cos(2.0 * std::numbers::pi * 55.0 * double(i) / kRate);
    in[2 * i] = static_cast<float>(s);
    in[2 * i + 1] = static_cast<float>(s * 0.5 + 0.01 * rnd());
  }
  EXPECT_EQ(limit(in), limit(in, true));
}

// Samples that are not audio, for 10 ms in the middle of a burst the limiter is holding down:
// they come out as silence, and the limiter goes on as if silence had come in.
TEST(Limiter, SamplesThatAreNotAudioAreSilenceAndLeaveNoTrace) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN(), kInf = std::numeric_limits<float>::infinity();
  const struct {
    const char* name;
    std::vector<float> cycle;
    bool bothChannels;
  } cases[] = {
      {"NaN", {kNaN}, true},
      {"+inf in one channel", {kInf}, false},
      {"-inf", {-kInf}, true},
      {"NaN and infinities", {kNaN, kInf, -kInf}, true},
      {"huge finite in one channel", {3.0e38f, -3.0e38f}, false},
  };
  auto clean = sine(440.0, 0.3, 0.0, 1.5);
  const std::size_t burst = static_cast<std::size_t>(0.4 * kRate), burstEnd = static_cast<std::size_t>(0.6 * kRate);
  for (std::size_t i = 2 * burst; i < 2 * burstEnd; ++i) clean[i] *= 10.0f;
  const std::size_t from = static_cast<std::size_t>(0.5 * kRate), to = from + static_cast<std::size_t>(kRate / 100);
  const std::size_t lat = 2 * static_cast<std::size_t>(Limiter(kRate).latency());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hostile = clean, silenced = clean;
    for (std::size_t i = from; i < to; ++i)
      for (std::size_t ch = 0; ch < (c.bothChannels ? 2u : 1u); ++ch) {
        hostile[2 * i + ch] = c.cycle[(i - from) % c.cycle.size()];
        silenced[2 * i + ch] = 0.0f;
      }
    const auto out = limit(hostile);
    EXPECT_EQ(out, limit(silenced));  // finite too: NaN would compare unequal
    EXPECT_EQ(out.back(), clean[clean.size() - 1 - lat]) << "back to unity gain";
  }
}

}  // namespace
}  // namespace kwelvox::dsp
