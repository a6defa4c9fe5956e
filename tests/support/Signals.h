#pragma once
// Test signals and what to look for in what comes back, all interleaved stereo float at 48 kHz
// with both channels alike unless said otherwise.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

namespace kwelvox::test {

// Sines of equal amplitude, summed.
std::vector<float> Tones(const std::vector<double>& hz, float amplitudeEach, double seconds);
// `count` pulses of two samples at `amplitude`, `everySeconds` apart, after `leadSeconds` of
// silence.
std::vector<float> Clicks(int count, double everySeconds, double leadSeconds, float amplitude);
// `count` sine bursts that start abruptly, `onSeconds` long and `everySeconds` apart.
std::vector<float> Bursts(int count, double hz, double onSeconds, double everySeconds, double leadSeconds,
                          float amplitude);

// A kick drum at `onsetFrame`: a sine gliding from 110 to 50 Hz over 40 ms, a 1 ms attack and a
// 150 ms decay, peaking near 0.5.
std::vector<float> Kick(std::size_t onsetFrame, std::size_t frames);
// The left channel's RMS over `windowFrames` centred on each frame, dB (-300 where too early to say).
std::vector<double> EnvelopeDb(const std::vector<float>& stereo, std::size_t windowFrames = 96);
// The first frame whose envelope comes within `belowPeakDb` of its peak; -1 for none.
double FirstWithinDb(const std::vector<double>& envelopeDb, double belowPeakDb);

// Frames where the left channel first exceeds `threshold` after at least `quietFrames`
// frames at or below it.
std::vector<std::size_t> Onsets(const std::vector<float>& stereo, float threshold, std::size_t quietFrames);
float Peak(const std::vector<float>& stereo, std::size_t fromFrame = 0, std::size_t toFrame = SIZE_MAX);

// Level of one frequency in the left channel of interleaved stereo, as an amplitude (a Goertzel
// filter over a Hann window from `fromFrame` to the end).
inline double ToneAmplitude(const std::vector<float>& stereo, double hz, size_t fromFrame = 0, int rate = 48000) {
  const size_t frames = stereo.size() / 2;
  if (frames <= fromFrame) return 0.0;
  const double w = 2 * std::numbers::pi * hz / rate;
  double re = 0, im = 0;
  for (size_t i = fromFrame; i < frames; ++i) {
    // Hann window keeps a strong neighbour from leaking into the measured bin.
    const double h = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i - fromFrame) / double(frames - fromFrame));
    re += h * stereo[2 * i] * std::cos(w * double(i));
    im -= h * stereo[2 * i] * std::sin(w * double(i));
  }
  return 2 * std::hypot(re, im) / (0.5 * double(frames - fromFrame));
}

inline double Db(double ratio) { return 20 * std::log10(std::max(ratio, 1e-12)); }

struct ToneMeasure {
  bool found = false;  // a signal above the noise floor was there
  double hz = 0.0;     // from the zero crossings of the left channel
  double rms = 0.0;    // left channel
  double rightRms = 0.0;
};

// Skips silence at the start, then `skipFrames`, then measures `frames` frames.
ToneMeasure MeasureTone(const std::vector<float>& interleaved, std::size_t skipFrames, std::size_t frames);

// dB of `hz` in `stereo` relative to `playedLevel`, the amplitude it was played at: the median
// over 100 ms windows, so that a glitch of a starved machine (a dropout, or the capture skipping
// a backlog, which breaks the phase) spoils a window or two and not the verdict on the routing.
double LevelDb(const std::vector<float>& stereo, double hz, float playedLevel);

}  // namespace kwelvox::test
