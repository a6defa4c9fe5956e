/*
 * Measures a tone's purity from its spectrum. The chosen stretch is windowed and transformed
 * channel by channel, and the summed power is then split into target bands and the rest. Band,
 * out-of-band and spur figures are ratios, so the transform's scaling cancels out; `rmsDb` comes
 * straight from the samples.
 */
#include "support/ToneAnalysis.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kwelvox::test {

// Positive when `hz` is the higher: 880 against 440 gives 1200, an octave.
double cents(double hz, double referenceHz) { return 1200.0 * std::log2(hz / referenceHz); }

ToneReport analyseTone(const std::vector<float>& audio, int channels, std::size_t start, std::size_t length,
                       double sampleRate, const std::vector<double>& targetsHz, double bandHz) {
  // Zero padding to at least four times the length narrows the bin spacing: 1000 frames use 4096
  // points, about 11.7 Hz apart at 48 kHz.
  std::size_t nfft = 1;
  while (nfft < 4 * length) nfft <<= 1;
  const std::size_t bins = nfft / 2 + 1;
  std::vector<double> power(bins, 0.0);
  float* in = fftwf_alloc_real(nfft);
  fftwf_complex* out = fftwf_alloc_complex(bins);
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(static_cast<int>(nfft), in, out, FFTW_ESTIMATE);
  for (int c = 0; c < channels; ++c) {
    // The samples fill only the first `length` places, and FFTW's memory comes uninitialised.
    std::fill(in, in + nfft, 0.0f);
    for (std::size_t i = 0; i < length; ++i) {
      const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (i + 0.5) / length);
      in[i] = static_cast<float>(w * audio[(start + i) * channels + c]);
    }
    fftwf_execute(plan);
    // Adding powers keeps channels of opposite phase from cancelling.
    for (std::size_t k = 0; k < bins; ++k) power[k] += double(out[k][0]) * out[k][0] + double(out[k][1]) * out[k][1];
  }
  fftwf_destroy_plan(plan);
  fftwf_free(in);
  fftwf_free(out);

  const double df = sampleRate / nfft;
  auto inBand = [&](double f) {
    return std::any_of(targetsHz.begin(), targetsHz.end(), [&](double t) { return std::fabs(f - t) <= bandHz; });
  };
  ToneReport r;
  r.bandDb.assign(targetsHz.size(), 0.0);
  std::vector<double> band(targetsHz.size(), 0.0);
  double total = 0.0, outside = 0.0, spur = 0.0;
  std::size_t peak = 1, spurBin = 0;
  // Leaving out the first and last bins drops DC and guarantees `peak` a neighbour on both sides.
  for (std::size_t k = 1; k + 1 < bins; ++k) {
    const double f = k * df;
    total += power[k];
    if (power[k] > power[peak]) peak = k;
    for (std::size_t t = 0; t < targetsHz.size(); ++t)
      if (std::fabs(f - targetsHz[t]) <= bandHz) band[t] += power[k];
    if (!inBand(f)) {
      outside += power[k];
      // Content below 5 Hz still counts as out of band, but not as a spur.
      if (f >= 5.0 && power[k] > spur) {
        spur = power[k];
        spurBin = k;
      }
    }
  }
  // A parabola through three log powers places the peak between bins: a, b, c of 0, 2, 1 shift it
  // 1/6 bin towards c.
  const double a = std::log(power[peak - 1] + 1e-300), b = std::log(power[peak] + 1e-300),
               c = std::log(power[peak + 1] + 1e-300);
  const double d = a - 2.0 * b + c;
  r.peakHz = (static_cast<double>(peak) + (d == 0.0 ? 0.0 : 0.5 * (a - c) / d)) * df;
  r.outOfBandDb = 10.0 * std::log10(outside / total + 1e-300);
  for (std::size_t t = 0; t < band.size(); ++t) r.bandDb[t] = 10.0 * std::log10(band[t] / total + 1e-300);
  r.spurHz = spurBin * df;
  r.spurDbc = 10.0 * std::log10(spur / power[peak] + 1e-300);
  double sum = 0.0;
  for (std::size_t i = 0; i < length; ++i) {
    // First channel only, unwindowed.
    const double v = audio[(start + i) * channels];
    sum += v * v;
  }
  r.rmsDb = 10.0 * std::log10(sum / length + 1e-300);
  return r;
}

}  // namespace kwelvox::test
