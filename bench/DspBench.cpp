// Real-time factors of the DSP stages: the "rtf" counter is seconds of 48 kHz stereo audio
// processed per CPU second. Blocks of 480 frames (10 ms), as a capture callback delivers.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <vector>

#include "audio/dsp/BiquadFilter.h"
#include "audio/dsp/DenormalGuard.h"
#include "audio/dsp/Limiter.h"
#include "audio/dsp/PitchShifter.h"
#include "audio/dsp/RateConverter.h"
#include "audio/dsp/RealFft.h"

namespace {

using namespace kwelvox::dsp;

constexpr double kRate = 48000.0;
constexpr std::size_t kBlock = 480;

// 10 s of test signal, different per channel. Programme 0, music-like: 40/55/82.4 Hz tones
// with tremolo, a 440 Hz tone and noise at -30 dBFS (a cheap pink-ish tilt). Programme 1,
// noise: white noise at -10 dBFS, the shifter's worst case (a spectral peak every few bins).
enum Programme { kMusic = 0, kNoise = 1 };

const std::vector<float>& programme(int which) {
  static const auto make = [](bool noise) {
    const std::size_t frames = 10 * 48000;
    std::vector<float> out(2 * frames);
    std::uint32_t seed = 12345;
    double lp[2] = {0, 0};
    for (std::size_t i = 0; i < frames; ++i) {
      const double t = i / kRate;
      const double trem = 0.7 + 0.3 * std::sin(2.0 * std::numbers::pi * 2.0 * t);
      for (int c = 0; c < 2; ++c) {
        seed = seed * 1664525u + 1013904223u;
        const double white = (static_cast<double>(seed >> 8) / (1 << 24)) * 2.0 - 1.0;
        if (noise) {
          out[2 * i + c] = static_cast<float>(0.3 * white);
          continue;
        }
        lp[c] = 0.97 * lp[c] + 0.03 * white;
        const double bass =
            0.16 * (std::sin(2.0 * std::numbers::pi * (c ? 40.3 : 40.0) * t) +
                    std::sin(2.0 * std::numbers::pi * 55.0 * t) + std::sin(2.0 * std::numbers::pi * 82.4 * t));
        out[2 * i + c] = static_cast<float>(trem * bass + 0.08 * std::sin(2.0 * std::numbers::pi * 440.0 * t) +
                                            0.03 * (0.5 * white + 3.0 * lp[c]));
      }
    }
    return out;
  };
  static const std::vector<float> music = make(false), noise = make(true);
  return which == kNoise ? noise : music;
}

void setRealtimeFactor(benchmark::State& state, std::size_t framesPerIteration) {
  state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * framesPerIteration / kRate,
                                             benchmark::Counter::kIsRate);
}

// Runs `stage` over the whole programme in blocks, copying each block first (the router
// fans one captured block out to several streams).
template <typename Stage>
std::size_t overProgramme(Stage&& stage, std::vector<float>& block, int which = kMusic) {
  const auto& in = programme(which);
  const std::size_t frames = in.size() / 2;
  for (std::size_t pos = 0; pos + kBlock <= frames; pos += kBlock) {
    std::copy_n(in.data() + 2 * pos, 2 * kBlock, block.data());
    stage(block.data());
    benchmark::DoNotOptimize(block.data());
  }
  return frames - frames % kBlock;
}

const BiquadParams kLowpass{BiquadType::LowPass, kRate, 100.0, -24.0, 1.0, 0.0, 0.0};
const BiquadParams kShelf{BiquadType::LowShelf, kRate, 80.0, 6.0, 0.0, 0.0, 1.0};

void Biquad(benchmark::State& state) {
  DenormalGuard guard;
  BiquadFilter f;
  f.prepare(2);
  f.setDesign(kLowpass);
  std::vector<float> block(2 * kBlock);
  std::size_t frames = 0;
  for (auto _ : state) frames = overProgramme([&](float* b) { f.process(b, b, kBlock); }, block);
  setRealtimeFactor(state, frames);
}
BENCHMARK(Biquad)->Unit(benchmark::kMillisecond);

// A biquad left ringing into silence: an impulse, then 5 s of zeros. Its state decays
// through the denormal range, where x86 arithmetic takes a microcode assist per operation
// unless flush-to-zero is on. Arg: 1 = DenormalGuard on, 0 = off.
void BiquadDecayToSilence(benchmark::State& state) {
  std::optional<DenormalGuard> guard;
  if (state.range(0)) guard.emplace();
  BiquadFilter f;
  f.prepare(2);
  f.setDesign({BiquadType::LowPass, kRate, 2000.0, 0.0, 0.0, 0.7071, 0.0});
  std::vector<float> block(2 * kBlock);
  const std::size_t blocks = 5 * 48000 / kBlock;
  for (auto _ : state) {
    f.reset();
    for (std::size_t b = 0; b < blocks; ++b) {
      std::fill(block.begin(), block.end(), 0.0f);
      if (b == 0) block[0] = block[1] = 1.0f;
      f.process(block.data(), block.data(), kBlock);
      benchmark::DoNotOptimize(block.data());
    }
  }
  setRealtimeFactor(state, blocks * kBlock);
}
BENCHMARK(BiquadDecayToSilence)->Arg(0)->Arg(1)->ArgName("ftz")->Unit(benchmark::kMillisecond);

// Args: factor, programme, and the band the input is said to be low-passed to (0: full rate;
// 150 Hz: an eighth of the rate, as on an FX channel).
void Shifter(benchmark::State& state) {
  DenormalGuard guard;
  PitchShifter ps;
  ps.prepare(kRate, 2, {static_cast<double>(state.range(0)), 0.0, 2048, 8, -1, static_cast<double>(state.range(2))});
  std::vector<float> block(2 * kBlock);
  std::size_t frames = 0;
  for (auto _ : state)
    frames = overProgramme([&](float* b) { ps.process(b, b, kBlock); }, block, static_cast<int>(state.range(1)));
  setRealtimeFactor(state, frames);
}
BENCHMARK(Shifter)
    ->ArgsProduct({{2, 3}, {kMusic, kNoise}, {0, 150}})
    ->ArgNames({"factor", "noise", "band"})
    ->Unit(benchmark::kMillisecond);

// The output limiter on the music programme as it is (peaks at -5 dBFS: the gain stays at 1)
// and 12 dB louder (limited throughout). Its peak estimate runs on every frame either way.
// Arg: the gain applied to the programme first, in the block.
void Limit(benchmark::State& state) {
  DenormalGuard guard;
  Limiter lim(kRate);
  const float gain = static_cast<float>(state.range(0));
  std::vector<float> block(2 * kBlock);
  std::size_t frames = 0;
  for (auto _ : state)
    frames = overProgramme(
        [&](float* b) {
          if (gain != 1.0f)
            for (std::size_t i = 0; i < 2 * kBlock; ++i) b[i] *= gain;
          lim.process(b, kBlock);
        },
        block);
  setRealtimeFactor(state, frames);
}
BENCHMARK(Limit)->Arg(1)->Arg(4)->ArgName("gain")->Unit(benchmark::kMillisecond);

// The output rate converter, pulling the music programme: 48 kHz to 44.1 kHz (the long kernel a
// rate change takes) and 48 kHz trimmed by 300 ppm (a device on a clock of its own). The rtf
// counts seconds of output.
void Convert(benchmark::State& state) {
  struct Programme final : RateConverter::Source {
    std::size_t at = 0;
    void pull(float* out, int frames) noexcept override {
      const auto& in = programme(kMusic);
      for (int i = 0; i < frames; ++i, at = (at + 1) % (in.size() / 2)) {
        out[2 * i] = in[2 * at];
        out[2 * i + 1] = in[2 * at + 1];
      }
    }
  } source;
  const double outRate = static_cast<double>(state.range(0));
  RateConverter converter;
  converter.prepare(kRate, outRate, 0.0025);
  if (outRate == kRate) converter.setTrim(300e-6);
  const auto block = static_cast<int>(kBlock * outRate / kRate);
  std::vector<float> out(2 * static_cast<std::size_t>(block));
  for (auto _ : state) {
    converter.process(out.data(), block, source);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * block / outRate,
                                             benchmark::Counter::kIsRate);
}
BENCHMARK(Convert)->Arg(44100)->Arg(48000)->ArgName("to")->Unit(benchmark::kMicrosecond);

// The DSP of the router's chains without I/O: a main-channel shelf, and per FX channel a
// low-pass then a shifter (x2 and x3), each stream fed its own copy of the block.
void Chain(benchmark::State& state) {
  DenormalGuard guard;
  BiquadFilter mainShelf, fx1Lowpass, fx2Lowpass;
  for (auto* f : {&mainShelf, &fx1Lowpass, &fx2Lowpass}) f->prepare(2);
  mainShelf.setDesign(kShelf);
  fx1Lowpass.setDesign(kLowpass);
  fx2Lowpass.setDesign(kLowpass);
  PitchShifter fx1, fx2;
  // Told the band of the low-pass before them, as the engine tells them.
  fx1.prepare(kRate, 2, {2.0, 0.0, 2048, 8, -1, kLowpass.centreHz});
  fx2.prepare(kRate, 2, {3.0, 0.0, 2048, 8, -1, kLowpass.centreHz});
  std::vector<float> block(2 * kBlock), a(2 * kBlock), b(2 * kBlock);
  std::size_t frames = 0;
  for (auto _ : state)
    frames = overProgramme(
        [&](float* m) {
          std::copy_n(m, 2 * kBlock, a.data());
          std::copy_n(m, 2 * kBlock, b.data());
          mainShelf.process(m, m, kBlock);
          fx1Lowpass.process(a.data(), a.data(), kBlock);
          fx1.process(a.data(), a.data(), kBlock);
          fx2Lowpass.process(b.data(), b.data(), kBlock);
          fx2.process(b.data(), b.data(), kBlock);
          benchmark::DoNotOptimize(a.data());
          benchmark::DoNotOptimize(b.data());
        },
        block, static_cast<int>(state.range(0)));
  setRealtimeFactor(state, frames);
}
BENCHMARK(Chain)->Arg(kMusic)->Arg(kNoise)->ArgName("noise")->Unit(benchmark::kMillisecond);

// The FFT bound: two shifters on stereo at a hop of 1/8 of the FFT need 2 x 2 x 8 transform
// pairs (forward and inverse) per FFT length of audio, so no shifter of this design runs faster
// than the rate printed. Arg: FFT size, 2048 at 48 kHz or 256 at 6 kHz (the same time span).
void FftBound(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  RealFft fft;  // the shifter's own transform pair
  if (!fft.prepare(n, 0)) {
    state.SkipWithError("no FFT plan");
    return;
  }
  std::fill_n(fft.frame(), n, 0.25f);
  for (auto _ : state) {
    fft.forward();
    fft.inverse();
    benchmark::DoNotOptimize(fft.frame());
  }
  // Audio seconds per CPU second: a pair per hop (n / 8 frames at n * 23.4375 Hz), four at once.
  const double rate = n * 48000.0 / 2048.0;
  state.counters["bound_rtf"] =
      benchmark::Counter(static_cast<double>(state.iterations()) / (4.0 * 8.0 * rate / n), benchmark::Counter::kIsRate);
}
BENCHMARK(FftBound)->Arg(2048)->Arg(256)->ArgName("points");

}  // namespace

BENCHMARK_MAIN();
