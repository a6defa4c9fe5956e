// The whole router chain through the engine, on a memory backend: main channel with shelf and
// sub low-pass, both FX channels with shelf, low-pass and pitch shifter, the second device's
// high-pass, mixing and volume. Reports seconds of 48 kHz stereo audio per CPU second, with
// every channel switch on, and with every switch off (the main device's streams muted, so
// dormant: only their queues are drained, and the second device plays on); and with every
// switch on for devices at 44.1 kHz, where each device converts its mix on its way out, and for
// devices at 48 kHz on clocks of their own (sound cards), where each follows its clock.

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "audio/routing/Capture.h"
#include "audio/routing/ChannelSwitch.h"
#include "audio/routing/EffectChains.h"
#include "audio/routing/OutputDevices.h"
#include "audio/routing/RoutingState.h"
#include "audio/routing/StartRouting.h"
#include "audio/engine/Engine.h"
#include "audio/engine/MemoryBackend.h"
#include "config/Config.h"

namespace {

using namespace kwelvox;

// A music-like block: three bass tones, a mid tone and a little noise.
std::vector<float> MusicLike(int frames) {
  std::vector<float> out(static_cast<size_t>(frames) * 2);
  unsigned noise = 12345;
  for (int i = 0; i < frames; ++i) {
    const double t = double(i) / 48000;
    double v = 0.15 * (std::sin(2 * std::numbers::pi * 40 * t) + std::sin(2 * std::numbers::pi * 55 * t) +
                       std::sin(2 * std::numbers::pi * 82.4 * t)) +
               0.08 * std::sin(2 * std::numbers::pi * 440 * t);
    noise = noise * 1664525u + 1013904223u;
    v += 0.03 * (double(noise >> 8) / double(1u << 24) - 0.5);
    out[2 * i] = out[2 * i + 1] = static_cast<float>(v);
  }
  return out;
}

void WholeChain(benchmark::State& state, bool switchesOn, int freq, bool ownClocks) {
  engine::MemoryBackend& clock = engine::installVirtualDeviceEngine();
  if (ownClocks) clock.simulateClocks();
  resetRoutingState();
  Config = {};
  Config.device = 1, Config.tweeter = 2, Config.device_is_sub = 0, Config.xover = 120;
  Config.lshelfgain = 4, Config.lshelf = 60, Config.pass1 = 150, Config.pass1gain = 3, Config.pass2 = 120;
  Config.pass1e = 1, Config.pass2e = 1, Config.freq = freq, Config.buffer = 480;
  HeadlessHost host;
  startRouting(host);
  for (HSTREAM s : {MainStream, Fx1Stream, Fx2Stream}) setChannelSwitch(s, switchesOn);

  constexpr int kBlock = 480;  // 10 ms
  const int played = kBlock * freq / 48000;
  const std::vector<float> in = MusicLike(48000);
  std::vector<float> out(2 * kBlock);
  size_t at = 0;
  std::int64_t frames = 0;
  for (auto _ : state) {
    clock.pushCapture(in.data() + at * 2, kBlock);
    clock.pull(1, out.data(), played);
    clock.pull(2, out.data(), played);
    benchmark::DoNotOptimize(out.data());
    at = (at + kBlock) % 48000;
    frames += kBlock;
  }
  // Audio seconds per CPU second: the realtime factor.
  state.counters["realtime_x"] = benchmark::Counter(double(frames) / 48000, benchmark::Counter::kIsRate);
  engine::Engine::install(nullptr);
}
BENCHMARK_CAPTURE(WholeChain, all_on, true, 48000, false)->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(WholeChain, all_off, false, 48000, false)->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(WholeChain, all_on_44k1, true, 44100, false)->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(WholeChain, all_on_own_clocks, true, 48000, true)->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(WholeChain, all_off_own_clocks, false, 48000, true)->MinTime(2.0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
