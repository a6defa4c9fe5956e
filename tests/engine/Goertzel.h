#pragma once
// Level of one frequency in the left channel of interleaved stereo, as an amplitude.

#include <cmath>
#include <numbers>
#include <vector>

namespace kwelvox::engine::testing {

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

}  // namespace kwelvox::engine::testing
