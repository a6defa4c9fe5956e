// Two clocks that never agree, simulated on the memory backend: the capture and the device each
// run at their own rate, some ppm apart, for an hour. The stream's queue must hold its target
// without a skip or an underrun once the loop has settled, and a pure tone must come out at its
// own pitch, without a wobble.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "EngineFixture.h"

namespace kwelvox::engine {
namespace {

struct DriftCase {
  const char* name;
  double capturePpm;  // the captured output's clock against nominal
  double devicePpm;   // the playback device's
};

// Positive-going zero crossings of one channel, located between samples, counted per window.
class PitchMeter {
 public:
  explicit PitchMeter(double windowFrames) : window_(windowFrames) {}
  // `frames` interleaved stereo frames; calls done(cyclesPerFrame) at the end of each window.
  template <typename Done>
  void Add(const float* frames, int count, Done&& done) {
    for (int i = 0; i < count; ++i, ++index_) {
      const float v = frames[2 * i];
      if (previous_ < 0.0f && v >= 0.0f) {
        const double at = double(index_) - double(v) / (double(v) - previous_);
        if (crossings_ == 0) first_ = at;
        last_ = at;
        ++crossings_;
        if (at - first_ >= window_) {
          done(double(crossings_ - 1) / (last_ - first_));
          crossings_ = 1;
          first_ = at;
        }
      }
      previous_ = v;
    }
  }

 private:
  double window_;
  std::int64_t index_ = 0;
  float previous_ = 0.0f;
  long crossings_ = 0;
  double first_ = 0.0, last_ = 0.0;
};

class ClockDrift : public testing::EngineFixture, public ::testing::WithParamInterface<DriftCase> {};

TEST_P(ClockDrift, QueueHoldsItsTargetAndTheToneKeepsItsPitch) {
  constexpr int kRate = 48000;
  constexpr int kBlock = 480;  // 10 ms each side, as a sound server moves them
  constexpr double kHz = 1000.0;
  constexpr double kHour = 3600.0;
  constexpr double kSettled = 120.0;  // seconds after which the loop must hold
  const DriftCase c = GetParam();
  const double captureRate = kRate * (1.0 + c.capturePpm * 1e-6);
  const double deviceRate = kRate * (1.0 + c.devicePpm * 1e-6);
  // Frames read per frame played, so that both sides keep real time.
  const double wantedTrim = captureRate / deviceRate - 1.0;

  backend_->simulateClocks();
  Engine& e = engine();
  ASSERT_TRUE(e.init(1, kRate));
  const HSTREAM handle = e.streamCreate(kRate, 2, BASS_SAMPLE_FLOAT, STREAMPROC_PUSH);
  ASSERT_TRUE(e.channelPlay(handle));
  Stream& stream = *e.findStream(handle);
  const Device& device = *e.findDevice(1);

  PitchMeter meter(10.0 * kRate);
  const double wantedCycles = kHz * captureRate / deviceRate / kRate;  // per frame played
  double settleTime = 0.0, worstErrorMs = 0.0, worstTrim = 0.0, worstCents = 0.0, lowTrim = 1.0, highTrim = -1.0;
  StreamStats atSettled{};
  bool settled = false;
  std::vector<float> out(2 * kBlock), block(2 * kBlock);
  // The tone by rotation rather than a sine per frame: an hour is 173 million frames.
  const double step = 2.0 * std::numbers::pi * kHz / kRate;
  const double stepCos = std::cos(step), stepSin = std::sin(step);
  double re = 1.0, im = 0.0;
  std::int64_t captured = 0, played = 0;
  for (;;) {
    const double captureAt = double(captured) / captureRate, playAt = double(played) / deviceRate;
    const double now = std::min(captureAt, playAt);
    if (now > kHour) break;
    backend_->setTime(static_cast<std::int64_t>(now * 1e9));
    if (captureAt <= playAt) {
      for (int i = 0; i < kBlock; ++i) {
        block[2 * i] = block[2 * i + 1] = static_cast<float>(0.5 * im);
        const double r = re * stepCos - im * stepSin;
        im = re * stepSin + im * stepCos;
        re = r;
      }
      const double norm = 1.0 / std::hypot(re, im);  // keeps the amplitude from creeping
      re *= norm;
      im *= norm;
      // What the capture procedure does with each block it is handed.
      e.streamPutData(handle, block.data(), static_cast<DWORD>(block.size() * sizeof(float)));
      captured += kBlock;
      continue;
    }
    backend_->pull(0, out.data(), kBlock);
    played += kBlock;
    const ClockFollowing f = device.following();
    // Settled: the ratio has learnt the clocks, to a tenth of their difference or 5 ppm.
    if (std::fabs(f.trim - wantedTrim) > std::max(0.1 * std::fabs(wantedTrim), 5e-6)) settleTime = now;
    if (!settled && now >= kSettled) {
      settled = true;
      atSettled = stream.stats();
    }
    if (settled) {
      worstErrorMs = std::max(worstErrorMs, std::fabs(f.errorMs));
      worstTrim = std::max(worstTrim, std::fabs(f.trim - wantedTrim));
      lowTrim = std::min(lowTrim, f.trim);
      highTrim = std::max(highTrim, f.trim);
    }
    meter.Add(out.data(), kBlock, [&](double cycles) {
      if (settled) worstCents = std::max(worstCents, std::fabs(1200.0 * std::log2(cycles / wantedCycles)));
    });
  }
  const StreamStats end = stream.stats();
  std::printf("%s: settled in %.1f s; after %.0f s: queue within %.3f ms of its %.1f ms target, ratio within %.2f ppm "
              "of the clocks' (trim %.1f..%.1f ppm for %.1f), tone within %.4f cents\n",
              c.name, settleTime, kSettled, worstErrorMs, device.following().targetMs, worstTrim * 1e6, lowTrim * 1e6,
              highTrim * 1e6, wantedTrim * 1e6, worstCents);
  EXPECT_LT(settleTime, kSettled);
  EXPECT_EQ(end.silentFrames, atSettled.silentFrames) << "ran dry after settling";
  EXPECT_EQ(end.skippedOnPlay, atSettled.skippedOnPlay) << "skipped after settling";
  EXPECT_EQ(end.droppedOnPush, 0u);
  EXPECT_LE(worstErrorMs, 2.0);
  EXPECT_LT(worstCents, 0.5) << "a wobble in pitch";
}

INSTANTIATE_TEST_SUITE_P(Engine, ClockDrift,
                         ::testing::Values(DriftCase{"capture 50 ppm fast", 50, 0},
                                           DriftCase{"capture 50 ppm slow", -50, 0},
                                           DriftCase{"device 300 ppm fast", 0, 300},
                                           DriftCase{"device 300 ppm slow", 0, -300},
                                           DriftCase{"1000 ppm apart, device fast", -500, 500},
                                           DriftCase{"1000 ppm apart, device slow", 500, -500}),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

}  // namespace
}  // namespace kwelvox::engine
