// The output rate converter: tones keep their pitch and level at any output rate, nothing
// above the lower Nyquist folds back, nothing is delayed, and the source is read at exactly
// the ratio asked for, trims included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "support/ToneAnalysis.h"
#include "audio/dsp/RateConverter.h"

namespace kwelvox::dsp {
namespace {

constexpr double kSource = 48000.0;

// Stereo tones at the source rate, continuing across pulls; counts what was pulled.
class Tones final : public RateConverter::Source {
 public:
  explicit Tones(std::vector<double> hz, double amplitude) : hz_(std::move(hz)), amplitude_(amplitude) {}
  void pull(float* out, int frames) noexcept override {
    largest = std::max(largest, frames);
    for (int i = 0; i < frames; ++i, ++pulled) {
      double v = 0.0;
      for (double f : hz_) v += amplitude_ * std::sin(2.0 * std::numbers::pi * f * double(pulled) / kSource);
      out[2 * i] = out[2 * i + 1] = static_cast<float>(v);
    }
  }
  std::int64_t pulled = 0;
  int largest = 0;

 private:
  std::vector<double> hz_;
  double amplitude_;
};

std::vector<float> Convert(RateConverter& c, RateConverter::Source& source, int frames) {
  std::vector<float> out(2 * static_cast<std::size_t>(frames));
  for (int done = 0; done < frames;) {
    const int n = std::min(777, frames - done);  // uneven device requests
    c.process(out.data() + 2 * done, n, source);
    done += n;
  }
  return out;
}

struct RateCase {
  double outputRate;
  double trim;
};

class ConvertedTone : public ::testing::TestWithParam<RateCase> {};

TEST_P(ConvertedTone, KeepsPitchAndLevelAndFoldsNothingBack) {
  const RateCase c = GetParam();
  RateConverter converter;
  ASSERT_TRUE(converter.prepare(kSource, c.outputRate, 0.0025));
  converter.setTrim(c.trim);
  // 1 kHz, and 23 kHz: above 44.1 kHz's Nyquist, where it must vanish rather than fold to 21.1 kHz.
  const bool decimating = c.outputRate < kSource;
  Tones source(decimating ? std::vector<double>{1000.0, 23000.0} : std::vector<double>{1000.0}, 0.4);
  const int frames = static_cast<int>(c.outputRate);  // one second
  const auto out = Convert(converter, source, frames);
  const std::size_t start = frames / 4, length = frames / 2;
  // Read 1 + trim times as fast, the tone comes out that much higher.
  const double wanted = 1000.0 * (1.0 + c.trim);
  const test::ToneReport r = test::analyseTone(out, 2, start, length, c.outputRate, {wanted}, 50.0);
  EXPECT_LT(std::fabs(test::cents(r.peakHz, wanted)), 0.05);
  EXPECT_NEAR(r.rmsDb, 20 * std::log10(0.4 / std::sqrt(2.0)), 0.01) << "the 1 kHz tone alone";
  EXPECT_LT(r.outOfBandDb, -80.0) << "aliases or noise at " << r.spurHz << " Hz";
}

INSTANTIATE_TEST_SUITE_P(RateConverter, ConvertedTone,
                         ::testing::Values(RateCase{44100, 0.0}, RateCase{22050, 0.0}, RateCase{96000, 0.0},
                                           RateCase{48000, 0.001}, RateCase{48000, -0.0025}, RateCase{44100, 0.0003}),
                         [](const auto& info) {
                           const double ppm = info.param.trim * 1e6;
                           return "To" + std::to_string(static_cast<int>(info.param.outputRate)) +
                                  (ppm == 0
                                       ? std::string()
                                       : (ppm < 0 ? "Slower" : "Faster") +
                                             std::to_string(static_cast<int>(std::lround(std::fabs(ppm)))) + "ppm");
                         });

TEST(RateConverter, ReadsTheSourceAtTheRatioAskedAndAddsNoDelay) {
  RateConverter converter;
  ASSERT_TRUE(converter.prepare(kSource, 44100, 0.0025));
  Tones source({440.0}, 0.5);
  double consumed = 0.0;
  std::vector<float> out(2 * 3000);
  const int blocks[] = {1, 441, 3000, 256, 1023, 17};
  for (int i = 0; i < 60; ++i) {
    converter.setTrim((i % 5 - 2) * 0.001);
    const int n = blocks[i % 6];
    if (i % 7 == 3)
      converter.skip(n, source);  // a muted stream's pace
    else
      converter.process(out.data(), n, source);
    consumed += n * converter.ratio();
  }
  EXPECT_NEAR(double(source.pulled) - converter.buffered(), consumed, 1e-6);
  EXPECT_LE(source.largest, RateConverter::kMaxPull);
  converter.setTrim(0.01);
  EXPECT_DOUBLE_EQ(converter.trim(), 0.0025) << "held to its range";

  // An impulse at source frame 200 comes out at output frame 200 when the rates agree.
  struct Impulse final : RateConverter::Source {
    std::int64_t at = 0;
    void pull(float* o, int frames) noexcept override {
      for (int i = 0; i < frames; ++i, ++at) o[2 * i] = o[2 * i + 1] = at == 200 ? 1.0f : 0.0f;
    }
  } impulse;
  RateConverter same;
  ASSERT_TRUE(same.prepare(kSource, kSource, 0.0025));
  std::vector<float> o(2 * 400);
  same.process(o.data(), 400, impulse);
  const auto peak = std::max_element(o.begin(), o.end()) - o.begin();
  EXPECT_EQ(peak / 2, 200);
  double area = 0.0;
  for (std::size_t i = 0; i < o.size(); i += 2) area += o[i];
  EXPECT_NEAR(area, 1.0, 1e-3) << "unity gain";
}

TEST(RateConverter, RefusesRatesItCannotConvert) {
  RateConverter c;
  for (double bad : {0.0, -44100.0, std::nan(""), std::numeric_limits<double>::infinity()})
    EXPECT_FALSE(c.prepare(kSource, bad, 0.0025));
  EXPECT_FALSE(c.prepare(kSource, 44100, -0.1));
  EXPECT_FALSE(c.prepared());
}

}  // namespace
}  // namespace kwelvox::dsp
