// Samples that are not audio in the captured signal, through the whole router with every
// channel on: main with its sub low-pass and shelf, both FX channels with low-pass and shifter,
// the second device's high-pass. Nothing of them may reach a speaker, and each channel's tone
// must come back as it was once the burst is behind it by the channel's latency.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <ostream>
#include <vector>

#include "support/Signals.h"
#include "RouterHarness.h"
#include "audio/routing/ChannelSwitch.h"
#include "audio/routing/RoutingState.h"

namespace kwelvox::engine {
namespace {

constexpr int kRate = 48000;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct Burst {
  const char* name;
  std::vector<float> cycle;  // the values the burst repeats, sample after sample
};

const Burst kBursts[] = {
    {"NaN", {kNaN}},
    {"PlusInfinity", {kInf}},
    {"MinusInfinity", {-kInf}},
    {"NaNThenInfinities", {kNaN, kInf, -kInf}},  // a 16 kHz square of non-finite values
    {"HugeFinite", {3.0e38f, -3.0e38f}},
};

void PrintTo(const Burst& burst, std::ostream* os) { *os << burst.name; }

struct Tone {
  double amplitude, hz;
};

// Hann-windowed DFT of the left channel over frames [from, from + n), at `hz`, as an amplitude.
double AmplitudeAt(const std::vector<float>& stereo, size_t from, size_t n, double hz) {
  const double w = 2 * std::numbers::pi * hz / kRate;
  double re = 0, im = 0;
  for (size_t i = 0; i < n; ++i) {
    const double h = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(n));
    const double v = h * stereo[2 * (from + i)];
    re += v * std::cos(w * double(i));
    im -= v * std::sin(w * double(i));
  }
  return 2 * std::hypot(re, im) / (0.5 * double(n));
}

// The tone near `hz` (within a bin of it): the level at the peak and where the peak is, by
// Gaussian interpolation across three points one bin apart.
Tone ToneNear(const std::vector<float>& stereo, size_t from, size_t n, double hz) {
  const double bin = double(kRate) / double(n);
  const double a = std::log(AmplitudeAt(stereo, from, n, hz - bin));
  const double b = std::log(AmplitudeAt(stereo, from, n, hz));
  const double c = std::log(AmplitudeAt(stereo, from, n, hz + bin));
  const double p = 0.5 * (a - c) / (a - 2 * b + c);
  return {std::exp(b - 0.25 * (a - c) * p), hz + p * bin};
}

class HostileCapture : public testing::EngineFixture, public ::testing::WithParamInterface<Burst> {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    Reinstall(testing::DefaultOutputLast());  // the full router's second device is device 2
    testing::StartFullRouter();
    for (HSTREAM s : {MainStream, Fx1Stream, Fx2Stream}) setChannelSwitch(s, true);
  }

  // 50 Hz and 2 kHz, phase continuous; frames [burstStart, burstEnd) of it replaced by the burst.
  std::vector<float> Signal(int frames, const Burst& burst) {
    auto low = Sine(50, frames, 0.15);
    phase_ -= frames;
    const auto high = Sine(2000, frames, 0.15);
    for (size_t i = 0; i < low.size(); ++i) low[i] += high[i];
    for (int i = 0; i < frames; ++i) {
      const std::int64_t at = phase_ - frames + i;
      if (at >= burstStart_ && at < burstEnd_) {
        const float v = burst.cycle[static_cast<size_t>(at - burstStart_) % burst.cycle.size()];
        low[2 * static_cast<size_t>(i)] = low[2 * static_cast<size_t>(i) + 1] = v;
      }
    }
    return low;
  }

  // Captures and plays `frames` in lockstep blocks of 10 ms: output frame i is the router's
  // answer to input frame i, each chain's latency and its device's limiter's after it.
  void Run(int frames, const Burst& burst) {
    constexpr int kBlock = 480;
    for (int done = 0; done < frames; done += kBlock) {
      const auto in = Signal(kBlock, burst);
      ASSERT_TRUE(backend_->pushCapture(in.data(), kBlock));
      const auto a = Pull(0, kBlock), b = Pull(1, kBlock);
      main_.insert(main_.end(), a.begin(), a.end());
      second_.insert(second_.end(), b.begin(), b.end());
    }
  }

  // A burst of 10 ms, starting mid-block, once everything has settled.
  const std::int64_t burstStart_ = 3 * kRate + 123;
  const std::int64_t burstEnd_ = burstStart_ + kRate / 100;
  std::vector<float> main_, second_;  // device 1 (main and both FX channels), device 2 (highs)
};

TEST_P(HostileCapture, NeverReachesASpeakerAndEachToneComesBackWithinItsLatency) {
  constexpr size_t kSpan = kRate / 2;  // frames measured on each side of the burst
  struct Chain {
    const char* name;
    HSTREAM stream;
    const std::vector<float>& out;
    double hz;
  };
  const Chain chains[] = {{"main", MainStream, main_, 50},
                          {"fx1", Fx1Stream, main_, 100},
                          {"fx2", Fx2Stream, main_, 150},
                          {"second device", TweeterStream, second_, 2000}};
  int longest = 0;
  for (const Chain& c : chains) longest = std::max(longest, engine().findStream(c.stream)->latency());
  ASSERT_GT(longest, 0);
  const int limiter = engine().findDevice(1)->latency();  // the same on every device
  Run(static_cast<int>(burstEnd_) + longest + limiter + static_cast<int>(kSpan) + 480, GetParam());

  for (const auto* out : {&main_, &second_}) {
    for (size_t i = 0; i < out->size(); ++i) {
      ASSERT_TRUE(std::isfinite((*out)[i])) << (out == &main_ ? "main" : "second") << " device, frame " << i / 2;
      ASSERT_LT(std::fabs((*out)[i]), 1.0f) << (out == &main_ ? "main" : "second") << " device, frame " << i / 2;
    }
  }
  for (const Chain& c : chains) {
    SCOPED_TRACE(c.name);
    const auto latency = static_cast<size_t>(engine().findStream(c.stream)->latency() + limiter);
    // Output before burstStart + latency has not heard the burst yet.
    const Tone before = ToneNear(c.out, static_cast<size_t>(burstStart_) + latency - kSpan, kSpan, c.hz);
    const Tone after = ToneNear(c.out, static_cast<size_t>(burstEnd_) + latency, kSpan, c.hz);
    ASSERT_GT(before.amplitude, 0.05);
    EXPECT_NEAR(test::Db(after.amplitude / before.amplitude), 0.0, 0.25);
    EXPECT_NEAR(after.hz, before.hz, 0.05);
    EXPECT_NEAR(before.hz, c.hz, 0.05);
  }
}

INSTANTIATE_TEST_SUITE_P(Router, HostileCapture, ::testing::ValuesIn(kBursts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kwelvox::engine
