#pragma once
// An engine on a memory backend installed as the process's engine: the test drives the clock,
// pushing capture blocks and pulling what each device plays.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "audio/engine/Engine.h"
#include "audio/engine/MemoryBackend.h"

namespace kwelvox::engine::testing {

inline std::vector<OutputInfo> ThreeOutputs() {
  return {{"Speakers", "sink.speakers", false}, {"Virtual Default", "sink.default", true}, {"Sub", "sink.sub", false}};
}

// The default output last, so that devices 1 and 2 are both speakers: the feedback guard keeps
// every output off the default one, which capture takes.
inline std::vector<OutputInfo> DefaultOutputLast() {
  return {{"Speakers", "sink.speakers", false}, {"Tweeter", "sink.tweeter", false}, {"Default", "sink.default", true}};
}

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override { Reinstall(ThreeOutputs()); }
  void TearDown() override { Engine::install(nullptr); }

  void Reinstall(std::vector<OutputInfo> outputs, EngineOptions options = {}) {
    auto backend = std::make_unique<MemoryBackend>(std::move(outputs));
    backend_ = backend.get();
    Engine::install(std::make_unique<Engine>(std::move(backend), options));
  }
  Engine& engine() { return Engine::instance(); }

  // Stereo frames of a sine at `hz`, continuing phase across calls.
  std::vector<float> Sine(double hz, int frames, double amplitude = 0.5, int rate = 48000) {
    std::vector<float> out(static_cast<size_t>(frames) * 2);
    for (int i = 0; i < frames; ++i) {
      const float v = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * double(phase_++) / rate));
      out[2 * i] = out[2 * i + 1] = v;
    }
    return out;
  }

  std::vector<float> Pull(int outputIndex, int frames) {
    std::vector<float> out(static_cast<size_t>(frames) * 2);
    backend_->pull(outputIndex, out.data(), frames);
    return out;
  }

  MemoryBackend* backend_ = nullptr;
  std::int64_t phase_ = 0;
};

inline double Rms(const std::vector<float>& v, size_t from = 0) {
  double s = 0;
  for (size_t i = from; i < v.size(); ++i) s += double(v[i]) * v[i];
  return v.size() > from ? std::sqrt(s / double(v.size() - from)) : 0.0;
}

}  // namespace kwelvox::engine::testing
