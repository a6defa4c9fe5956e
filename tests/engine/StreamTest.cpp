// A push stream on its own: effect order, volume ramps, underrun and the bounded queue.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "audio/engine/Device.h"
#include "audio/engine/Stream.h"

namespace kwelvox::engine {
namespace {

// Appends its digit to every sample (x -> 10x + digit), so the output spells the order.
class DigitEffect final : public Effect {
 public:
  DigitEffect(int digit, int priority) : Effect(0, priority), digit_(static_cast<float>(digit)) {}
  bool SetParameters(const void*) override { return true; }
  void Process(float* frames, int count) noexcept override {
    for (int i = 0; i < 2 * count; ++i) frames[i] = frames[i] * 10 + digit_;
  }
  int Latency() const noexcept override { return static_cast<int>(digit_) * 100; }

 private:
  float digit_;
};

constexpr int kBuffer = 480;

std::vector<float> Frames(int count, float value) { return std::vector<float>(static_cast<size_t>(count) * 2, value); }

std::vector<float> Render(Stream& s, int frames) {
  std::vector<float> mix = Frames(frames, 0.0f);
  s.RenderAdd(mix.data(), frames);
  return mix;
}

TEST(Stream, HigherPriorityRunsFirstAndTiesKeepTheirOrder) {
  Stream s(48000, kBuffer, 1);
  s.Play();
  s.AddEffect(std::make_unique<DigitEffect>(1, 0));
  s.AddEffect(std::make_unique<DigitEffect>(2, 2));
  s.AddEffect(std::make_unique<DigitEffect>(3, 1));
  s.AddEffect(std::make_unique<DigitEffect>(4, 1));
  const auto in = Frames(kBuffer, 0.0f);
  s.Put(in.data(), kBuffer);
  EXPECT_EQ(Render(s, 8)[0], 2341.0f);  // priority 2, then the two 1s in order added, then 0
  EXPECT_EQ(s.Latency(), 1000);         // the chain's delay is the sum of its effects'
}

TEST(Stream, PlaysNothingBeforePlayAndSilenceOnUnderrun) {
  Stream s(48000, kBuffer, 1);
  const auto in = Frames(kBuffer, 0.25f);
  s.Put(in.data(), kBuffer);
  EXPECT_EQ(Render(s, 100)[0], 0.0f);  // not playing yet: nothing taken either
  s.Play();
  auto out = Render(s, kBuffer + 20);
  EXPECT_EQ(out[2 * (kBuffer - 1)], 0.25f);
  EXPECT_EQ(out[2 * kBuffer], 0.0f);
  EXPECT_EQ(s.Stats().silentFrames, 20u);
  // After running dry it waits for half a buffer before playing again, rather than crackling.
  s.Put(in.data(), kBuffer / 4);
  EXPECT_EQ(Render(s, 10)[0], 0.0f);
  s.Put(in.data(), kBuffer / 4);
  EXPECT_EQ(Render(s, 10)[0], 0.25f);
}

TEST(Stream, VolumeChangesRampWithoutAStep) {
  Stream s(48000, kBuffer, 240);  // 5 ms at 48 kHz
  s.Play();
  auto in = Frames(4 * kBuffer, 1.0f);
  s.Put(in.data(), kBuffer);
  EXPECT_EQ(Render(s, 10)[18], 1.0f);
  s.SetVolume(0.0f);
  auto out = Render(s, 240);
  EXPECT_GT(out[0], 0.99f);  // plays at full volume and ramps down
  EXPECT_NEAR(out[2 * 120], 0.5f, 0.01f);
  EXPECT_EQ(out[2 * 239], 0.0f);
  s.Put(in.data(), kBuffer);
  s.SetVolume(1.0f);
  out = Render(s, 240);
  for (int i = 1; i < 240; ++i) EXPECT_LE(out[2 * i] - out[2 * (i - 1)], 1.0f / 240 + 1e-6f);
  EXPECT_FLOAT_EQ(out[2 * 239], 1.0f);
  s.SetVolume(7.0f);  // beyond full scale: clamped; NaN: silent
  EXPECT_FLOAT_EQ(Render(s, 240)[2 * 239], 1.0f);
  s.SetVolume(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(Render(s, 240)[2 * 239], 0.0f);
}

// A stream muted before it ever played starts silent: no first milliseconds on the way down.
TEST(Stream, MutedBeforeItPlaysStartsSilent) {
  Stream s(48000, kBuffer, 240);
  s.Play();
  s.SetVolume(0.0f);
  const auto in = Frames(kBuffer, 1.0f);
  s.Put(in.data(), kBuffer);
  EXPECT_EQ(Render(s, 240), Frames(240, 0.0f));
}

// A producer faster than the player (another rate, drift): latency and memory stay bounded,
// and what is discarded is counted.
TEST(Stream, QueueStaysBoundedUnderAFasterProducer) {
  Stream s(48000, kBuffer, 1);
  s.Play();
  const auto block = Frames(50, 0.1f);
  std::uint64_t pushed = 0, played = 0;
  int maxQueued = 0;
  for (int i = 0; i < 4000; ++i) {
    for (int k = 0; k < 3; ++k) {  // 150 frames in per 100 out
      maxQueued = std::max(maxQueued, s.Put(block.data(), 50));
      pushed += 50;
    }
    Render(s, 100);
    played += 100;
  }
  const StreamStats st = s.Stats();
  EXPECT_LE(maxQueued, kBuffer + 100 + 150);
  EXPECT_EQ(st.silentFrames, 100u);  // only the first pass, filling half a buffer
  EXPECT_GT(st.skippedOnPlay + st.droppedOnPush, 0u);
  const std::uint64_t playedFromQueue = played - st.silentFrames;
  EXPECT_EQ(pushed - st.skippedOnPlay - st.droppedOnPush - playedFromQueue,
            static_cast<std::uint64_t>(s.Put(nullptr, 0)));
}

TEST(Device, MixesItsPlayingStreamsAndClampsTheSum) {
  Device d(1, 48000);
  Stream a(48000, kBuffer, 1), b(48000, kBuffer, 1), idle(48000, kBuffer, 1);
  for (Stream* s : {&a, &b, &idle}) d.AddStream(s);
  a.Play();
  b.Play();
  const auto x = Frames(kBuffer, 0.25f), y = Frames(kBuffer, 0.5f), z = Frames(kBuffer, 0.125f);
  a.Put(x.data(), kBuffer);
  b.Put(y.data(), kBuffer);
  idle.Put(z.data(), kBuffer);
  std::vector<float> out(20);
  d.Render(out.data(), 10);
  EXPECT_FLOAT_EQ(out[0], 0.75f);
}

TEST(Device, NeverOutputsNonFiniteOrBeyondFullScale) {
  Device d(1, 48000);
  Stream loud1(48000, kBuffer, 1), loud2(48000, kBuffer, 1), inf(48000, kBuffer, 1), nan(48000, kBuffer, 1);
  const std::pair<Stream*, float> feeds[] = {{&loud1, 0.9f},
                                             {&loud2, -0.95f},
                                             {&inf, std::numeric_limits<float>::infinity()},
                                             {&nan, std::numeric_limits<float>::quiet_NaN()}};
  for (auto [s, v] : feeds) {
    d.AddStream(s);
    s->Play();
    s->Put(Frames(kBuffer, v).data(), kBuffer);
  }
  std::vector<float> out(2 * kBuffer);
  d.Render(out.data(), kBuffer);
  for (float v : out) EXPECT_TRUE(v >= -1.0f && v <= 1.0f) << v;
}

}  // namespace
}  // namespace kwelvox::engine
