// Leakage-aware phase locking. Identity locking gives every bin the rotation of the peak whose
// region holds it, so where two partials' main lobes overlap, the bins of one partial's lobe
// that fall in the other's region turn with the wrong partial: a spur at F*f1 + (f2 - f1).
// Here each strong peak's main lobe (the window's transform, placed at the partial's measured
// frequency, +-kLobeReach bins) is fitted to the spectrum, jointly with its neighbours (least
// squares by a few coordinate-descent sweeps: lobes only overlap their neighbours), and each
// fitted lobe turns with its own peak; only what the lobes leave takes the region's rotation.
// A fitted peak's phase, and so its frequency and rotation, is read from its fitted lobe, not
// from its raw peak bin, where the neighbouring lobe's tail adds a phase that swings with the
// two partials' beat (a spur of its own); the lobes are then fitted again at that frequency.
//
// The window is symmetric about N/2, so its transform at an offset of d bins is e^{-i pi d}
// times a real shape: a lobe at bin position f is b * (-1)^k * shape(k - f) for bin k, with b
// one complex amplitude. The fit needs real basis values only.

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "audio/dsp/FastMath.h"
#include "audio/dsp/PitchShifter.h"

namespace kwelvox::dsp {

namespace {

constexpr int kLobeReach = 5;   // bins either side of a partial that its lobe covers
constexpr int kLobeSteps = 64;  // shape table steps per bin
constexpr int kLobeWidth = 2 * kLobeReach + 1;
constexpr int kBasis = 12;  // kLobeWidth rounded up, for whole vectors
// Lobes closer than this (in bins) are fitted: their main lobes overlap. Further apart, only
// their far tails meet, which the fit would spend time on for no audible gain.
constexpr int kFitWithin = 7;
constexpr int kPad = 8;              // zero bins either side of the residual: a lobe may reach past the ends
constexpr int kMaxLobes = 32;        // per frame, lowest bins first (the bass)
constexpr float kLobeFloor = 1e-3f;  // -30 dB of the frame's strongest bin, in power (weaker ones leak little)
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
  lobeClean_.assign(2 * static_cast<std::size_t>(kMaxLobes), 0.0f);
  lobeRotation_.assign(2 * static_cast<std::size_t>(kMaxLobes), 0.0f);
  lobeRef_.assign(static_cast<std::size_t>(kMaxLobes), 0);
  lobeRefCount_ = 0;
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

  // The strong, steady peaks, listed without a branch (on noise, which peak is one is a coin
  // toss). Steady: it was there a frame ago and its phase advance over the hop puts it within a
  // bin of its peak bin, which also says precisely where it lies between bins. A peak of noise
  // is seldom steady, a partial is from its second frame on: the fit is spent on partials.
  int* selected = lobePeak_.data();
  const int* peaks = peaks_.data();
  int steady = 0;
  for (int i = 0; i < peakCount; ++i) {
    selected[steady] = i;
    const bool known = pr[i] * pr[i] + pi[i] * pi[i] > 1e-30f;
    steady += (mag2[peaks[i]] >= floor) & known & (std::fabs(deviation[i] * cyclesPerRadian) < 1.0f);
  }
  const int count = std::min(steady, kMaxLobes);
  for (int j = 0; j < count; ++j) {
    const int i = selected[j];
    lobes_[4 * static_cast<std::size_t>(j)] = static_cast<float>(peaks[i]) + deviation[i] * cyclesPerRadian;
  }
  // A lobe that overlaps no other such lobe stays in its own region, where its peak's
  // rotation is already the one it gets: only overlapping ones are worth fitting.
  int kept = 0;
  for (int j = 0; j < count; ++j) {
    const float f = lobes_[4 * static_cast<std::size_t>(j)];
    const bool before = j > 0 && f - lobes_[4 * static_cast<std::size_t>(j - 1)] < kFitWithin;
    const bool after = j + 1 < count && lobes_[4 * static_cast<std::size_t>(j + 1)] - f < kFitWithin;
    if (!before && !after) continue;
    std::copy_n(lobes_.data() + 4 * j, 4, lobes_.data() + 4 * kept);
    lobePeak_[static_cast<std::size_t>(kept)] = lobePeak_[static_cast<std::size_t>(j)];
    ++kept;
  }
  if (kept == 0) return;

  float* resRe = residual_.data() + kPad;
  float* resIm = resRe + bins + 2 * kPad;
  const float binPhase = static_cast<float>(kTwoPi / n);
  const float stretch = static_cast<float>(static_cast<double>(hop_) / analysisHop);
  const float* yr = peakData_.data() + 4 * stride;  // previous synthesis spectrum at the peaks
  const float* yi = yr + stride;
  float* clean = lobeClean_.data();  // per lobe: its value at its peak bin, re/im
  // Fitted lobe j's value at its own peak bin, and that value's phase advance over the hop
  // less the bin centre's (false when the peak has no previous phase to compare with).
  const auto cleanDeviation = [&](int j, float& dev) {
    const float* lobe = lobes_.data() + 4 * j;
    const int own = lobePeak_[static_cast<std::size_t>(j)];
    const int p = peaks[own];
    const int t = p - (static_cast<int>(std::ceil(lobe[0])) - kLobeReach);
    const float g = t >= 0 && t < kLobeWidth ? lobeBasis_[static_cast<std::size_t>(j * kBasis + t)] : 0.0f;
    const float cr = lobe[1] * g, ci = lobe[2] * g;
    clean[2 * j] = cr;
    clean[2 * j + 1] = ci;
    if (cr * cr + ci * ci <= 1e-30f || pr[own] * pr[own] + pi[own] * pi[own] <= 1e-30f) return false;
    dev = fastmath::atan2(ci * pr[own] - cr * pi[own], cr * pr[own] + ci * pi[own]) -
          binPhase * static_cast<float>((p * analysisHop) & (n - 1));
    dev -= dev > std::numbers::pi_v<float> ? 2.0f * std::numbers::pi_v<float> : 0.0f;
    dev += dev <= -std::numbers::pi_v<float> ? 2.0f * std::numbers::pi_v<float> : 0.0f;
    dev += dev <= -std::numbers::pi_v<float> ? 2.0f * std::numbers::pi_v<float> : 0.0f;
    return true;
  };

  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) {  // each lobe moves to the frequency its own phase gives
      for (int j = 0; j < kept; ++j) {
        float dev = 0.0f;
        const float offset = cleanDeviation(j, dev) ? dev * cyclesPerRadian : 2.0f;
        if (std::fabs(offset) < 1.0f)
          lobes_[4 * static_cast<std::size_t>(j)] =
              static_cast<float>(peaks[lobePeak_[static_cast<std::size_t>(j)]]) + offset;
      }
    }
    // Each lobe's basis on kBasis bins from its first (0 off the spectrum's ends, where the
    // residual is padded with zeros), and the fit, starting from the spectrum as the residual.
    // Real and imaginary parts apart, so that each lobe's sums run over contiguous floats.
    for (int j = 0; j < kept; ++j) {  // only the bins the lobes cover; off the ends stays 0
      const int lo = static_cast<int>(std::ceil(lobes_[4 * static_cast<std::size_t>(j)])) - kLobeReach;
      for (int k = std::max(lo, 0); k < std::min(lo + kBasis, bins); ++k) {
        resRe[k] = fft_.spectrum()[2 * k];
        resIm[k] = fft_.spectrum()[2 * k + 1];
      }
    }
    fitLobes(kept, resRe, resIm);
  }

  // Each lobe turns with its own peak's rotation, taken from its clean phase, instead of the
  // rotation of the region each of its bins lies in.
  float* synth = fft_.synthesis();
  float* prevY = ch.prevY.data();
  float* rotation = lobeRotation_.data();
  for (int j = 0; j < kept; ++j) {
    const float* lobe = lobes_.data() + 4 * j;
    const int own = lobePeak_[static_cast<std::size_t>(j)];
    float dev = 0.0f;
    const bool live = cleanDeviation(j, dev) && yr[own] * yr[own] + yi[own] * yi[own] > 1e-30f;
    float qr = 1.0f, qi = 0.0f;  // a new partial keeps its phase
    if (live) {                  // as rotationsAtPeaks does, from the clean value
      const int p = peaks[own];
      float s, c;
      fastmath::sincos(binPhase * static_cast<float>((p * hop_) & (n - 1)) + dev * stretch, s, c);
      const float invY = 1.0f / std::sqrt(yr[own] * yr[own] + yi[own] * yi[own]);
      const float invX = 1.0f / std::sqrt(clean[2 * j] * clean[2 * j] + clean[2 * j + 1] * clean[2 * j + 1]);
      const float ur = yr[own] * invY, ui = yi[own] * invY;
      const float usr = ur * c - ui * s, usi = ur * s + ui * c;
      const float uxr = clean[2 * j] * invX, uxi = clean[2 * j + 1] * invX;
      qr = usr * uxr + usi * uxi;
      qi = usi * uxr - usr * uxi;
    }
    rotation[2 * j] = qr;
    rotation[2 * j + 1] = qi;
    const int lo = static_cast<int>(std::ceil(lobe[0])) - kLobeReach;
    const float* g = lobeBasis_.data() + j * kBasis;
    const int* ends = regionEnd_.data();
    int region = own;  // regions are contiguous: step from the lobe's own to the bin's
    for (int k = std::max(lo, 0); k < std::min(lo + kLobeWidth, bins); ++k) {
      while (region > 0 && k <= ends[region - 1]) --region;
      while (k > ends[region]) ++region;
      const float dr = qr - rr[region], di = qi - ri[region];
      const float vr = lobe[1] * g[k - lo], vi = lobe[2] * g[k - lo];
      synth[2 * k] += dr * vr - di * vi;
      synth[2 * k + 1] += dr * vi + di * vr;
      prevY[2 * k] = synth[2 * k];
      prevY[2 * k + 1] = synth[2 * k + 1];
    }
  }
  // The next frame's phase references at the fitted peaks are the lobes' own values, as
  // analysed and as synthesised (set once every lobe has added into the bins).
  for (int j = 0; j < kept; ++j) {
    const int p = peaks[lobePeak_[static_cast<std::size_t>(j)]];
    const float cr = clean[2 * j], ci = clean[2 * j + 1], qr = rotation[2 * j], qi = rotation[2 * j + 1];
    prevY[2 * p] = cr * qr - ci * qi;
    prevY[2 * p + 1] = cr * qi + ci * qr;
    lobeRef_[static_cast<std::size_t>(j)] = p;
  }
  lobeRefCount_ = kept;
}

void PitchShifter::fitLobes(int kept, float* resRe, float* resIm) noexcept {
  const int bins = bins_;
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
}

}  // namespace kwelvox::dsp
