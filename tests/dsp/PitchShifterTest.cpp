// The pitch shifter measured on its real output, after its start-up latency, at 48 kHz.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <vector>

#include "support/ToneAnalysis.h"
#include "audio/dsp/PitchShifter.h"

namespace kwelvox::dsp {
namespace {

constexpr double kRate = 48000.0;

std::vector<float> tones(const std::vector<double>& hz, double amplitude, std::size_t frames) {
  std::vector<float> v(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    double s = 0.0;
    for (double f : hz) s += amplitude * std::sin(2.0 * std::numbers::pi * f * i / kRate);
    v[2 * i] = v[2 * i + 1] = static_cast<float>(s);
  }
  return v;
}

// Streams `in` through the shifter in uneven blocks (as a device would deliver them).
std::vector<float> run(PitchShifter& ps, const std::vector<float>& in) {
  std::vector<float> out(in.size());
  static constexpr std::size_t kBlocks[] = {441, 1, 1024, 256, 37, 2048, 300};
  std::size_t pos = 0, b = 0;
  const std::size_t frames = in.size() / 2;
  while (pos < frames) {
    const std::size_t n = std::min(kBlocks[b++ % std::size(kBlocks)], frames - pos);
    ps.process(in.data() + 2 * pos, out.data() + 2 * pos, n);
    pos += n;
  }
  return out;
}

// As the router runs it: 2048 points, 8 hops a frame, the short grain. band > 0: the input is
// said to be low-passed there, so the shifter may work at a lower rate.
const int kGrain = PitchShifter::lowLatencyGrain(2048, 8);
PitchShiftParams params(double pitch, double band = 0.0, int grain = kGrain) {
  return {pitch, 0.0, 2048, 8, -1, band, grain};
}

// Full rate, and a band that lets the shifter work at an eighth of it.
constexpr double kBands[] = {0.0, 150.0};
constexpr double kAllBands[] = {0.0, 150.0, 400.0, 1000.0};  // every rate: 1, 1/8, 1/4, 1/2

constexpr std::size_t kSpan = 1 << 16;  // 1.37 s analysed

TEST(PitchShifter, SineLandsOnTheHarmonicAtTheInputLevel) {
  std::printf("band Hz | factor | peak Hz | error cents | level vs input dB | out-of-band dB | spur Hz, dBc\n");
  // 1.5 and 0.75 read the input between samples: the resampler's interpolated phases.
  for (double band : kBands)
  for (double factor : {2.0, 3.0, 1.5, 0.75}) {
    PitchShifter ps;
    ASSERT_TRUE(ps.prepare(kRate, 2, params(factor, band)));
    const std::size_t skip = static_cast<std::size_t>(ps.latency()) + 4800;
    const auto in = tones({100.0}, 0.5, skip + kSpan);
    const auto out = run(ps, in);
    const auto a = test::analyseTone(out, 2, skip, kSpan, kRate, {100.0 * factor});
    const auto ref = test::analyseTone(in, 2, skip, kSpan, kRate, {100.0});
    const double err = test::cents(a.peakHz, 100.0 * factor);
    std::printf("%.0f | x%.4g | %.4f | %+.3f | %+.3f | %.1f | %.1f, %.1f\n", band, factor, a.peakHz, err,
                a.rmsDb - ref.rmsDb, a.outOfBandDb, a.spurHz, a.spurDbc);
    EXPECT_LT(std::fabs(err), 1.0) << "x" << factor << " band " << band;
    EXPECT_LT(std::fabs(a.rmsDb - ref.rmsDb), 0.5) << "x" << factor << " band " << band;
    EXPECT_LT(a.outOfBandDb, -30.0) << "x" << factor << " band " << band;
  }
}

TEST(PitchShifter, TwoCloseTonesKeepBothPartials) {
  // Two partials 2.5 to 4 bins apart in the vocoder's frame (a bin is 23.4 Hz of the shifted
  // signal), a fifth or an octave apart: each keeps its share of the energy, and nothing else
  // rises. A poor lock's spur sits at F*f1 + (f2 - f1). Closer than that (45 + 70 Hz at x2:
  // 2.1 bins) the two make one peak and come out as one tone between them: the known limit of
  // a 2048-point frame. A partial 9.5 dB under its neighbour keeps its level too.
  struct Case {
    double lo, hi, loAmp, hiAmp, factor;
    int grain;
    double spurDbc;  // the most the strongest spur may reach
  };
  std::printf("grain | band Hz | factor | tones | band %s dB | band %s dB | out-of-band dB | spur Hz, dBc\n", "lo", "hi");
  const int whole = 2048;  // symmetric windows: more latency, cleaner still
  for (const Case c : {Case{60, 90, 0.25, 0.25, 2, kGrain, -40}, Case{60, 90, 0.25, 0.25, 3, kGrain, -40},
                       Case{100, 150, 0.25, 0.25, 2, kGrain, -40}, Case{50, 100, 0.25, 0.25, 2, kGrain, -40},
                       Case{40, 60, 0.25, 0.25, 3, kGrain, -40}, Case{80, 160, 0.25, 0.25, 3, kGrain, -40},
                       Case{45, 70, 0.25, 0.25, 3, kGrain, -40}, Case{80, 110, 0.3, 0.1, 3, kGrain, -40},
                       Case{60, 90, 0.25, 0.25, 2, whole, -60}, Case{60, 90, 0.25, 0.25, 3, whole, -60}})
  for (double band : kBands) {
    const double factor = c.factor;
    PitchShifter ps;
    ASSERT_TRUE(ps.prepare(kRate, 2, params(factor, band, c.grain)));
    const std::size_t skip = static_cast<std::size_t>(ps.latency()) + 4800;
    std::vector<float> in = tones({c.lo}, c.loAmp, skip + kSpan);
    const std::vector<float> hi = tones({c.hi}, c.hiAmp, skip + kSpan);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] += hi[i];
    const auto out = run(ps, in);
    const auto a = test::analyseTone(out, 2, skip, kSpan, kRate, {c.lo * factor, c.hi * factor});
    const double total = c.loAmp * c.loAmp + c.hiAmp * c.hiAmp;
    const double loShare = 10.0 * std::log10(c.loAmp * c.loAmp / total);
    const double hiShare = 10.0 * std::log10(c.hiAmp * c.hiAmp / total);
    std::printf("%d | %.0f | x%.0f | %.0f + %.0f Hz | %.2f | %.2f | %.1f | %.1f, %.1f\n", c.grain, band, factor, c.lo,
                c.hi, a.bandDb[0], a.bandDb[1], a.outOfBandDb, a.spurHz, a.spurDbc);
    // Measured with the short grain: -45.1 dBc or less on every pair here, -50.3 to -51.4 on
    // 60 + 90 Hz; with the whole frame -68.7 to -71.8 dBc.
    const auto where = [&] {
      return testing::Message() << c.lo << " + " << c.hi << " Hz x" << factor << " grain " << c.grain << " band "
                                << band;
    };
    EXPECT_NEAR(a.bandDb[0], loShare, 0.2) << where();
    EXPECT_NEAR(a.bandDb[1], hiShare, 0.2) << where();
    EXPECT_LT(a.outOfBandDb, -40.0) << where();
    EXPECT_LT(a.spurDbc, c.spurDbc) << where();
  }
}

// A 30-300 Hz sweep's harmonic follows it: each 4096-frame window's peak against the same
// analysis of the ideal output (the input's phase times the factor, the latency later), so the
// analyser's own bias on a moving tone cancels.
TEST(PitchShifter, SweepIsTrackedWithinACent) {
  std::printf("band Hz | factor | tracking error cents: p95, worst\n");
  for (double band : kBands)
  for (double factor : {2.0, 3.0}) {
    PitchShifter ps;
    ASSERT_TRUE(ps.prepare(kRate, 2, params(factor, band)));
    const double lat = ps.latency(), seconds = 8.0, f0 = 30.0, ratio = 10.0;
    const auto phase = [&](double t) {  // of a log sweep from f0 to f0 * ratio over `seconds`
      t = std::max(t, 0.0);
      return 2.0 * std::numbers::pi * f0 * seconds / std::log(ratio) * (std::pow(ratio, t / seconds) - 1.0);
    };
    const std::size_t frames = static_cast<std::size_t>(seconds * kRate);
    std::vector<float> in(2 * frames), ideal(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
      in[2 * i] = in[2 * i + 1] = static_cast<float>(0.25 * std::sin(phase(i / kRate)));
      ideal[2 * i] = ideal[2 * i + 1] = static_cast<float>(0.25 * std::sin(factor * phase((i - lat) / kRate)));
    }
    const auto out = run(ps, in);
    std::vector<double> errors;
    const std::size_t window = 4096;
    for (std::size_t at = static_cast<std::size_t>(lat) + 9600; at + window <= frames; at += 2048) {
      const double expected = test::analyseTone(ideal, 2, at, window, kRate, {}).peakHz;
      errors.push_back(std::fabs(test::cents(test::analyseTone(out, 2, at, window, kRate, {}).peakHz, expected)));
    }
    std::sort(errors.begin(), errors.end());
    const double p95 = errors[errors.size() * 95 / 100], worst = errors.back();
    std::printf("%.0f | x%.0f | %.3f, %.3f\n", band, factor, p95, worst);
    EXPECT_LT(p95, 1.0) << "x" << factor << " band " << band;
  }
}

// At a lower rate too: the filters down and up and the low-rate vocoder line up to the frame.
TEST(PitchShifter, FactorOneIsTheInputDelayedByTheLatency) {
  for (double band : kAllBands) {
    PitchShifter ps;
    ASSERT_TRUE(ps.prepare(kRate, 2, params(1.0, band)));
    const auto lat = static_cast<std::size_t>(ps.latency());
    // A dense mix with different content per channel, up to 7.6 kHz, or 550 Hz within a band.
    const double scale = band > 0.0 ? 0.072 : 1.0;
    std::vector<float> in(2 * 48000);
    for (std::size_t i = 0; i < in.size() / 2; ++i) {
      double l = 0, r = 0;
      for (int h = 1; h <= 12; ++h) {
        l += 0.05 * std::sin(2.0 * std::numbers::pi * scale * (37.0 * h * h) * i / kRate + h);
        r += 0.05 * std::cos(2.0 * std::numbers::pi * scale * (53.0 * h * h + 11.0) * i / kRate);
      }
      in[2 * i] = static_cast<float>(l);
      in[2 * i + 1] = static_cast<float>(r);
    }
    const auto out = run(ps, in);
    double worst = 0.0;
    for (std::size_t i = 2 * (lat + 2048); i < out.size(); ++i)
      worst = std::max(worst, double(std::fabs(out[i] - in[i - 2 * lat])));
    std::printf("band %.0f Hz: latency %zu frames; worst error %.2g (signal peak ~0.6)\n", band, lat, worst);
    EXPECT_LT(worst, 1e-4) << "band " << band;
  }
}

// The latency is known before preparing (the routing lines channels up with it) and is the one
// a prepared shifter reports; refused parameters have none. The harmonics the router makes wait
// at most 2048 frames (42.7 ms at 48 kHz), at every rate.
TEST(PitchShifter, LatencyIsKnownWithoutPreparing) {
  for (double factor : {2.0, 3.0}) {
    EXPECT_LE(PitchShifter::latencyFor(params(factor)), 2048) << "x" << factor;
    EXPECT_GT(PitchShifter::latencyFor(params(factor, 0.0, 0)), 3000) << "x" << factor << ", the whole frame";
  }
  for (const PitchShiftParams& p : {params(2.0), params(3.0), PitchShiftParams{2.0, 0.0, 2048, 8, -1},
                                    PitchShiftParams{1.0, 0.0, 1024, 4, -1}, PitchShiftParams{0.5, 0.0, 4096, 16, 0},
                                    PitchShiftParams{0.5, 0.0, 4096, 16, 0, 0.0, 1024},
                                    PitchShiftParams{1.0, 12.0, 512, 2, -1}}) {
    for (double band : {0.0, 150.0, 400.0, 1000.0}) {  // a band moves the rate, never the latency
      PitchShiftParams banded = p;
      banded.bandLimitHz = band;
      PitchShifter prepared;
      ASSERT_TRUE(prepared.prepare(kRate, 2, banded));
      EXPECT_EQ(PitchShifter::latencyFor(p), prepared.latency()) << p.pitch << " " << p.fftSize << " " << band;
    }
  }
  EXPECT_EQ(PitchShifter::latencyFor({2.0, 0.0, 2000, 8, -1}), 0);
  EXPECT_EQ(PitchShifter::latencyFor({9.0, 0.0, 2048, 8, -1}), 0);
}

TEST(PitchShifter, BurstOnsetArrivesAfterTheReportedLatency) {
  for (double band : kAllBands)
  for (double factor : {1.0, 2.0, 3.0}) {
    PitchShifter ps;
    ASSERT_TRUE(ps.prepare(kRate, 2, params(factor, band)));
    const std::size_t onset = 12000, frames = 48000;
    std::vector<float> in(2 * frames, 0.0f);
    for (std::size_t i = onset; i < frames; ++i)
      in[2 * i] = in[2 * i + 1] =
          static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 100.0 * (i - onset) / kRate));
    const auto out = run(ps, in);
    // First crossing of half the steady level by a 10 ms RMS envelope.
    const std::size_t w = 480;
    double steady = 0.0;
    for (std::size_t i = frames - w; i < frames; ++i) steady += double(out[2 * i]) * out[2 * i];
    steady = std::sqrt(steady / w);
    std::size_t crossing = 0;
    double sum = 0.0;
    for (std::size_t i = 0; i < frames; ++i) {
      sum += double(out[2 * i]) * out[2 * i];
      if (i >= w) sum -= double(out[2 * (i - w)]) * out[2 * (i - w)];
      if (i >= w && std::sqrt(sum / w) >= 0.5 * steady) {
        crossing = i - w / 2;
        break;
      }
    }
    const double delayMs = (static_cast<double>(crossing) - onset) / kRate * 1000.0;
    const double latencyMs = ps.latency() / kRate * 1000.0;
    std::printf("band %.0f Hz, x%.0f: latency %d frames (%.1f ms), burst half-level after %.1f ms\n", band, factor,
                ps.latency(), latencyMs, delayMs);
    EXPECT_NEAR(delayMs, latencyMs, 5.0) << "x" << factor << " band " << band;
  }
}

TEST(PitchShifter, InvalidParametersAreRefusedAndPassAudioThrough) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* why;
    int channels;
    PitchShiftParams p;
  } cases[] = {
      {"FFT size not a power of two", 2, {2.0, 0.0, 2000, 8, -1}},
      {"FFT size too small", 2, {2.0, 0.0, 128, 8, -1}},
      {"FFT size too large", 2, {2.0, 0.0, 32768, 8, -1}},
      {"FFT size zero", 2, {2.0, 0.0, 0, 8, -1}},
      {"FFT size negative", 2, {2.0, 0.0, -2048, 8, -1}},
      {"oversampling 3", 2, {2.0, 0.0, 2048, 3, -1}},
      {"oversampling 0", 2, {2.0, 0.0, 2048, 0, -1}},
      {"oversampling 64", 2, {2.0, 0.0, 2048, 64, -1}},
      {"oversampling beyond the FFT size", 2, {2.0, 0.0, 256, 512, -1}},
      {"factor 0 (the record's default)", 2, {0.0, 0.0, 2048, 8, -1}},
      {"negative factor", 2, {-2.0, 0.0, 2048, 8, -1}},
      {"NaN factor", 2, {kNaN, 0.0, 2048, 8, -1}},
      {"huge factor", 2, {1e9, 0.0, 2048, 8, -1}},
      {"NaN semitones", 2, {1.0, kNaN, 2048, 8, -1}},
      {"semitones beyond four octaves up", 2, {1.0, 100.0, 2048, 8, -1}},
      {"channel the stream lacks", 2, {2.0, 0.0, 2048, 8, 2}},
      {"no channels", 0, {2.0, 0.0, 2048, 8, -1}},
      {"grain not whole hops", 2, {2.0, 0.0, 2048, 8, -1, 0.0, 700}},
      {"grain under three hops", 2, {2.0, 0.0, 2048, 8, -1, 0.0, 512}},
      {"grain past the frame", 2, {2.0, 0.0, 2048, 8, -1, 0.0, 4096}},
      {"negative grain", 2, {2.0, 0.0, 2048, 8, -1, 0.0, -768}},
  };
  const std::vector<float> in = {0.5f, -0.25f, 1.0f, 0.0f, -1.0f, 0.125f};
  for (const auto& tc : cases) {
    PitchShifter ps;
    EXPECT_FALSE(ps.prepare(kRate, tc.channels, tc.p)) << tc.why;
    EXPECT_EQ(ps.latency(), 0) << tc.why;
    if (tc.channels == 2) {
      std::vector<float> out(in.size());
      ps.process(in.data(), out.data(), 3);
      EXPECT_EQ(out, in) << tc.why;
    }
  }
  PitchShifter ps;
  EXPECT_FALSE(ps.prepare(0.0, 2, params(2.0))) << "zero sample rate";
  EXPECT_TRUE(ps.prepare(kRate, 2, {1.0, 12.0, 2048, 8, -1})) << "an octave as semitones";
  EXPECT_DOUBLE_EQ(ps.factor(), 2.0);
}

TEST(PitchShifter, HostileInputNeverReachesTheOutputAndTheToneRecovers) {
  for (double band : kBands)
  for (double factor : {2.0, 3.0}) {
    PitchShifter ps;
    ASSERT_TRUE(ps.prepare(kRate, 2, params(factor, band)));
    const std::size_t lat = static_cast<std::size_t>(ps.latency());
    const std::size_t frames = 24000 + lat + kSpan / 2;
    auto in = tones({100.0}, 0.5, frames);
    const float hostile[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(), 3.0e38f, -3.0e38f};
    for (std::size_t i = 4800; i < 9600; ++i) in[i] = hostile[i % std::size(hostile)];
    const auto out = run(ps, in);
    for (float v : out) ASSERT_TRUE(std::isfinite(v)) << "x" << factor;
    const std::size_t start = frames - kSpan / 2;
    const auto a = test::analyseTone(out, 2, start, kSpan / 2, kRate, {100.0 * factor});
    EXPECT_LT(std::fabs(test::cents(a.peakHz, 100.0 * factor)), 1.0) << "x" << factor;
    EXPECT_NEAR(a.rmsDb, 20.0 * std::log10(0.5 / std::sqrt(2.0)), 0.5) << "x" << factor;
    EXPECT_LT(a.outOfBandDb, -30.0) << "x" << factor;
  }
}

TEST(PitchShifter, ChannelSelectorShiftsOneChannelAndDelaysTheOther) {
  for (double band : kBands) {
    PitchShifter ps;
    ASSERT_TRUE(ps.prepare(kRate, 2, {2.0, 0.0, 2048, 8, 1, band}));
    const std::size_t lat = static_cast<std::size_t>(ps.latency());
    const auto in = tones({100.0}, 0.5, lat + 4800 + kSpan / 2);
    const auto out = run(ps, in);
    for (std::size_t i = lat; i < out.size() / 2; ++i) ASSERT_EQ(out[2 * i], in[2 * (i - lat)]) << "frame " << i;
    std::vector<float> right(out.size() / 2);
    for (std::size_t i = 0; i < right.size(); ++i) right[i] = out[2 * i + 1];
    const auto a = test::analyseTone(right, 1, lat + 4800, kSpan / 2, kRate, {200.0});
    EXPECT_LT(std::fabs(test::cents(a.peakHz, 200.0)), 1.0) << "band " << band;
  }
}

TEST(PitchShifter, ResetForgetsEverything) {
  for (double band : kBands) {
    PitchShifter used, fresh;
    ASSERT_TRUE(used.prepare(kRate, 2, params(3.0, band)));
    ASSERT_TRUE(fresh.prepare(kRate, 2, params(3.0, band)));
    run(used, tones({440.0, 55.0}, 0.3, 20000));
    used.reset();
    const auto probe = tones({100.0}, 0.5, 12000);
    EXPECT_EQ(run(used, probe), run(fresh, probe)) << "band " << band;
  }
}

// The lowest rate whose band (an eighth of it) holds twice the band limit, shifted; never an
// FFT under the smallest size.
TEST(PitchShifter, DecimationFollowsTheBand) {
  const struct {
    double band, factor;
    int fftSize, decimation;
  } cases[] = {
      {150, 2, 2048, 8}, {120, 3, 2048, 8}, {150, 3, 2048, 4},   {750, 2, 2048, 2},  {1500, 2, 2048, 1},
      {150, 2, 1024, 4}, {150, 2, 256, 1},  {150, 0.5, 2048, 8}, {0, 2, 2048, 1},    {-150, 2, 2048, 1},
      {std::numeric_limits<double>::quiet_NaN(), 2, 2048, 1},    {150, 2, 2000, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PitchShifter::decimationFor(kRate, {c.factor, 0.0, c.fftSize, 8, -1, c.band}), c.decimation)
        << c.band << " Hz x" << c.factor << " " << c.fftSize;
}

// At a lower rate, what lies beyond the band is left out, and nothing folds or images into it.
TEST(PitchShifter, LowerRateKeepsTheBandAndDropsTheRest) {
  for (double factor : {2.0, 3.0}) {
    PitchShifter ps;
    ASSERT_TRUE(ps.prepare(kRate, 2, params(factor, 120.0)));
    const std::size_t skip = static_cast<std::size_t>(ps.latency()) + 4800;
    auto in = tones({80.0}, 0.5, skip + kSpan);
    const auto high = tones({2950.0, 5100.0, 11000.0}, 0.1, skip + kSpan);  // would land in or near the band
    for (std::size_t i = 0; i < in.size(); ++i) in[i] += high[i];
    const auto out = run(ps, in);
    const auto a = test::analyseTone(out, 2, skip, kSpan, kRate, {80.0 * factor});
    // The same tone alone: what is out of band then is the shifter's own, not the high tones'.
    PitchShifter alone;
    ASSERT_TRUE(alone.prepare(kRate, 2, params(factor, 120.0)));
    const auto own = test::analyseTone(run(alone, tones({80.0}, 0.5, skip + kSpan)), 2, skip, kSpan, kRate,
                                       {80.0 * factor});
    std::printf("x%.0f: peak %.3f Hz, level %.2f dBFS, out-of-band %.1f dB (%.1f alone), spur %.1f Hz at %.1f dBc\n",
                factor, a.peakHz, a.rmsDb, a.outOfBandDb, own.outOfBandDb, a.spurHz, a.spurDbc);
    EXPECT_LT(std::fabs(test::cents(a.peakHz, 80.0 * factor)), 1.0) << "x" << factor;
    EXPECT_NEAR(a.rmsDb, 20.0 * std::log10(0.5 / std::sqrt(2.0)), 0.5) << "x" << factor;
    EXPECT_LT(a.outOfBandDb, -45.0) << "x" << factor;
    EXPECT_LT(a.outOfBandDb, own.outOfBandDb + 0.5) << "x" << factor << ": the high tones came through";
  }
}

}  // namespace
}  // namespace kwelvox::dsp
