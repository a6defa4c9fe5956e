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
#include <numbers>

#include "audio/dsp/PitchShifter.h"

namespace kwelvox::dsp {

namespace {

constexpr int kLobeReach = 3;      // bins either side of a partial that its lobe covers
constexpr int kLobeSteps = 64;     // shape table steps per bin
constexpr int kLobeWidth = 2 * kLobeReach + 1;
constexpr int kMaxLobes = 64;      // per frame, lowest bins first (the bass)
constexpr float kLobeFloor = 1e-6f;  // -60 dB of the frame's strongest bin, in power
constexpr int kSweeps = 4;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

}  // namespace

void PitchShifter::prepareLobes() {
  // shape(d) for d in [-(reach + 1), reach + 1], one step past the end for the interpolation.
  const int steps = 2 * (kLobeReach + 1) * kLobeSteps + 2;
  lobeShape_.assign(static_cast<std::size_t>(steps), 0.0f);
  for (int s = 0; s < steps; ++s) {
    const double d = static_cast<double>(s) / kLobeSteps - (kLobeReach + 1);
    // sum over n of w[n] e^{-2 pi i d n / N}, by a rotating phasor, then e^{i pi d} off.
    const double step = -kTwoPi * d / fftSize_;
    double re = 0.0, im = 0.0, cr = 1.0, ci = 0.0;
    const double sr = std::cos(step), si = std::sin(step);
    for (int i = 0; i < fftSize_; ++i) {
      const double w = window_[static_cast<std::size_t>(i)];
      re += w * cr;
      im += w * ci;
      const double t = cr * sr - ci * si;
      ci = cr * si + ci * sr;
      cr = t;
    }
    lobeShape_[static_cast<std::size_t>(s)] =
        static_cast<float>(re * std::cos(std::numbers::pi * d) - im * std::sin(std::numbers::pi * d));
  }
  regionOf_.assign(static_cast<std::size_t>(bins_), 0);
  residual_.assign(2 * static_cast<std::size_t>(bins_), 0.0f);
  lobes_.assign(4 * static_cast<std::size_t>(kMaxLobes), 0.0f);
  lobeBasis_.assign(static_cast<std::size_t>(kMaxLobes * kLobeWidth), 0.0f);
  lobePeak_.assign(static_cast<std::size_t>(kMaxLobes), 0);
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
  const float* mag2 = mag2_.data();
  const float floor = maxMag2 * kLobeFloor;

  // Where each strong partial lies between bins: from its phase advance over the hop when it
  // was there a frame ago (precise), else from the magnitudes around its peak.
  int count = 0;
  for (int i = 0; i < peakCount && count < kMaxLobes; ++i) {
    const int p = peaks_[static_cast<std::size_t>(i)];
    if (mag2[p] < floor) continue;
    double offset = 2.0;
    if (static_cast<double>(pr[i]) * pr[i] + static_cast<double>(pi[i]) * pi[i] > 1e-30) {
      const double dphi = std::atan2(static_cast<double>(xi[i]) * pr[i] - static_cast<double>(xr[i]) * pi[i],
                                     static_cast<double>(xr[i]) * pr[i] + static_cast<double>(xi[i]) * pi[i]);
      const double dev = std::remainder(dphi - kTwoPi * ((p * analysisHop) & (n - 1)) / n, kTwoPi);
      offset = dev * n / (kTwoPi * analysisHop);
    }
    if (!(std::fabs(offset) < 1.0)) {
      const double a = std::log(mag2[p - 1] + 1e-30), b = std::log(mag2[p] + 1e-30),
                   c = std::log(mag2[p + 1] + 1e-30);
      const double curve = a - 2.0 * b + c;
      offset = curve < 0.0 ? std::clamp(0.5 * (a - c) / curve, -0.5, 0.5) : 0.0;
    }
    float* lobe = lobes_.data() + 4 * count;
    lobe[0] = static_cast<float>(p + offset);
    lobePeak_[static_cast<std::size_t>(count)] = i;
    ++count;
  }
  if (count == 0) return;

  // Each lobe's basis over its bins, and the fit: start from the spectrum as the residual.
  std::copy_n(spectrum_, 2 * bins, residual_.data());
  float* res = residual_.data();
  for (int j = 0; j < count; ++j) {
    float* lobe = lobes_.data() + 4 * j;
    const float f = lobe[0];
    const int lo = static_cast<int>(std::ceil(f)) - kLobeReach;
    float* g = lobeBasis_.data() + j * kLobeWidth;
    float norm = 0.0f;
    for (int t = 0; t < kLobeWidth; ++t) {
      const int k = lo + t;
      float v = 0.0f;
      if (k >= 0 && k < bins) {
        const float pos = (static_cast<float>(k) - f + (kLobeReach + 1)) * kLobeSteps;
        const int s = std::clamp(static_cast<int>(pos), 0, static_cast<int>(lobeShape_.size()) - 2);
        const float frac = pos - static_cast<float>(s);
        v = lobeShape_[static_cast<std::size_t>(s)] +
            frac * (lobeShape_[static_cast<std::size_t>(s) + 1] - lobeShape_[static_cast<std::size_t>(s)]);
        if (k & 1) v = -v;
      }
      g[t] = v;
      norm += v * v;
    }
    lobe[1] = lobe[2] = 0.0f;
    lobe[3] = norm;
  }
  for (int sweep = 0; sweep < kSweeps; ++sweep) {
    for (int j = 0; j < count; ++j) {
      float* lobe = lobes_.data() + 4 * j;
      if (lobe[3] <= 0.0f) continue;
      const int lo = static_cast<int>(std::ceil(lobe[0])) - kLobeReach;
      const float* g = lobeBasis_.data() + j * kLobeWidth;
      float cr = 0.0f, ci = 0.0f;
      for (int t = 0; t < kLobeWidth; ++t) {
        const int k = lo + t;
        if (k < 0 || k >= bins) continue;
        cr += g[t] * res[2 * k];
        ci += g[t] * res[2 * k + 1];
      }
      cr /= lobe[3];
      ci /= lobe[3];
      lobe[1] += cr;
      lobe[2] += ci;
      for (int t = 0; t < kLobeWidth; ++t) {
        const int k = lo + t;
        if (k < 0 || k >= bins) continue;
        res[2 * k] -= cr * g[t];
        res[2 * k + 1] -= ci * g[t];
      }
    }
  }

  // Each lobe's bins outside its own peak's region turn with its peak, not the region's.
  float* synth = synthesis_;
  float* prevY = ch.prevY.data();
  for (int j = 0; j < count; ++j) {
    const float* lobe = lobes_.data() + 4 * j;
    const int own = lobePeak_[static_cast<std::size_t>(j)];
    const int lo = static_cast<int>(std::ceil(lobe[0])) - kLobeReach;
    const float* g = lobeBasis_.data() + j * kLobeWidth;
    for (int t = 0; t < kLobeWidth; ++t) {
      const int k = lo + t;
      if (k < 0 || k >= bins) continue;
      const int region = regionOf_[static_cast<std::size_t>(k)];
      if (region == own) continue;
      const float dr = rr[own] - rr[region], di = ri[own] - ri[region];
      const float vr = lobe[1] * g[t], vi = lobe[2] * g[t];
      const float yr = dr * vr - di * vi, yi = dr * vi + di * vr;
      synth[2 * k] += yr;
      synth[2 * k + 1] += yi;
      prevY[2 * k] = synth[2 * k];
      prevY[2 * k + 1] = synth[2 * k + 1];
    }
  }
}

}  // namespace kwelvox::dsp
