// Leakage-aware phase locking. Identity locking gives every bin the rotation of the peak whose
// region holds it, so where two partials' lobes overlap, the bins of one partial's lobe that
// fall in the other's region turn with the wrong partial: a spur at F*f1 + (f2 - f1). Here each
// strong, steady peak's lobe (the window's transform, placed at the partial's frequency,
// +-kLobeReach bins) is fitted to the spectrum, jointly with its neighbours (least squares by
// a few coordinate-descent sweeps: lobes only overlap their neighbours), and each fitted lobe
// turns with its own peak; only what the lobes leave takes the region's rotation.
// A fitted peak's phase, and so its frequency and rotation, is read from its fitted lobe, not
// from its raw peak bin, where the neighbouring lobe's tail adds a phase that swings with the
// two partials' beat (a spur of its own).
//
// A real partial at bin position f is b W(k - f) + conj(b) W(k + f) on bin k, with W the
// analysis window's transform and b one complex amplitude; the second term, its negative
// frequency's image, matters on the lowest bins only. W is complex (the window may be
// asymmetric, and its phase turns with the offset). An asymmetric window's lobes are broad:
// its short fall spreads them, so they need the wider reach, the images and the positions'
// refinement more than a symmetric window's do.

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "audio/dsp/FastMath.h"
#include "audio/dsp/PitchShifter.h"
#include "audio/dsp/ShifterKernels.h"

namespace kwelvox::dsp {

namespace {

constexpr int kLobeReach = 8;   // bins either side of a partial that its lobe covers
constexpr int kLobeSteps = 64;  // shape table steps per bin
constexpr int kLobeWidth = 2 * kLobeReach + 1;
constexpr int kBasis = 20;  // kLobeWidth rounded up, for whole vectors
constexpr int kPositionSteps = 3;  // Gauss-Newton steps on the lobes' positions
constexpr int kPad = kBasis;  // zero bins either side of the residual: a lobe may reach past the ends
constexpr int kMaxLobes = 32;        // per frame, lowest bins first (the bass)
constexpr float kLobeFloor = 1e-3f;  // -30 dB of the frame's strongest bin, in power (weaker ones leak little)
constexpr int kSweeps = 2;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Where a lobe at bin position f sits: its first bin, and the shape table's row below it with
// the weight of the next (the partial lies (q + w) / kLobeSteps of a bin below its centre bin).
struct LobePlace {
  int lo, q;
  float w;
};
LobePlace placeOf(float f) {
  const float centre = std::ceil(f);
  const float pos = (centre - f) * kLobeSteps;
  const int q = std::min(static_cast<int>(pos), kLobeSteps - 1);
  return {static_cast<int>(centre) - kLobeReach, q, pos - static_cast<float>(q)};
}

}  // namespace

void PitchShifter::prepareLobes() {
  // Row q (q = 0..kLobeSteps) holds a lobe's basis on its kBasis bins when the partial lies
  // q / kLobeSteps of a bin below the lobe's centre bin: W(t - reach + q / steps) for
  // t < kLobeWidth, 0 after; the real parts, then the imaginary ones.
  lobeShape_.assign(static_cast<std::size_t>((kLobeSteps + 1) * 2 * kBasis), 0.0f);
  const auto transform = [&](double d) {  // sum over m of w(m) e^{-2 pi i d m / N}
    const std::complex<double> step = std::polar(1.0, -kTwoPi * d / fftSize_);
    std::complex<double> phasor = 1.0, sum;
    for (int i = 0; i < fftSize_; ++i) {
      sum += static_cast<double>(window_[static_cast<std::size_t>(i)]) * phasor;
      phasor *= step;
    }
    return sum;
  };
  for (int q = 0; q <= kLobeSteps; ++q)
    for (int t = 0; t < kLobeWidth; ++t) {
      const std::complex<double> w = transform(t - kLobeReach + static_cast<double>(q) / kLobeSteps);
      float* row = lobeShape_.data() + static_cast<std::size_t>(q * 2 * kBasis);
      row[t] = static_cast<float>(w.real());
      row[kBasis + t] = static_cast<float>(w.imag());
    }
  double energy = 0.0, moment = 0.0;
  for (int i = 0; i < fftSize_; ++i) {
    const double w2 = static_cast<double>(window_[static_cast<std::size_t>(i)]) * window_[static_cast<std::size_t>(i)];
    energy += w2;
    moment += i * w2;
  }
  lobePhaseCentre_ = static_cast<float>(moment / energy);
  regionEnd_.assign(static_cast<std::size_t>(bins_), 0);
  residual_.assign(2 * static_cast<std::size_t>(bins_ + 2 * kPad), 0.0f);  // real parts, then imaginary
  lobes_.assign(4 * static_cast<std::size_t>(kMaxLobes), 0.0f);
  lobeBasis_.assign(static_cast<std::size_t>(kMaxLobes * 2 * kBasis), 0.0f);
  lobeImage_.assign(static_cast<std::size_t>(kMaxLobes * 2 * kBasis), 0.0f);
  lobeNormal_.assign(static_cast<std::size_t>(kMaxLobes * 3), 0.0f);
  lobePeak_.assign(static_cast<std::size_t>(bins_), 0);
  lobeClean_.assign(2 * static_cast<std::size_t>(kMaxLobes), 0.0f);
  lobeRotation_.assign(2 * static_cast<std::size_t>(kMaxLobes), 0.0f);
  lobeRef_.assign(2 * static_cast<std::size_t>(kMaxLobes), 0);
  lobeRefValue_.assign(4 * static_cast<std::size_t>(kMaxLobes), 0.0f);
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
  // Every such lobe is fitted, a lone one too: its own region holds only its core, and the
  // tails past it (broad when the window is asymmetric) and its image near DC would turn with
  // their regions' rotations.
  const int kept = std::min(steady, kMaxLobes);
  for (int j = 0; j < kept; ++j) {
    const int i = selected[j];
    lobes_[4 * static_cast<std::size_t>(j)] = static_cast<float>(peaks[i]) + deviation[i] * cyclesPerRadian;
  }
  if (kept == 0) return;

  float* resRe = residual_.data() + kPad;
  float* resIm = resRe + bins + 2 * kPad;
  const float binPhase = static_cast<float>(kTwoPi / n);
  const float stretch = static_cast<float>(static_cast<double>(hop_) / analysisHop);
  const float* yr = peakData_.data() + 4 * stride;  // previous synthesis spectrum at the peaks
  const float* yi = yr + stride;
  const float* prevFreq = peakData_.data() + 9 * stride;  // per peak: its region's frequency a frame ago
  float* freq = peakData_.data() + 10 * stride;            // and now
  const float* prevGlide = peakData_.data() + 11 * stride;  // its glide a frame ago
  float* glide = peakData_.data() + 12 * stride;            // and now
  const float radiansPerBin = binPhase * static_cast<float>(analysisHop);
  float* clean = lobeClean_.data();  // per lobe: its value at its peak bin, re/im
  // Fitted lobe j's value at its own peak bin, and that value's phase advance over the hop
  // less the bin centre's (false when the peak has no previous phase to compare with).
  // Lobe j's value at bin k, its phase taken from the window's linear phase about its centre
  // of energy: an error in the lobe's position then moves the amplitude's phase and this one's
  // alike, and the phase advance between frames is left almost untouched. (The window's own
  // phase there, not linear when the window is asymmetric, would add the position's error
  // times its curvature.)
  const auto cleanAt = [&](int j, int k, float& cr, float& ci) {
    const float* lobe = lobes_.data() + 4 * j;
    const int t = k - (static_cast<int>(std::ceil(lobe[0])) - kLobeReach);
    const bool on = t >= 0 && t < kLobeWidth;
    const float* g = lobeBasis_.data() + static_cast<std::size_t>(j * 2 * kBasis);
    const float size = on ? std::sqrt(g[t] * g[t] + g[kBasis + t] * g[kBasis + t]) : 0.0f;
    float gi, gr;
    fastmath::sincos(-binPhase * lobePhaseCentre_ * (static_cast<float>(k) - lobe[0]), gi, gr);
    gr *= size;
    gi *= size;
    cr = lobe[1] * gr - lobe[2] * gi;
    ci = lobe[1] * gi + lobe[2] * gr;
  };
  const auto cleanDeviation = [&](int j, float& dev) {
    const int own = lobePeak_[static_cast<std::size_t>(j)];
    const int p = peaks[own];
    float cr, ci;
    cleanAt(j, p, cr, ci);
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

  // The lobes' positions from their peaks' phase advance are a first guess: a neighbour's tail
  // pulls them. Each pass fits the amplitudes; between passes the positions take a Gauss-Newton
  // step on the lobes' shapes, and for the last one each lobe moves to the frequency its own
  // (clean) phase gives.
  constexpr int kPasses = 2 + kPositionSteps;
  for (int pass = 0; pass < kPasses; ++pass) {
    if (pass > 0 && pass <= kPositionSteps) refineLobes(kept, resRe, resIm);
    if (pass == kPasses - 1) {  // each lobe moves to the frequency its own phase gives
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
      const float f = static_cast<float>(p) + dev / radiansPerBin;
      freq[own] = f;
      const float carried = kernels::glide(dev, f, prevFreq[own], prevGlide[own], glideLead_, radiansPerBin, glide[own]);
      float s, c;
      fastmath::sincos(binPhase * static_cast<float>((p * hop_) & (n - 1)) + carried * stretch, s, c);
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
    const float* gr = lobeBasis_.data() + j * 2 * kBasis;
    const float* gi = gr + kBasis;
    const float* hr = lobeImage_.data() + j * 2 * kBasis;
    const float* hi = hr + kBasis;
    const int* ends = regionEnd_.data();
    int region = own;  // regions are contiguous: step from the lobe's own to the bin's
    for (int k = std::max(lo, 0); k < std::min(lo + kLobeWidth, bins); ++k) {
      while (region > 0 && k <= ends[region - 1]) --region;
      while (k > ends[region]) ++region;
      const float dr = qr - rr[region], di = qi - ri[region];
      const float vr = lobe[1] * gr[k - lo] - lobe[2] * gi[k - lo], vi = lobe[1] * gi[k - lo] + lobe[2] * gr[k - lo];
      synth[2 * k] += dr * vr - di * vi;
      synth[2 * k + 1] += dr * vi + di * vr;
      // The image, conj(b) h, turns the other way: by conj(q).
      const float er = qr - rr[region], ei = -qi - ri[region];
      const float wr = lobe[1] * hr[k - lo] + lobe[2] * hi[k - lo], wi = lobe[1] * hi[k - lo] - lobe[2] * hr[k - lo];
      synth[2 * k] += er * wr - ei * wi;
      synth[2 * k + 1] += er * wi + ei * wr;
      prevY[2 * k] = synth[2 * k];
      prevY[2 * k + 1] = synth[2 * k + 1];
    }
  }
  // The next frame's phase references, on the two bins either side of each fitted partial
  // (either may be its peak bin then), are the lobes' own values, as analysed and as
  // synthesised (set once every lobe has added into the bins).
  int refs = 0;
  for (int j = 0; j < kept; ++j) {
    const int below = static_cast<int>(std::floor(lobes_[4 * static_cast<std::size_t>(j)]));
    const float qr = rotation[2 * j], qi = rotation[2 * j + 1];
    for (int k = std::max(below, 0); k <= std::min(below + 1, bins - 1); ++k) {
      float cr, ci;
      cleanAt(j, k, cr, ci);
      prevY[2 * k] = cr * qr - ci * qi;
      prevY[2 * k + 1] = cr * qi + ci * qr;
      lobeRef_[static_cast<std::size_t>(refs)] = k;
      lobeRefValue_[2 * static_cast<std::size_t>(refs)] = cr;
      lobeRefValue_[2 * static_cast<std::size_t>(refs) + 1] = ci;
      ++refs;
    }
  }
  lobeRefCount_ = refs;
}

void PitchShifter::refineLobes(int kept, const float* resRe, const float* resIm) noexcept {
  // One Gauss-Newton step on each lobe's position, from the fit's residual.
  for (int j = 0; j < kept; ++j) {
    float* lobe = lobes_.data() + 4 * j;
    const float f = lobe[0];
    const auto [lo, q, w] = placeOf(f);
    const float* row = lobeShape_.data() + q * 2 * kBasis;
    const float br = lobe[1], bi = lobe[2];
    const float* g = lobeBasis_.data() + j * 2 * kBasis;
    // The fit's amplitude already absorbs what of the position's derivative lies along the
    // lobe itself (mostly a turn of phase): only the rest, the change of the lobe's shape,
    // tells where it lies. num is the residual along the derivative (the residual has nothing
    // along the lobe), den the derivative's square less its part along the lobe.
    float num = 0.0f, dd = 0.0f, gg = 0.0f, gdr = 0.0f, gdi = 0.0f;
    for (int t = 0; t < kLobeWidth; ++t) {
      if (lo + t < 0 || lo + t >= bins_) continue;
      // d/df of b W(k - f) is -b W'(k - f); W' from the table's neighbouring rows.
      const float wr = (row[t + 2 * kBasis] - row[t]) * kLobeSteps;
      const float wi = (row[kBasis + t + 2 * kBasis] - row[kBasis + t]) * kLobeSteps;
      const float dr = -(br * wr - bi * wi), di = -(br * wi + bi * wr);
      num += dr * resRe[lo + t] + di * resIm[lo + t];
      dd += dr * dr + di * di;
      gg += g[t] * g[t] + g[kBasis + t] * g[kBasis + t];
      gdr += g[t] * dr + g[kBasis + t] * di;  // conj(g) . d
      gdi += g[t] * di - g[kBasis + t] * dr;
    }
    const float den = gg > 0.0f ? dd - (gdr * gdr + gdi * gdi) / gg : 0.0f;
    if (den > 1e-6f * dd) lobe[0] = f + std::clamp(num / den, -0.5f, 0.5f);
  }
}

void PitchShifter::fitLobes(int kept, float* resRe, float* resIm) noexcept {
  const int bins = bins_;
  // The table's value at offset d (bins) from a partial, d in [-reach, reach + 1).
  const auto shapeAt = [this](float d, int part) {
    const auto [lo, q, w] = placeOf(-d);  // the offset of bin 0 from a partial at -d
    const float* row = lobeShape_.data() + q * 2 * kBasis + part * kBasis - lo;
    return row[0] + w * (row[2 * kBasis] - row[0]);
  };
  for (int j = 0; j < kept; ++j) {
    float* lobe = lobes_.data() + 4 * j;
    const float f = lobe[0];
    const auto [lo, q, w] = placeOf(f);
    const float* __restrict row = lobeShape_.data() + q * 2 * kBasis;  // this row, then the next
    float* __restrict g = lobeBasis_.data() + j * 2 * kBasis;
    float* __restrict h = lobeImage_.data() + j * 2 * kBasis;
    for (int t = 0; t < 2 * kBasis; ++t) g[t] = row[t] + w * (row[t + 2 * kBasis] - row[t]);
    // A real partial is also one at -f, whose lobe reaches the lowest bins: b W(k - f) +
    // conj(b) W(k + f). Fitted as one, the two keep the partial's phase clean near DC.
    std::fill_n(h, 2 * kBasis, 0.0f);
    for (int t = 0; t < kLobeWidth; ++t) {
      const float d = static_cast<float>(lo + t) + f;
      if (lo + t >= 0 && d < static_cast<float>(kLobeReach + 1)) {
        h[t] = shapeAt(d, 0);
        h[kBasis + t] = shapeAt(d, 1);
      }
    }
    if (lo < 0 || lo + kBasis > bins)  // off the spectrum's ends: nothing to fit there
      for (int t = 0; t < kBasis; ++t)
        if (lo + t < 0 || lo + t >= bins) g[t] = g[kBasis + t] = 0.0f;
    // The amplitude's real and imaginary parts x, y fit the residual with u = g + h and
    // v = i (g - h); the 2x2 normal equations' inverse, kept for the sweeps.
    float uu = 0.0f, vv = 0.0f, uv = 0.0f;
    for (int t = 0; t < kBasis; ++t) {
      const float ur = g[t] + h[t], ui = g[kBasis + t] + h[kBasis + t];
      const float vr = -(g[kBasis + t] - h[kBasis + t]), vi = g[t] - h[t];
      uu += ur * ur + ui * ui;
      vv += vr * vr + vi * vi;
      uv += ur * vr + ui * vi;
    }
    const float det = uu * vv - uv * uv;
    float* inv = lobeNormal_.data() + 3 * j;
    const bool solvable = det > 1e-12f * uu * vv && uu > 0.0f;
    inv[0] = solvable ? vv / det : 0.0f;
    inv[1] = solvable ? -uv / det : 0.0f;
    inv[2] = solvable ? uu / det : 0.0f;
    lobe[1] = lobe[2] = 0.0f;
  }
  for (int sweep = 0; sweep < kSweeps; ++sweep) {
    for (int j = 0; j < kept; ++j) {
      float* lobe = lobes_.data() + 4 * j;
      const int lo = static_cast<int>(std::ceil(lobe[0])) - kLobeReach;
      float* __restrict re = resRe + lo;
      float* __restrict im = resIm + lo;
      const float* __restrict gr = lobeBasis_.data() + j * 2 * kBasis;
      const float* __restrict gi = gr + kBasis;
      const float* __restrict hr = lobeImage_.data() + j * 2 * kBasis;
      const float* __restrict hi = hr + kBasis;
      float ur = 0.0f, vr = 0.0f;  // the residual projected on u and on v
      for (int t = 0; t < kBasis; ++t) {
        ur += (gr[t] + hr[t]) * re[t] + (gi[t] + hi[t]) * im[t];
        vr += (hi[t] - gi[t]) * re[t] + (gr[t] - hr[t]) * im[t];
      }
      const float* inv = lobeNormal_.data() + 3 * j;
      const float x = inv[0] * ur + inv[1] * vr, y = inv[1] * ur + inv[2] * vr;
      lobe[1] += x;
      lobe[2] += y;
      // less (x + iy) g + (x - iy) h
      for (int t = 0; t < kBasis; ++t) {
        re[t] -= x * (gr[t] + hr[t]) - y * (gi[t] - hi[t]);
        im[t] -= x * (gi[t] + hi[t]) + y * (gr[t] - hr[t]);
      }
    }
  }
}

}  // namespace kwelvox::dsp
