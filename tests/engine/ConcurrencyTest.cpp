// Capture, playback and control at once on real threads: pushes, renders, volume switches (channels
// going dormant and waking, which resets their effects) and effects added and re-parameterised
// while playing. Run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "RouterHarness.h"
#include "audio/routing/ChannelSwitch.h"

namespace kwelvox::engine {
namespace {

class Concurrency : public testing::EngineFixture {};

TEST_F(Concurrency, PutDataRenderSetAttributeAndSetFxAtOnce) {
  Reinstall(testing::DefaultOutputLast());  // the full router's second device is device 2
  testing::StartFullRouter();
  std::atomic<bool> stop{false};
  const auto block = Sine(100, 50);
  std::atomic<long> captured{0}, rendered{0};

  std::thread capture([&] {
    while (!stop.load()) {
      backend_->pushCapture(block.data(), 50);
      captured.fetch_add(1);
      std::this_thread::yield();
    }
  });
  std::thread playback([&] {
    std::vector<float> out(2 * 256);
    while (!stop.load()) {
      backend_->pull(0, out.data(), 256);
      backend_->pull(1, out.data(), 256);
      for (float v : out) ASSERT_TRUE(std::isfinite(v));
      rendered.fetch_add(1);
    }
  });

  // The churn lasts at least 1.5 s and until both threads have made real progress; a loaded machine
  // only makes it longer. The deadline is there so a deadlock fails instead of hanging.
  const auto start = std::chrono::steady_clock::now();
  const auto enough = [&] {
    const auto now = std::chrono::steady_clock::now();
    if (now - start > std::chrono::seconds(60)) return true;
    return now - start >= std::chrono::milliseconds(1500) && captured.load() > 100 && rendered.load() > 100;
  };
  BASS_BFX_BQF lowpass{BASS_BFX_BQF_LOWPASS, 200, -24, 1, 0, 0, -1};
  BASS_BFX_PITCHSHIFT pitch{2, 0, 1024, 4, -1};
  std::vector<HFX> added;
  for (int i = 0; !enough(); ++i) {
    // Each of the main device's channels in turn, on for a while and off for a while: the
    // shifters re-parameterised below on FX channel 2 are reset as it wakes.
    const HSTREAM channels[] = {MainStream, Fx1Stream, Fx2Stream};
    setChannelSwitch(channels[i % 3], (i / 3) % 2 == 0);
    if (added.size() < 12) {
      added.push_back(BASS_ChannelSetFX(i % 2 ? MainStream : TweeterStream, BASS_FX_BFX_BQF, i % 4));
      added.push_back(BASS_ChannelSetFX(Fx2Stream, BASS_FX_BFX_PITCHSHIFT, -1));
    }
    lowpass.fCenter = float(100 + i % 400);
    pitch.fPitchShift = i % 2 ? 1.5f : 0.75f;
    for (HFX fx : added) BASS_FXSetParameters(fx, (fx - added.front()) % 2 ? static_cast<void*>(&pitch) : &lowpass);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop.store(true);
  capture.join();
  playback.join();
  EXPECT_GT(captured.load(), 100);
  EXPECT_GT(rendered.load(), 100);
}

}  // namespace
}  // namespace kwelvox::engine
