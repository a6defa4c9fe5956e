/*
 * Builds 48 kHz stereo test signals and measures recordings of them. Frame i lies at samples 2i
 * and 2i+1, hence the doubling and halving of sizes throughout. The measurements mostly read the
 * left channel; Peak looks at both, and MeasureTone adds an RMS for the right. EnvelopeDb's result
 * is meant for FirstWithinDb, and LevelDb applies ToneAmplitude window by window.
 */
#include "support/Signals.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace kwelvox::test {

namespace {
constexpr int kRate = 48000;

// Rounds to the nearest frame, so a product that lands just below a whole number doesn't lose one.
std::size_t FramesOf(double seconds) { return static_cast<std::size_t>(std::lround(seconds * kRate)); }
}  // namespace

std::vector<float> Tones(const std::vector<double>& hz, float amplitudeEach, double seconds) {
  std::vector<float> out(2 * FramesOf(seconds));
  for (std::size_t i = 0; i < out.size() / 2; ++i) {
    double v = 0;
    for (double f : hz) v += amplitudeEach * std::sin(2 * std::numbers::pi * f * double(i) / kRate);
    out[2 * i] = out[2 * i + 1] = static_cast<float>(v);
  }
  return out;
}

std::vector<float> Clicks(int count, double everySeconds, double leadSeconds, float amplitude) {
  // Three clicks 0.5 s apart after 0.1 s take 4800 + 72000 frames and start at 4800, 28800 and
  // 52800; the last is followed by a full interval too.
  std::vector<float> out(2 * (FramesOf(leadSeconds) + FramesOf(everySeconds * count)));
  for (int c = 0; c < count; ++c) {
    const std::size_t at = FramesOf(leadSeconds + c * everySeconds);
    for (std::size_t i = at; i < at + 2; ++i) out[2 * i] = out[2 * i + 1] = amplitude;
  }
  return out;
}

std::vector<float> Bursts(int count, double hz, double onSeconds, double everySeconds, double leadSeconds,
                          float amplitude) {
  // The buffer ends one interval after the last burst starts, so `onSeconds` must not exceed
  // `everySeconds`.
  std::vector<float> out(2 * (FramesOf(leadSeconds) + FramesOf(everySeconds * count)));
  for (int c = 0; c < count; ++c) {
    const std::size_t at = FramesOf(leadSeconds + c * everySeconds);
    for (std::size_t i = 0; i < FramesOf(onSeconds); ++i) {
      // i restarts with the burst, so the sine begins at phase zero wherever the burst lies.
      const float v = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz * double(i) / kRate));
      out[2 * (at + i)] = out[2 * (at + i) + 1] = v;
    }
  }
  return out;
}

std::vector<std::size_t> Onsets(const std::vector<float>& stereo, float threshold, std::size_t quietFrames) {
  std::vector<std::size_t> onsets;
  std::size_t quiet = quietFrames;  // the start of a recording counts as quiet
  for (std::size_t i = 0; i < stereo.size() / 2; ++i) {
    if (std::fabs(stereo[2 * i]) > threshold) {
      // With `quietFrames` 3 and loud frames 0, 1, 4 and 8, the onsets are 0 and 8: only two quiet
      // frames precede 4. `quietFrames` must outlast the dips around a tone's zero crossings, or
      // one burst counts repeatedly.
      if (quiet >= quietFrames) onsets.push_back(i);
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return onsets;
}

float Peak(const std::vector<float>& stereo, std::size_t fromFrame, std::size_t toFrame) {
  float peak = 0;
  // The default `toFrame` of SIZE_MAX wraps to SIZE_MAX - 1 when doubled, still large enough for
  // the size to win.
  for (std::size_t i = 2 * fromFrame; i < std::min(stereo.size(), 2 * toFrame); ++i) {
    peak = std::max(peak, std::fabs(stereo[i]));
  }
  return peak;
}

ToneMeasure MeasureTone(const std::vector<float>& interleaved, std::size_t skipFrames, std::size_t frames) {
  ToneMeasure m;
  const std::size_t total = interleaved.size() / 2;
  std::size_t start = 0;
  while (start < total && std::fabs(interleaved[2 * start]) < 0.01f) ++start;
  start += skipFrames;
  // Too little signal left after the skip: `found` stays false.
  if (start + frames > total) return m;
  m.found = true;

  double sumL = 0.0, sumR = 0.0;
  double firstCrossing = -1.0, lastCrossing = -1.0;
  int crossings = 0;
  for (std::size_t i = start; i < start + frames; ++i) {
    const double l = interleaved[2 * i], r = interleaved[2 * i + 1];
    sumL += l * l;
    sumR += r * r;
    const double prev = interleaved[2 * (i - 1)];
    if (i > start && prev < 0.0 && l >= 0.0) {
      // From -0.1 to 0.3 the crossing lies 0.25 of a frame after i - 1.
      const double at = static_cast<double>(i - 1) + prev / (prev - l);  // interpolated
      if (firstCrossing < 0.0) firstCrossing = at;
      lastCrossing = at;
      ++crossings;
    }
  }
  m.rms = std::sqrt(sumL / static_cast<double>(frames));
  m.rightRms = std::sqrt(sumR / static_cast<double>(frames));
  // N crossings span N - 1 periods: 11 of them over 480 frames give 1000 Hz. With fewer than two,
  // `hz` stays 0.
  if (crossings > 1) m.hz = (crossings - 1) * 48000.0 / (lastCrossing - firstCrossing);
  return m;
}

double LevelDb(const std::vector<float>& stereo, double hz, float playedLevel) {
  constexpr std::size_t kWindow = 48000 / 10;
  std::vector<double> levels;
  for (std::size_t from = 0; 2 * (from + kWindow) <= stereo.size(); from += kWindow) {
    const std::vector<float> window(stereo.begin() + 2 * from, stereo.begin() + 2 * (from + kWindow));
    levels.push_back(ToneAmplitude(window, hz));
  }
  // Less than one full window: Db's floor makes this -240 dB.
  if (levels.empty()) return Db(0);
  // Only the middle element has to be in place; for an even count it is the upper of the two
  // middle ones.
  std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
  return Db(levels[levels.size() / 2] / playedLevel);
}

std::vector<float> Kick(std::size_t onsetFrame, std::size_t frames) {
  std::vector<float> v(2 * frames, 0.0f);
  double phase = 0.0;
  for (std::size_t i = onsetFrame; i < frames; ++i) {
    const double t = double(i - onsetFrame) / kRate;
    // The frequency changes from frame to frame, so the phase is summed up; sin(2πft) with a
    // moving f would bend the pitch.
    phase += 2.0 * std::numbers::pi * (50.0 + 60.0 * std::exp(-t / 0.04)) / kRate;
    v[2 * i] = v[2 * i + 1] =
        static_cast<float>(0.5 * std::min(1.0, t / 0.001) * std::exp(-t / 0.15) * std::sin(phase));
  }
  return v;
}

std::vector<double> EnvelopeDb(const std::vector<float>& stereo, std::size_t windowFrames) {
  const std::size_t frames = stereo.size() / 2, w = windowFrames;
  std::vector<double> env(frames, -300.0);
  double sum = 0.0;
  for (std::size_t i = 0; i < frames; ++i) {
    sum += double(stereo[2 * i]) * stereo[2 * i];
    if (i >= w) sum -= double(stereo[2 * (i - w)]) * stereo[2 * (i - w)];
    // The running sum covers the last w frames, so its value belongs w/2 back. With w = 96, the
    // first and last 48 frames keep -300. The 1e-30 floor also reads as -300 and catches a sum
    // that rounding took below zero.
    if (i >= w) env[i - w / 2] = 10.0 * std::log10(std::max(sum / double(w), 1e-30));
  }
  return env;
}

double FirstWithinDb(const std::vector<double>& envelopeDb, double belowPeakDb) {
  // The envelope must not be empty. A peak of -6 dB and `belowPeakDb` 20 look for the first frame
  // at -26 dB or more.
  const double level = *std::max_element(envelopeDb.begin(), envelopeDb.end()) - belowPeakDb;
  for (std::size_t i = 0; i < envelopeDb.size(); ++i)
    if (envelopeDb[i] >= level) return double(i);
  return -1.0;
}

}  // namespace kwelvox::test
