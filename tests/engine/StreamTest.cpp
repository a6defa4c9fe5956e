// A push stream on its own: effect order, volume ramps, underrun, the bounded queue, and the
// dormant muted stream.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "support/Signals.h"
#include "audio/AudioApi.h"
#include "audio/engine/BiquadEffect.h"
#include "audio/engine/Device.h"
#include "audio/engine/PitchEffect.h"
#include "audio/engine/Stream.h"

namespace kwelvox::engine {
namespace {

// Appends its digit to every sample (x -> 10x + digit), so the output spells the order.
class DigitEffect final : public Effect {
 public:
  DigitEffect(int digit, int priority) : Effect(0, priority), digit_(static_cast<float>(digit)) {}
  bool prepare(const void*) override { return true; }
  void process(float* frames, int count) noexcept override {
    for (int i = 0; i < 2 * count; ++i) frames[i] = frames[i] * 10 + digit_;
  }
  void reset() noexcept override {}
  int latency() const noexcept override { return static_cast<int>(digit_) * 100; }

 private:
  float digit_;
};

// Passes audio through and counts the frames it is given: whether the chain runs.
class CountingEffect final : public Effect {
 public:
  CountingEffect() : Effect(0, 0) {}
  bool prepare(const void*) override { return true; }
  void process(float*, int count) noexcept override { frames += static_cast<std::uint64_t>(count); }
  void reset() noexcept override {}
  int latency() const noexcept override { return 0; }
  std::uint64_t frames = 0;
};

CountingEffect& AddCounter(Stream& s) {
  return *static_cast<CountingEffect*>(s.addEffect(std::make_unique<CountingEffect>()));
}

constexpr int kBuffer = 480;

std::vector<float> Frames(int count, float value) { return std::vector<float>(static_cast<size_t>(count) * 2, value); }

std::vector<float> Render(Stream& s, int frames) {
  std::vector<float> mix = Frames(frames, 0.0f);
  s.renderAdd(mix.data(), frames);
  return mix;
}

TEST(Stream, HigherPriorityRunsFirstAndTiesKeepTheirOrder) {
  Stream s(48000, kBuffer, 1);
  s.play();
  s.addEffect(std::make_unique<DigitEffect>(1, 0));
  s.addEffect(std::make_unique<DigitEffect>(2, 2));
  s.addEffect(std::make_unique<DigitEffect>(3, 1));
  s.addEffect(std::make_unique<DigitEffect>(4, 1));
  const auto in = Frames(kBuffer, 0.0f);
  s.put(in.data(), kBuffer);
  EXPECT_EQ(Render(s, 8)[0], 2341.0f);  // priority 2, then the two 1s in order added, then 0
  EXPECT_EQ(s.latency(), 1000);         // the chain's delay is the sum of its effects'
}

// A shifter after a low-pass on every channel works at the lowest rate that holds the band;
// one with no low-pass before it, or only a refused or one-channel one, at the full rate.
TEST(Stream, AShifterAfterALowPassWorksAtALowerRate) {
  const struct {
    const char* what;
    int lowpassPriority;  // -10: no low-pass
    float lowpassHz;
    int lowpassChannel;
    int decimation;
  } cases[] = {
      {"low-pass at 150 Hz before it", 1, 150.0f, BASS_BFX_CHANALL, 8},
      {"low-pass at 3 kHz before it", 1, 3000.0f, BASS_BFX_CHANALL, 1},
      {"low-pass after it", -1, 150.0f, BASS_BFX_CHANALL, 1},
      {"low-pass refused", 1, -5.0f, BASS_BFX_CHANALL, 1},
      {"low-pass on one channel", 1, 150.0f, 0, 1},
      {"no low-pass", -10, 0.0f, BASS_BFX_CHANALL, 1},
  };
  for (const auto& c : cases) {
    Stream s(48000, kBuffer, 1);
    const BASS_BFX_PITCHSHIFT record{2.0f, 0.0f, 2048, 8, BASS_BFX_CHANALL};
    auto* pitch = static_cast<PitchEffect*>(s.addEffect(std::make_unique<PitchEffect>(BASS_FX_BFX_PITCHSHIFT, 0, 48000)));
    ASSERT_TRUE(pitch->prepare(&record));
    const int fullRateLatency = pitch->latency();
    if (c.lowpassPriority > -10) {
      const BASS_BFX_BQF lowpass{BASS_BFX_BQF_LOWPASS, c.lowpassHz, 0.0f, 1.0f, 0.0f, 0.0f, c.lowpassChannel};
      s.addEffect(std::make_unique<BiquadEffect>(BASS_FX_BFX_BQF, c.lowpassPriority, 48000))->prepare(&lowpass);
    }
    s.updateBands();
    EXPECT_EQ(pitch->decimation(), c.decimation) << c.what;
    EXPECT_EQ(pitch->latency(), fullRateLatency) << c.what;  // the rate never moves the output
  }
}

TEST(Stream, PlaysNothingBeforePlayAndSilenceOnUnderrun) {
  Stream s(48000, kBuffer, 1);
  const auto in = Frames(kBuffer, 0.25f);
  s.put(in.data(), kBuffer);
  EXPECT_EQ(Render(s, 100)[0], 0.0f);  // not playing yet: nothing taken either
  s.play();
  auto out = Render(s, kBuffer + 20);
  EXPECT_EQ(out[2 * (kBuffer - 1)], 0.25f);
  EXPECT_EQ(out[2 * kBuffer], 0.0f);
  EXPECT_EQ(s.stats().silentFrames, 20u);
  // After running dry it waits for half a buffer before playing again, rather than crackling.
  s.put(in.data(), kBuffer / 4);
  EXPECT_EQ(Render(s, 10)[0], 0.0f);
  s.put(in.data(), kBuffer / 4);
  EXPECT_EQ(Render(s, 10)[0], 0.25f);
}

TEST(Stream, VolumeChangesRampWithoutAStep) {
  Stream s(48000, kBuffer, 240);  // 5 ms at 48 kHz
  s.play();
  auto in = Frames(4 * kBuffer, 1.0f);
  s.put(in.data(), kBuffer);
  EXPECT_EQ(Render(s, 10)[18], 1.0f);
  s.setVolume(0.0f);
  auto out = Render(s, 240);
  EXPECT_GT(out[0], 0.99f);  // plays at full volume and ramps down
  EXPECT_NEAR(out[2 * 120], 0.5f, 0.01f);
  EXPECT_EQ(out[2 * 239], 0.0f);
  s.put(in.data(), kBuffer);
  s.setVolume(1.0f);
  out = Render(s, 240);
  for (int i = 1; i < 240; ++i) EXPECT_LE(out[2 * i] - out[2 * (i - 1)], 1.0f / 240 + 1e-6f);
  EXPECT_FLOAT_EQ(out[2 * 239], 1.0f);
  s.setVolume(7.0f);  // beyond full scale: clamped; NaN: silent
  EXPECT_FLOAT_EQ(Render(s, 240)[2 * 239], 1.0f);
  s.setVolume(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(Render(s, 240)[2 * 239], 0.0f);
}

// A stream muted before it ever played, as the router starts its channels, starts silent (no
// first milliseconds on the way down) and dormant, even when its device played before the mute.
TEST(Stream, MutedBeforeItPlaysStartsSilentAndDormant) {
  Stream s(48000, kBuffer, 240);
  const CountingEffect& chain = AddCounter(s);
  s.play();
  Render(s, 50);  // the device starts with Play, before the stream is muted or fed
  s.setVolume(0.0f);
  const std::uint64_t ran = chain.frames;
  Render(s, 50);
  const auto in = Frames(kBuffer, 1.0f);
  s.put(in.data(), kBuffer);
  EXPECT_EQ(Render(s, 240), Frames(240, 0.0f));
  EXPECT_EQ(chain.frames, ran);
}

// A producer faster than the player (another rate, drift): latency and memory stay bounded and
// what is discarded is counted, whether the stream is heard or muted; muted, its chain does not
// run. Either way it then plays what came in last, not a backlog.
class FasterProducer : public ::testing::TestWithParam<bool> {};

TEST_P(FasterProducer, QueueStaysBoundedAndCurrent) {
  const bool muted = GetParam();
  Stream s(48000, kBuffer, 1);
  const CountingEffect& chain = AddCounter(s);
  s.play();
  if (muted) s.setVolume(0.0f);
  std::vector<float> block(2 * 50);
  std::uint64_t pushed = 0, played = 0;
  int maxQueued = 0;
  for (int i = 0; i < 4000; ++i) {
    for (int k = 0; k < 3; ++k) {  // 150 frames in per 100 out, each frame holding its own number
      for (int f = 0; f < 50; ++f) block[2 * f] = block[2 * f + 1] = static_cast<float>(pushed + f);
      maxQueued = std::max(maxQueued, s.put(block.data(), 50));
      pushed += 50;
    }
    Render(s, 100);
    played += 100;
  }
  const StreamStats st = s.stats();
  EXPECT_LE(maxQueued, kBuffer + 100 + 150);
  EXPECT_EQ(st.silentFrames, 100u);  // only the first pass, filling half a buffer
  EXPECT_GT(st.skippedOnPlay + st.droppedOnPush, 0u);
  const std::uint64_t playedFromQueue = played - st.silentFrames;
  EXPECT_EQ(pushed - st.skippedOnPlay - st.droppedOnPush - playedFromQueue,
            static_cast<std::uint64_t>(s.put(nullptr, 0)));
  EXPECT_EQ(chain.frames, muted ? 0u : played);

  s.setVolume(1.0f);
  const auto out = Render(s, 100);
  EXPECT_LE(pushed - static_cast<std::uint64_t>(out[0]), static_cast<std::uint64_t>(kBuffer));
  EXPECT_EQ(out[2 * 99], out[0] + 99);
  EXPECT_EQ(chain.frames, (muted ? 0u : played) + 100);
}

INSTANTIATE_TEST_SUITE_P(Stream, FasterProducer, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Muted" : "Heard"); });

// A queue that settled with tens of milliseconds standing in it (a large first request, a burst
// of capture) comes back down to the refill level, cross-faded, while a queue that only holds
// its refill level is left alone. The left channel carries a 50 Hz tone (for clicks), the right
// each frame's number (for the delay).
struct StandingCase {
  const char* name;
  int prefill;  // frames queued before the steady exchange starts
  bool trimmed;
};

class StandingQueue : public ::testing::TestWithParam<StandingCase> {};

TEST_P(StandingQueue, IsTrimmedBackToTheRefillLevel) {
  const StandingCase& c = GetParam();
  constexpr int kRate = 48000, kBlock = 240, kRefill = 480;
  Stream s(kRate, 2400, 240);  // the program's 50 ms buffer: refill 10 ms
  s.play();
  std::int64_t pushed = 0;
  std::vector<float> block;
  auto push = [&](int frames) {
    block.assign(2 * static_cast<size_t>(frames), 0.0f);
    for (int i = 0; i < frames; ++i, ++pushed) {
      block[2 * i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 50 * double(pushed) / kRate));
      block[2 * i + 1] = static_cast<float>(pushed);
    }
    s.put(block.data(), frames);
  };
  push(kRefill + c.prefill);
  std::vector<float> out;
  for (int pass = 0; pass < 2 * kRate / kBlock; ++pass) {
    push(kBlock);
    const auto mix = Render(s, kBlock);
    out.insert(out.end(), mix.begin(), mix.end());
  }
  const std::int64_t delay = pushed - 1 - static_cast<std::int64_t>(out.back());
  const std::uint64_t skipped = s.stats().skippedOnPlay;
  if (c.trimmed) {
    EXPECT_GT(skipped, 0u);
    EXPECT_LE(delay, kRefill + kRefill / 2 + kBlock);
  } else {
    EXPECT_EQ(skipped, 0u);
    EXPECT_EQ(delay, kRefill + c.prefill);
  }
  EXPECT_EQ(s.stats().silentFrames, 0u);
  // The first quarter second is played before any trim can happen.
  auto maxStep = [&](size_t from, size_t to) {
    float m = 0;
    for (size_t i = std::max<size_t>(from, 1); i < to; ++i) m = std::max(m, std::abs(out[2 * i] - out[2 * (i - 1)]));
    return m;
  };
  const float steady = maxStep(0, kRate / 4);
  EXPECT_LE(maxStep(kRate / 4, out.size() / 2), 3 * steady) << "steady " << steady;
}

INSTANTIATE_TEST_SUITE_P(Stream, StandingQueue,
                         ::testing::Values(StandingCase{"ThirtyFiveMsStanding", 1680, true},
                                           StandingCase{"RefillOnly", 0, false},
                                           StandingCase{"WithinTolerance", 200, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Unmuting a dormant stream: tone A plays, the stream is muted while the input turns to tone B
// long enough to go dormant, then unmuted with B at its peak (the worst case for a step). What
// comes out is B from the start, without a click and without anything of A left in the ring or
// the chain (a shifter holds ~65 ms of it, and plays it after the volume ramp is over).
struct WakeCase {
  const char* name;
  bool lowpass;  // a 150 Hz low-pass first, as on the FX channels
  float shift;   // a pitch shifter's factor after it; 0: none
};

const WakeCase kWake[] = {
    {"Plain", false, 0}, {"LowPass", true, 0}, {"ShiftX2", false, 2}, {"LowPassThenShiftX2", true, 2}};

class WakeFromDormancy : public ::testing::TestWithParam<WakeCase> {};

TEST_P(WakeFromDormancy, PlaysTheCurrentSoundWithoutAClick) {
  const WakeCase& c = GetParam();
  constexpr int kRate = 48000, kBlock = 480, kRamp = 240;
  constexpr double kToneA = 100, kToneB = 60, kAmplitude = 0.5;
  // What comes out after the unmute, when the stream played `toneA` before the mute (0: silence).
  int latency = 0;
  auto wake = [&](double toneA) {
    Stream s(kRate, 2400, kRamp);  // the program's 50 ms buffer and 5 ms ramp
    if (c.lowpass) {
      const BASS_BFX_BQF lowpass{BASS_BFX_BQF_LOWPASS, 150, -24, 1, 0, 0, BASS_BFX_CHANALL};
      EXPECT_TRUE(s.addEffect(std::make_unique<BiquadEffect>(BASS_FX_BFX_BQF, 1, kRate))->prepare(&lowpass));
    }
    if (c.shift > 0) {
      const BASS_BFX_PITCHSHIFT pitch{c.shift, 0, 2048, 8, BASS_BFX_CHANALL};
      EXPECT_TRUE(s.addEffect(std::make_unique<PitchEffect>(BASS_FX_BFX_PITCHSHIFT, 0, kRate))->prepare(&pitch));
    }
    s.play();
    std::int64_t t = 0;
    auto run = [&](double hz, double seconds) {
      std::vector<float> out, block(2 * kBlock);
      for (int b = 0; b < static_cast<int>(seconds * kRate / kBlock); ++b) {
        for (int i = 0; i < kBlock; ++i, ++t)
          block[2 * i] = block[2 * i + 1] =
              static_cast<float>(kAmplitude * std::cos(2 * std::numbers::pi * hz * double(t) / kRate));
        s.put(block.data(), kBlock);
        const auto mix = Render(s, kBlock);
        out.insert(out.end(), mix.begin(), mix.end());
      }
      return out;
    };
    run(toneA, 1.0);
    s.setVolume(0.0f);
    run(kToneB, 0.5);
    s.setVolume(1.0f);
    latency = s.latency();
    return run(kToneB, 1.5);
  };
  const auto out = wake(kToneA);
  const double factor = c.shift > 0 ? c.shift : 1.0;

  // Frames from the unmute to 100 ms past the chain's delay: where anything left of A would come
  // out, and B's onset. Nothing of A: the output is the one of a stream that played silence
  // before the mute (B's own onset, which has some energy at A's frequency, is in both).
  const size_t onset = static_cast<size_t>(latency + kRate / 10);
  const std::vector<float> first(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(2 * onset));
  const auto fresh = wake(0.0);
  const std::vector<float> freshFirst(fresh.begin(), fresh.begin() + static_cast<std::ptrdiff_t>(2 * onset));
  EXPECT_LT(std::fabs(test::ToneAmplitude(first, kToneA * factor) - test::ToneAmplitude(freshFirst, kToneA * factor)),
            0.001);
  EXPECT_LT(test::ToneAmplitude(first, kToneA * factor), 0.02);
  EXPECT_GT(test::ToneAmplitude(out, kToneB * factor, onset), 0.4);

  auto maxStep = [&](size_t from, size_t to) {
    float m = 0;
    for (size_t i = from + 1; i < to; ++i) m = std::max(m, std::abs(out[2 * i] - out[2 * (i - 1)]));
    return m;
  };
  const float steady = maxStep(onset, out.size() / 2);
  EXPECT_LE(maxStep(0, onset), 1.5f * steady) << "steady " << steady;
}

INSTANTIATE_TEST_SUITE_P(Stream, WakeFromDormancy, ::testing::ValuesIn(kWake),
                         [](const auto& info) { return std::string(info.param.name); });

// Below the limiter's ceiling the sum comes out as it is, the limiter's latency late.
TEST(Device, MixesItsPlayingStreams) {
  Device d(1, 48000);
  Stream a(48000, kBuffer, 1), b(48000, kBuffer, 1), idle(48000, kBuffer, 1);
  for (Stream* s : {&a, &b, &idle}) d.addStream(s);
  a.play();
  b.play();
  const auto x = Frames(kBuffer, 0.25f), y = Frames(kBuffer, 0.5f), z = Frames(kBuffer, 0.125f);
  a.put(x.data(), kBuffer);
  b.put(y.data(), kBuffer);
  idle.put(z.data(), kBuffer);
  const int latency = d.latency();
  ASSERT_GT(latency, 0);
  std::vector<float> out(2 * static_cast<size_t>(latency + 10));
  d.render(out.data(), latency + 10);
  EXPECT_EQ(out[2 * latency - 1], 0.0f);
  EXPECT_EQ(out[2 * latency], 0.75f);
}

TEST(Device, NeverOutputsNonFiniteOrBeyondItsCeiling) {
  Device d(1, 48000);
  Stream loud1(48000, kBuffer, 1), loud2(48000, kBuffer, 1), inf(48000, kBuffer, 1), nan(48000, kBuffer, 1);
  const std::pair<Stream*, float> feeds[] = {{&loud1, 0.9f},
                                             {&loud2, 0.95f},
                                             {&inf, std::numeric_limits<float>::infinity()},
                                             {&nan, std::numeric_limits<float>::quiet_NaN()}};
  for (auto [s, v] : feeds) {
    d.addStream(s);
    s->play();
    s->put(Frames(kBuffer, v).data(), kBuffer);
  }
  std::vector<float> out(2 * kBuffer);
  d.render(out.data(), kBuffer);
  for (float v : out) EXPECT_TRUE(v >= -dsp::Limiter::kCeiling && v <= dsp::Limiter::kCeiling) << v;
  EXPECT_GT(out.back(), 0.5f);  // 1.85 limited, not silenced
}

}  // namespace
}  // namespace kwelvox::engine
