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
#include <cstring>
#include <numbers>

#include "audio/dsp/FastMath.h"
#include "audio/dsp/PitchShifter.h"
#include "audio/dsp/TargetClones.h"

namespace kwelvox::dsp {

namespace {

constexpr int kLobeReach = 8;   // bins either side of a partial that its lobe covers
constexpr int kLobeSteps = 64;  // shape table steps per bin
constexpr int kLobeWidth = 2 * kLobeReach + 1;
constexpr int kBasis = 20;  // kLobeWidth rounded up, for whole vectors
constexpr int kPositionSteps = 3;  // Gauss-Newton steps on the lobes' positions, at most
constexpr float kSettled = 1e-2f;  // bins: a step this small needs no other after it
constexpr float kStill = 1e-3f;    // bins: nor a fit at the new positions
constexpr int kPad = kBasis;  // zero bins either side of the residual: a lobe may reach past the ends
constexpr int kMaxLobes = PitchShifter::kMaxFittedLobes;  // per frame, lowest bins first (the bass)
// The most a frequency may change per analysis hop, in bins, and still be taken for a glide.
constexpr float kMaxGlide = 0.125f;
// A glide is the frequency's change per hop smoothed over about eight hops: two partials' beat
// swings their measured frequencies a little from frame to frame, which carried on as it is
// would be a spur of its own.
constexpr float kGlideSmoothing = 1.0f / 8.0f;
constexpr float kLobeFloor = 1e-3f;  // -30 dB of the frame's strongest bin, in power (weaker ones leak little)
constexpr int kSweeps = 2;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

// sum over kBasis of a * b + c * d, four lanes at a time (a scalar float reduction does not
// vectorise without fast-math).
using V4 = float __attribute__((vector_size(16)));
static_assert(kBasis % 4 == 0);
inline V4 load4(const float* p) noexcept {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline float dot2(const float* a, const float* b, const float* c, const float* d) noexcept {
  V4 sum{};
  for (int t = 0; t < kBasis; t += 4) sum += load4(a + t) * load4(b + t) + load4(c + t) * load4(d + t);
  return (sum[0] + sum[2]) + (sum[1] + sum[3]);
}
inline float dot1(const float* a, const float* b) noexcept {
  V4 sum{};
  for (int t = 0; t < kBasis; t += 4) sum += load4(a + t) * load4(b + t);
  return (sum[0] + sum[2]) + (sum[1] + sum[3]);
}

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
  using Complex = std::complex<double>;
  // sum over m in [a, b) of e^{i theta m}, a geometric series.
  const auto series = [](int a, int b, double theta) {
    const Complex ratio = std::polar(1.0, theta);
    if (std::abs(1.0 - ratio) < 1e-12) return Complex(b - a);
    return std::polar(1.0, theta * a) * (1.0 - std::polar(1.0, theta * (b - a))) / (1.0 - ratio);
  };
  // The Hann windows (rising over all but the last half grain, then the grain's fall; one Hann
  // when the grain is the frame) are sums of three complex exponentials on each piece, so their
  // transform is in closed form; the square root of Hann (2x overlap) is summed point by point.
  const int n = fftSize_, g = grain_, rise = n - g / 2;
  const bool hann = oversampling_ != 2;
  const auto transform = [&](double d) {  // sum over m of w(m) e^{-2 pi i d m / N}
    const double a = -kTwoPi * d / n;
    if (hann) {
      const double up = std::numbers::pi / rise, down = kTwoPi / g, shift = -kTwoPi * (n - g) / g;
      return 0.5 * series(0, rise, a) - 0.25 * series(0, rise, a + up) - 0.25 * series(0, rise, a - up) +
             0.5 * series(rise, n, a) - 0.25 * std::polar(1.0, shift) * series(rise, n, a + down) -
             0.25 * std::polar(1.0, -shift) * series(rise, n, a - down);
    }
    const Complex step = std::polar(1.0, a);
    Complex phasor = 1.0, sum;
    for (int i = 0; i < n; ++i) {
      sum += static_cast<double>(window_[static_cast<std::size_t>(i)]) * phasor;
      phasor *= step;
    }
    return sum;
  };
  for (int q = 0; q <= kLobeSteps; ++q)
    for (int t = 0; t < kLobeWidth; ++t) {
      const Complex w = transform(t - kLobeReach + static_cast<double>(q) / kLobeSteps);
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
  lobeU_.assign(static_cast<std::size_t>(kMaxLobes * 2 * kBasis), 0.0f);
  lobeSlope_.assign(static_cast<std::size_t>(kMaxLobes * 2 * kBasis), 0.0f);
  lobeSpectrum_.assign(2 * static_cast<std::size_t>(bins_), 0.0f);
  lobeLast_.assign(2 * static_cast<std::size_t>(kMaxLobes), 0.0f);
  lobeSlopeSums_.assign(static_cast<std::size_t>(kMaxLobes * 4), 0.0f);
  lobeV_.assign(static_cast<std::size_t>(kMaxLobes * 2 * kBasis), 0.0f);
  lobeNormal_.assign(static_cast<std::size_t>(kMaxLobes * 3), 0.0f);
  lobePeak_.assign(static_cast<std::size_t>(bins_), 0);
  lobeClean_.assign(2 * static_cast<std::size_t>(kMaxLobes), 0.0f);
  lobeRotation_.assign(2 * static_cast<std::size_t>(kMaxLobes), 0.0f);
  lobeRef_.assign(2 * static_cast<std::size_t>(kMaxLobes), 0);
  lobeRefValue_.assign(4 * static_cast<std::size_t>(kMaxLobes), 0.0f);
  lobeRefCount_ = 0;
}

KWELVOX_TARGET_CLONES
void PitchShifter::lockLobes(Channel& ch, int peakCount, int analysisHop, float maxMag2) noexcept {
  const int bins = activeBins_, n = fftSize_;
  const std::size_t stride = static_cast<std::size_t>(bins_);
  const float* xr = peakData_.data();
  const float* xi = xr + stride;
  const float* pr = xi + stride;
  const float* pi = pr + stride;
  const float* rr = peakData_.data() + 6 * stride;
  const float* ri = rr + stride;
  const float* deviation = ri + stride;  // phase advance over the hop less the bin centre's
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
    steady += (xr[i] * xr[i] + xi[i] * xi[i] >= floor) & known & (std::fabs(deviation[i] * cyclesPerRadian) < 1.0f);
  }
  // A lobe starts where its partial was a frame ago, moved on by its glide (the previous fit's
  // result, far closer than this frame's raw peak, which the neighbour pulls), or where the raw
  // peak puts it when it was not there then.
  const int count = std::min(steady, kMaxLobes);
  float* last = lobeLast_.data();
  for (int j = 0, r = 0; j < count; ++j) {
    const int i = selected[j];
    const float raw = static_cast<float>(peaks[i]) + deviation[i] * cyclesPerRadian;
    // The last frame's lobe that is now nearest above raw - 0.5 (both lists ascend).
    while (r < ch.lobes && ch.lobeFreq[static_cast<std::size_t>(r)] + ch.lobeGlide[static_cast<std::size_t>(r)] < raw - 0.5f)
      ++r;
    const float known = r < ch.lobes ? ch.lobeFreq[static_cast<std::size_t>(r)] + ch.lobeGlide[static_cast<std::size_t>(r)] : 0.0f;
    const bool found = r < ch.lobes && std::fabs(known - raw) < 0.5f;
    lobes_[4 * static_cast<std::size_t>(j)] = found ? known : raw;
    last[2 * j] = found ? ch.lobeFreq[static_cast<std::size_t>(r)] : 0.0f;
    last[2 * j + 1] = found ? ch.lobeGlide[static_cast<std::size_t>(r)] : 0.0f;
  }
  // Every such lobe is fitted, a lone one too: its own region holds only its core, and the
  // tails past it (broad when the window is asymmetric) and its image near DC would turn with
  // their regions' rotations; and its fitted phase says where the frame measures its frequency
  // (about the window's centre of energy), which a glide is carried on from.
  const int kept = count;
  if (kept == 0) {
    ch.lobes = 0;
    return;
  }

  float* resRe = residual_.data() + kPad;
  float* resIm = resRe + bins_ + 2 * kPad;
  const float binPhase = static_cast<float>(kTwoPi / n);
  const float stretch = static_cast<float>(static_cast<double>(hop_) / analysisHop);
  const float* yr = peakData_.data() + 4 * stride;  // previous synthesis spectrum at the peaks
  const float* yi = yr + stride;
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

  // Each lobe's basis on kBasis bins from its first (0 off the spectrum's ends, where the
  // residual is padded with zeros), and the fit, starting from the spectrum as the residual.
  // Real and imaginary parts apart, so that each lobe's sums run over contiguous floats.
  // The spectrum, its parts apart, for the fits' starts: up to where the highest lobe reaches
  // (the lobes move by a few bins at most).
  float* specRe = lobeSpectrum_.data();
  float* specIm = specRe + bins_;
  const int spanned = std::min(bins, static_cast<int>(std::ceil(lobes_[4 * static_cast<std::size_t>(kept - 1)])) + kBasis);
  for (int k = 0; k < spanned; ++k) {
    specRe[k] = fft_.spectrum()[2 * k];
    specIm[k] = fft_.spectrum()[2 * k + 1];
  }
  const auto fit = [&](bool toRefine) {
    for (int j = 0; j < kept; ++j) {  // only the bins the lobes cover; off the ends stays 0
      const int lo = static_cast<int>(std::ceil(lobes_[4 * static_cast<std::size_t>(j)])) - kLobeReach;
      const int from = std::max(lo, 0), span = std::min(lo + kBasis, bins) - from;
      std::copy_n(specRe + from, span, resRe + from);
      std::copy_n(specIm + from, span, resIm + from);
    }
    fitLobes(kept, resRe, resIm, toRefine);
  };
  // The amplitudes are fitted at the first guess; then the positions take Gauss-Newton steps
  // on the lobes' shapes, each followed by a fit, until they settle (a steady partial's, started
  // from where it was, at once); last, each lobe moves to the frequency its own (clean) phase
  // gives, and is fitted there.
  fit(true);
  for (int step = 0; step < kPositionSteps; ++step) {
    const float moved = refineLobes(kept, resRe, resIm);
    if (moved < kStill) break;
    fit(step + 1 < kPositionSteps);
    if (moved < kSettled) break;
  }
  float moved = 0.0f;
  for (int j = 0; j < kept; ++j) {
    float dev = 0.0f;
    const float offset = cleanDeviation(j, dev) ? dev * cyclesPerRadian : 2.0f;
    if (std::fabs(offset) < 1.0f) {
      float& f = lobes_[4 * static_cast<std::size_t>(j)];
      const float to = static_cast<float>(peaks[lobePeak_[static_cast<std::size_t>(j)]]) + offset;
      moved = std::max(moved, std::fabs(to - f));
      f = to;
    }
  }
  if (moved >= kStill) fit(false);

  // Each lobe turns with its own peak's rotation, taken from its clean phase, instead of the
  // rotation of the region each of its bins lies in.
  float* synth = fft_.synthesis();
  float* prevY = ch.prevY.data();
  float* rotation = lobeRotation_.data();
  int tracked = 0;  // this frame's lobes, for the next one (last[] holds what they were)
  for (int j = 0; j < kept; ++j) {
    const float* lobe = lobes_.data() + 4 * j;
    const int own = lobePeak_[static_cast<std::size_t>(j)];
    float dev = 0.0f;
    const bool live = cleanDeviation(j, dev) && yr[own] * yr[own] + yi[own] * yi[own] > 1e-30f;
    float qr = 1.0f, qi = 0.0f;  // a new partial keeps its phase
    if (live) {                  // as rotationsAtPeaks does, from the clean value
      const int p = peaks[own];
      // The frame measures the partial's frequency before its grain plays: the synthesis
      // carries its glide (the change since the last frame, smoothed) glideLead_ hops on.
      const float f = static_cast<float>(p) + dev / radiansPerBin;
      const float step = f - last[2 * j];
      const bool gliding = last[2 * j] > 0.0f && step < kMaxGlide && step > -kMaxGlide;
      const float glide = gliding ? last[2 * j + 1] + kGlideSmoothing * (step - last[2 * j + 1]) : 0.0f;
      ch.lobeFreq[static_cast<std::size_t>(tracked)] = f;
      ch.lobeGlide[static_cast<std::size_t>(tracked)] = glide;
      ++tracked;
      float s, c;
      fastmath::sincos(binPhase * static_cast<float>((p * hop_) & (n - 1)) + (dev + glide * glideLead_ * radiansPerBin) * stretch, s,
                       c);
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
  ch.lobes = tracked;
}

KWELVOX_TARGET_CLONES
float PitchShifter::refineLobes(int kept, const float* resRe, const float* resIm) noexcept {
  // One Gauss-Newton step on each lobe's position, from the fit's residual. The derivative of
  // b W(k - f) in f is -b W'(k - f). The fit's amplitude already absorbs what of it lies along
  // the lobe itself (mostly a turn of phase): only the rest, the change of the lobe's shape,
  // tells where it lies. So the step is the residual along the derivative (the residual has
  // nothing along the lobe) over the derivative's square less its part along the lobe.
  float moved = 0.0f;
  for (int j = 0; j < kept; ++j) {
    float* lobe = lobes_.data() + 4 * j;
    const int lo = static_cast<int>(std::ceil(lobe[0])) - kLobeReach;
    const float* re = resRe + lo;
    const float* im = resIm + lo;
    const float* wr = lobeSlope_.data() + j * 2 * kBasis;
    const float* wi = wr + kBasis;
    const float* sums = lobeSlopeSums_.data() + 4 * j;  // |g|^2, |W'|^2, conj(g) . W'
    const float pr = dot2(wr, re, wi, im), pi = dot1(wr, im) - dot1(wi, re);  // conj(W') . r
    const float br = lobe[1], bi = lobe[2], b2 = br * br + bi * bi;
    const float num = -(br * pr + bi * pi);
    const float dd = b2 * sums[1];
    const float den = sums[0] > 0.0f ? dd - b2 * (sums[2] * sums[2] + sums[3] * sums[3]) / sums[0] : 0.0f;
    const float step = den > 1e-6f * dd ? std::clamp(num / den, -0.5f, 0.5f) : 0.0f;
    lobe[0] += step;
    moved = std::max(moved, std::fabs(step));
  }
  return moved;
}

KWELVOX_TARGET_CLONES
void PitchShifter::fitLobes(int kept, float* resRe, float* resIm, bool toRefine) noexcept {
  const int bins = activeBins_;
  for (int j = 0; j < kept; ++j) {
    float* lobe = lobes_.data() + 4 * j;
    const float f = lobe[0];
    const auto [lo, q, w] = placeOf(f);
    const float* __restrict row = lobeShape_.data() + q * 2 * kBasis;  // this row, then the next
    float* __restrict g = lobeBasis_.data() + j * 2 * kBasis;
    float* __restrict h = lobeImage_.data() + j * 2 * kBasis;
    for (int t = 0; t < 2 * kBasis; ++t) g[t] = row[t] + w * (row[t + 2 * kBasis] - row[t]);
    // A real partial is also one at -f, whose lobe reaches the lowest bins: b W(k - f) +
    // conj(b) W(k + f). Fitted as one, the two keep the partial's phase clean near DC. Bin
    // lo + t lies lo + t + f from the image; those offsets share one table row, read from
    // `first` on, as long as they stay within the table's reach.
    std::fill_n(h, 2 * kBasis, 0.0f);
    const auto image = placeOf(-(static_cast<float>(lo) + f));
    const int first = -image.lo;
    const float* __restrict imageRow = lobeShape_.data() + image.q * 2 * kBasis;
    for (int t = std::max(0, -lo); first + t < kLobeWidth && t < kLobeWidth; ++t) {
      const int at = first + t;
      h[t] = imageRow[at] + image.w * (imageRow[at + 2 * kBasis] - imageRow[at]);
      h[kBasis + t] = imageRow[kBasis + at] + image.w * (imageRow[kBasis + at + 2 * kBasis] - imageRow[kBasis + at]);
    }
    if (lo < 0 || lo + kBasis > bins)  // off the spectrum's ends: nothing to fit there
      for (int t = 0; t < kBasis; ++t)
        if (lo + t < 0 || lo + t >= bins) g[t] = g[kBasis + t] = 0.0f;
    if (toRefine) {  // W' for the position's refinement, from the same two rows
      float* __restrict slope = lobeSlope_.data() + j * 2 * kBasis;
      for (int t = 0; t < 2 * kBasis; ++t) slope[t] = (row[t + 2 * kBasis] - row[t]) * kLobeSteps;
      if (lo < 0 || lo + kBasis > bins)
        for (int t = 0; t < kBasis; ++t)
          if (lo + t < 0 || lo + t >= bins) slope[t] = slope[kBasis + t] = 0.0f;
      float* sums = lobeSlopeSums_.data() + 4 * j;
      sums[0] = dot2(g, g, g + kBasis, g + kBasis);
      sums[1] = dot2(slope, slope, slope + kBasis, slope + kBasis);
      sums[2] = dot2(g, slope, g + kBasis, slope + kBasis);           // conj(g) . W', real
      sums[3] = dot1(g, slope + kBasis) - dot1(g + kBasis, slope);   // and imaginary
    }
    // The amplitude's real and imaginary parts x, y fit the residual with u = g + h and
    // v = i (g - h), kept for the sweeps with their 2x2 normal equations' inverse.
    float* __restrict u = lobeU_.data() + j * 2 * kBasis;
    float* __restrict v = lobeV_.data() + j * 2 * kBasis;
    for (int t = 0; t < kBasis; ++t) {
      u[t] = g[t] + h[t];
      u[kBasis + t] = g[kBasis + t] + h[kBasis + t];
      v[t] = h[kBasis + t] - g[kBasis + t];
      v[kBasis + t] = g[t] - h[t];
    }
    const float uu = dot2(u, u, u + kBasis, u + kBasis), vv = dot2(v, v, v + kBasis, v + kBasis);
    const float uv = dot2(u, v, u + kBasis, v + kBasis);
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
      const float* __restrict ur = lobeU_.data() + j * 2 * kBasis;
      const float* __restrict ui = ur + kBasis;
      const float* __restrict vr = lobeV_.data() + j * 2 * kBasis;
      const float* __restrict vi = vr + kBasis;
      const float pu = dot2(ur, re, ui, im), pv = dot2(vr, re, vi, im);  // the residual projected on u and on v
      const float* inv = lobeNormal_.data() + 3 * j;
      const float x = inv[0] * pu + inv[1] * pv, y = inv[1] * pu + inv[2] * pv;
      lobe[1] += x;
      lobe[2] += y;
      for (int t = 0; t < kBasis; ++t) {  // less x u + y v
        re[t] -= x * ur[t] + y * vr[t];
        im[t] -= x * ui[t] + y * vi[t];
      }
    }
  }
}

}  // namespace kwelvox::dsp
