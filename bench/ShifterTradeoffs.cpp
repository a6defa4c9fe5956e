// shifter_tradeoffs: what the pitch shifter's latency buys, one line per setting tried. For
// each frame size, overlap and output grain, at x2 and x3, at full rate and with the FX low-pass's band
// (multirate), it measures the latency, the two partials of 60 + 90 Hz against their share and
// the strongest spur, a 30-300 Hz sweep's tracking error, a kick's harmonic rise (-30 dB to
// -6 dB of its peak) and how early the harmonic is heard before the latency-corrected onset,
// and the CPU per second of stereo audio. Prints a Markdown table; nothing is asserted.
//
//   shifter_tradeoffs [FFT[/OVERLAP[/GRAIN]]...]     e.g. 2048/8 4096/8/1024

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "audio/dsp/OnsetGate.h"
#include "audio/dsp/PitchShifter.h"
#include "support/Signals.h"
#include "support/ToneAnalysis.h"

namespace {

using kwelvox::dsp::PitchShifter;
using kwelvox::dsp::PitchShiftParams;
namespace test = kwelvox::test;

constexpr double kRate = 48000.0;

std::vector<float> Tones(const std::vector<double>& hz, double amplitude, std::size_t frames) {
  std::vector<float> v(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    double s = 0.0;
    for (double f : hz) s += amplitude * std::sin(2.0 * std::numbers::pi * f * double(i) / kRate);
    v[2 * i] = v[2 * i + 1] = static_cast<float>(s);
  }
  return v;
}

// With the onset gate after the shifter when `gated`, as the router runs it.
bool gGated = false;

std::vector<float> Run(PitchShifter& ps, const std::vector<float>& in) {
  std::vector<float> out(in.size());
  kwelvox::dsp::OnsetGate gate;
  if (gGated) gate.prepare(kRate, 2, ps.latency());
  constexpr std::size_t kBlock = 480;
  for (std::size_t pos = 0; pos < in.size() / 2; pos += kBlock) {
    const std::size_t n = std::min(kBlock, in.size() / 2 - pos);
    ps.process(in.data() + 2 * pos, out.data() + 2 * pos, n);
    if (gGated) gate.process(in.data() + 2 * pos, out.data() + 2 * pos, n);
  }
  return out;
}

struct TwoTone {
  double lo = 0, hi = 0, spur = 0;
};

TwoTone MeasureTwoTone(const PitchShiftParams& p) {
  PitchShifter ps;
  ps.prepare(kRate, 2, p);
  const std::size_t skip = static_cast<std::size_t>(ps.latency()) + 4800, span = 1 << 16;
  const auto out = Run(ps, Tones({60, 90}, 0.25, skip + span));
  const auto a = test::analyseTone(out, 2, skip, span, kRate, {60 * p.pitch, 90 * p.pitch});
  // Each partial's share is half the energy: -3.01 dB.
  return {a.bandDb[0] + 3.0103, a.bandDb[1] + 3.0103, a.spurDbc};
}

double SweepP95(const PitchShiftParams& p) {
  PitchShifter ps;
  ps.prepare(kRate, 2, p);
  const double lat = ps.latency(), seconds = 8.0, f0 = 30.0, ratio = 10.0;
  const auto phase = [&](double t) {
    t = std::max(t, 0.0);
    return 2.0 * std::numbers::pi * f0 * seconds / std::log(ratio) * (std::pow(ratio, t / seconds) - 1.0);
  };
  const auto frames = static_cast<std::size_t>(seconds * kRate);
  std::vector<float> in(2 * frames), ideal(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    in[2 * i] = in[2 * i + 1] = static_cast<float>(0.25 * std::sin(phase(double(i) / kRate)));
    ideal[2 * i] = ideal[2 * i + 1] = static_cast<float>(0.25 * std::sin(p.pitch * phase((double(i) - lat) / kRate)));
  }
  const auto out = Run(ps, in);
  std::vector<double> errors;
  const std::size_t window = 4096;
  for (std::size_t at = static_cast<std::size_t>(lat) + 9600; at + window <= frames; at += 2048) {
    const double expected = test::analyseTone(ideal, 2, at, window, kRate, {}).peakHz;
    errors.push_back(std::fabs(test::cents(test::analyseTone(out, 2, at, window, kRate, {}).peakHz, expected)));
  }
  std::sort(errors.begin(), errors.end());
  return errors[errors.size() * 95 / 100];
}

struct Rise {
  double riseMs = 0, earlyMs = 0;  // -30 to -6 dB of the peak; how long before the onset -30 dB is crossed
};

Rise MeasureKick(const PitchShiftParams& p) {
  PitchShifter ps;
  ps.prepare(kRate, 2, p);
  const std::size_t onset = 24000, frames = 72000;
  const auto in = test::Kick(onset, frames);
  const auto out = Run(ps, in);
  const auto inEnv = test::EnvelopeDb(in), outEnv = test::EnvelopeDb(out);
  const double bassOnset = test::FirstWithinDb(inEnv, 30.0) + ps.latency();
  const double at30 = test::FirstWithinDb(outEnv, 30.0), at6 = test::FirstWithinDb(outEnv, 6.0);
  return {(at6 - at30) / kRate * 1000.0, (bassOnset - at30) / kRate * 1000.0};
}

// CPU seconds per second of stereo audio, of 10 s of bass tones.
double CpuShare(const PitchShiftParams& p) {
  PitchShifter ps;
  ps.prepare(kRate, 2, p);
  const auto in = Tones({55, 82, 110}, 0.2, 480000);
  const auto start = std::chrono::steady_clock::now();
  Run(ps, in);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return seconds / 10.0;
}

}  // namespace

int main(int argc, char** argv) {
  // Each setting: FFT[/OVERLAP[/GRAIN]], the grain 0 (the whole frame) when not given.
  struct Setting {
    int size = 2048, overlap = 8, grain = 0;
  };
  std::vector<Setting> settings;
  for (int i = 1; i < argc; ++i) {
    Setting s;
    std::sscanf(argv[i], "%d/%d/%d", &s.size, &s.overlap, &s.grain);
    settings.push_back(s);
  }
  // The whole frame as the grain (symmetric windows), a shorter frame, and the short grains.
  if (settings.empty()) settings = {{2048, 8, 0}, {1024, 8, 0}, {2048, 8, 1024}, {2048, 8, 768}, {2048, 16, 768}};
  std::printf("| FFT | overlap | grain | gate | factor | band Hz | latency frames (ms) | 60 Hz part dB | 90 Hz part dB | "
              "spur dBc | sweep p95 cents | kick rise ms | heard early ms | CPU %% |\n"
              "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const bool gated : {false, true})
  for (const Setting s : settings)
      for (double factor : {2.0, 3.0})
        for (double band : {0.0, 150.0}) {
          gGated = gated;
          PitchShiftParams p{factor, 0.0, s.size, s.overlap, -1, band};
          p.grain = s.grain;
          PitchShifter probe;
          if (!probe.prepare(kRate, 2, p)) {
            std::printf("| %d | %d | %d | refused |\n", s.size, s.overlap, s.grain);
            continue;
          }
          const TwoTone two = MeasureTwoTone(p);
          const Rise kick = MeasureKick(p);
          std::printf("| %d | %d | %d | %s | x%.0f | %.0f | %d (%.1f) | %+.2f | %+.2f | %.1f | %.2f | %.1f | %.1f | %.2f |\n",
                      s.size, s.overlap, s.grain ? s.grain : s.size, gated ? "on" : "off", factor, band, probe.latency(),
                      probe.latency() / kRate * 1000.0, two.lo, two.hi, two.spur, SweepP95(p), kick.riseMs, kick.earlyMs,
                      100.0 * CpuShare(p));
          std::fflush(stdout);
        }
  return 0;
}
