// Leakage-aware phase locking. Identity locking gives every bin the rotation of the peak whose
// region holds it, so where two partials' main lobes overlap, the bins of one partial's lobe
// that fall in the other's region turn with the wrong partial: a spur at F*f1 + (f2 - f1).
// Here each strong peak's main lobe (the window's transform, placed at the partial's measured
// frequency, +-kLobeReach bins) is fitted to the spectrum, jointly with its neighbours (least
// squares by a few coordinate-descent sweeps: lobes only overlap their neighbours), and each
// fitted lobe turns with its own peak; only what the lobes leave takes the region's rotation.
//
// The window is symmetric about N/2, so its transform at an offset of d bins is e^{-i pi d}
// times a real shape: a lobe at bin position f is b * (-1)^k * shape(k - f) for bin k, with b
// one complex amplitude. The fit needs real basis values only.

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "audio/dsp/PitchShifter.h"

namespace kwelvox::dsp {

namespace {

constexpr int kLobeReach = 3;      // bins either side of a partial that its lobe covers
constexpr int kLobeSteps = 64;     // shape table steps per bin
constexpr int kLobeWidth = 2 * kLobeReach + 1;
constexpr int kBasis = 8;  // kLobeWidth rounded up, for whole vectors
constexpr int kPad = 8;    // zero bins either side of the residual: a lobe may reach past the ends
constexpr int kMaxLobes = 32;      // per frame, lowest bins first (the bass)
constexpr float kLobeFloor = 1e-4f;  // -40 dB of the frame's strongest bin, in power
constexpr int kSweeps = 2;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

}  // namespace

void PitchShifter::prepareLobes() {
  // Row q (q = 0..kLobeSteps) holds a lobe's basis on its kBasis bins when the partial lies
  // q / kLobeSteps of a bin below the lobe's centre bin: (-1)^t shape(t - reach + q / steps)
  // for t < kLobeWidth, 0 after; the sign of the lobe's first bin is applied when used.
  lobeShape_.assign(static_cast<std::size_t>((kLobeSteps + 1) * kBasis), 0.0f);
  const bool hann = oversampling_ != 2;  // else the square root of Hann
  const double n = fftSize_;
  // sum over m of e^{-2 pi i x m / N}, m = 0..N-1, in closed form.
  const auto dirichlet = [n](double x) {
    const double s = std::sin(std::numbers::pi * x / n);
    const double magnitude = std::fabs(s) < 1e-12 ? n : std::sin(std::numbers::pi * x) / s;
    return std::polar(magnitude, -std::numbers::pi * x * (n - 1) / n);
  };
  const auto shape = [&](double d) {
    std::complex<double> sum;
    if (hann) {  // 0.5 - 0.5 cos: three shifted Dirichlet kernels
      sum = 0.5 * dirichlet(d) - 0.25 * dirichlet(d - 1.0) - 0.25 * dirichlet(d + 1.0);
    } else {  // by a rotating phasor
      const std::complex<double> step = std::polar(1.0, -kTwoPi * d / n);
      std::complex<double> phasor = 1.0;
      for (int i = 0; i < fftSize_; ++i) {
        sum += static_cast<double>(window_[static_cast<std::size_t>(i)]) * phasor;
        phasor *= step;
      }
    }
    return (std::polar(1.0, std::numbers::pi * d) * sum).real();
  };
  for (int q = 0; q <= kLobeSteps; ++q)
    for (int t = 0; t < kLobeWidth; ++t)
      lobeShape_[static_cast<std::size_t>(q * kBasis + t)] =
          static_cast<float>((t & 1 ? -1.0 : 1.0) * shape(t - kLobeReach + static_cast<double>(q) / kLobeSteps));
  regionEnd_.assign(static_cast<std::size_t>(bins_), 0);
  residual_.assign(2 * static_cast<std::size_t>(bins_ + 2 * kPad), 0.0f);  // real parts, then imaginary
  lobes_.assign(4 * static_cast<std::size_t>(kMaxLobes), 0.0f);
  lobeBasis_.assign(static_cast<std::size_t>(kMaxLobes * kBasis), 0.0f);
  lobePeak_.assign(static_cast<std::size_t>(bins_), 0);
}

void PitchShifter::lockLobes(Channel& ch, int peakCount, int analysisHop, float maxMag2) noexcept {
  const int bins = bins_, n = fftSize_;
  const std::size_t stride = static_cast<std::size_t>(bins);
  const float* xr = peakData_.data();
  const float* xi = xr + stride;
  const float* pr = xi + stride;
  const float* pi = pr + stride;
  const float* rr = peakData_.data() + 6 * stride;
  const float* ri = rr + stride;
  const float* deviation = ri + stride;  // phase advance over the hop less the bin centre's
  const float* mag2 = mag2_.data();
  const float floor = maxMag2 * kLobeFloor;
  // A deviation of 2 pi over the hop is n / hop bins.
  const float cyclesPerRadian = static_cast<float>(n / (kTwoPi * analysisHop));

  // The strong peaks, listed without a branch (on noise, which peak is strong is a coin toss).
  int* selected = lobePeak_.data();
  const int* peaks = peaks_.data();
  int strong = 0;
  for (int i = 0; i < peakCount; ++i) {
    selected[strong] = i;
    strong += mag2[peaks[i]] >= floor;
  }
  // Where each lies between bins: from its phase advance over the hop when it was there a
  // frame ago (precise), else from the magnitudes around its peak.
  const int count = std::min(strong, kMaxLobes);
  for (int j = 0; j < count; ++j) {
    const int i = selected[j];
    const int p = peaks[i];
    float offset = 2.0f;
    if (pr[i] * pr[i] + pi[i] * pi[i] > 1e-30f) offset = deviation[i] * cyclesPerRadian;
    if (!(std::fabs(offset) < 1.0f)) {
      const float a = std::log(mag2[p - 1] + 1e-30f), b = std::log(mag2[p] + 1e-30f),
                  c = std::log(mag2[p + 1] + 1e-30f);
      const float curve = a - 2.0f * b + c;
      offset = curve < 0.0f ? std::clamp(0.5f * (a - c) / curve, -0.5f, 0.5f) : 0.0f;
    }
    lobes_[4 * static_cast<std::size_t>(j)] = static_cast<float>(p) + offset;
  }
  // A lobe that overlaps no other strong lobe stays in its own region, where its peak's
  // rotation is already the one it gets: only overlapping ones are worth fitting.
  int kept = 0;
  for (int j = 0; j < count; ++j) {
    const float f = lobes_[4 * static_cast<std::size_t>(j)];
    const bool before = j > 0 && f - lobes_[4 * static_cast<std::size_t>(j - 1)] < kLobeWidth;
    const bool after = j + 1 < count && lobes_[4 * static_cast<std::size_t>(j + 1)] - f < kLobeWidth;
    if (!before && !after) continue;
    std::copy_n(lobes_.data() + 4 * j, 4, lobes_.data() + 4 * kept);
    lobePeak_[static_cast<std::size_t>(kept)] = lobePeak_[static_cast<std::size_t>(j)];
    ++kept;
  }
  if (kept == 0) return;

  // Each lobe's basis on kBasis bins from its first (0 off the spectrum's ends, where the
  // residual is padded with zeros), and the fit, starting from the spectrum as the residual.
  // Real and imaginary parts apart, so that each lobe's sums run over contiguous floats.
  float* resRe = residual_.data() + kPad;
  float* resIm = resRe + bins + 2 * kPad;
  for (int j = 0; j < kept; ++j) {  // only the bins the lobes cover; off the ends stays 0
    const int lo = static_cast<int>(std::ceil(lobes_[4 * static_cast<std::size_t>(j)])) - kLobeReach;
    for (int k = std::max(lo, 0); k < std::min(lo + kBasis, bins); ++k) {
      resRe[k] = spectrum_[2 * k];
      resIm[k] = spectrum_[2 * k + 1];
    }
  }
  for (int j = 0; j < kept; ++j) {
    float* lobe = lobes_.data() + 4 * j;
    const float f = lobe[0];
    const float centre = std::ceil(f);
    const int lo = static_cast<int>(centre) - kLobeReach;
    const float pos = (centre - f) * kLobeSteps;
    const int q = std::min(static_cast<int>(pos), kLobeSteps - 1);
    const float w = pos - static_cast<float>(q);
    const float sign = lo & 1 ? -1.0f : 1.0f;
    const float* __restrict row = lobeShape_.data() + q * kBasis;
    float* __restrict g = lobeBasis_.data() + j * kBasis;
    for (int t = 0; t < kBasis; ++t) g[t] = sign * (row[t] + w * (row[t + kBasis] - row[t]));
    if (lo < 0 || lo + kBasis > bins)  // off the spectrum's ends: nothing to fit there
      for (int t = 0; t < kBasis; ++t) g[t] = lo + t >= 0 && lo + t < bins ? g[t] : 0.0f;
    float norm = 0.0f;
    for (int t = 0; t < kBasis; ++t) norm += g[t] * g[t];
    lobe[1] = lobe[2] = 0.0f;
    lobe[3] = norm > 0.0f ? 1.0f / norm : 0.0f;
  }
  for (int sweep = 0; sweep < kSweeps; ++sweep) {
    for (int j = 0; j < kept; ++j) {
      float* lobe = lobes_.data() + 4 * j;
      const int lo = static_cast<int>(std::ceil(lobe[0])) - kLobeReach;
      float* __restrict re = resRe + lo;
      float* __restrict im = resIm + lo;
      const float* __restrict g = lobeBasis_.data() + j * kBasis;
      float cr = 0.0f, ci = 0.0f;
      for (int t = 0; t < kBasis; ++t) {
        cr += g[t] * re[t];
        ci += g[t] * im[t];
      }
      cr *= lobe[3];
      ci *= lobe[3];
      lobe[1] += cr;
      lobe[2] += ci;
      for (int t = 0; t < kBasis; ++t) {
        re[t] -= cr * g[t];
        im[t] -= ci * g[t];
      }
    }
  }

  // Each lobe's bins outside its own peak's region turn with its peak, not the region's.
  float* synth = synthesis_;
  float* prevY = ch.prevY.data();
  for (int j = 0; j < kept; ++j) {
    const float* lobe = lobes_.data() + 4 * j;
    const int own = lobePeak_[static_cast<std::size_t>(j)];
    const int lo = static_cast<int>(std::ceil(lobe[0])) - kLobeReach;
    const float* g = lobeBasis_.data() + j * kBasis;
    const int* ends = regionEnd_.data();
    int region = own;  // regions are contiguous: step from the lobe's own to the bin's
    for (int k = std::max(lo, 0); k < std::min(lo + kLobeWidth, bins); ++k) {
      while (region > 0 && k <= ends[region - 1]) --region;
      while (k > ends[region]) ++region;
      if (region == own) continue;
      const float dr = rr[own] - rr[region], di = ri[own] - ri[region];
      const float vr = lobe[1] * g[k - lo], vi = lobe[2] * g[k - lo];
      synth[2 * k] += dr * vr - di * vi;
      synth[2 * k + 1] += dr * vi + di * vr;
      prevY[2 * k] = synth[2 * k];
      prevY[2 * k + 1] = synth[2 * k + 1];
    }
  }
}

}  // namespace kwelvox::dsp
