#include "audio/dsp/SincResampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "audio/dsp/Kaiser.h"
#include "audio/dsp/TargetClones.h"

namespace kwelvox::dsp {

namespace {

// Eight lanes: one AVX register, or two SSE registers doing the same per-lane arithmetic,
// so both builds of interpolate() give the same bits.
using V8 = float __attribute__((vector_size(32)));

inline void load8(V8& v, const float* p) noexcept { std::memcpy(&v, p, sizeof v); }

inline float sum8(const V8& v) noexcept { return ((v[0] + v[4]) + (v[1] + v[5])) + ((v[2] + v[6]) + (v[3] + v[7])); }

}  // namespace

double SincResampler::cutoffFor(double ratio) noexcept {
  // In units of the input Nyquist: below the output Nyquist when decimating.
  return ratio > 1.0 ? kPassFraction / ratio : kPassFraction;
}

int SincResampler::halfWidthFor(double ratio, int zeroCrossings) noexcept {
  if (ratio == 1.0) return 0;
  return static_cast<int>(std::ceil(zeroCrossings / cutoffFor(ratio)));
}

bool SincResampler::prepare(double ratio, int zeroCrossings) {
  if (!std::isfinite(ratio) || ratio <= 0.0 || ratio > 64.0 || zeroCrossings < 1 || zeroCrossings > 256) return false;
  if (ratio == 1.0) {
    halfWidth_ = 0;
    taps_ = 1;
    stride_ = 8;
    rows_.assign(8 * (kTableSteps + 1), 0.0f);
    rows_[0] = 1.0f;  // frac is always 0 at ratio 1
    return true;
  }
  const double cutoff = cutoffFor(ratio);
  halfWidth_ = halfWidthFor(ratio, zeroCrossings);
  taps_ = 2 * halfWidth_ + 1;
  stride_ = static_cast<std::size_t>(taps_ + 7) & ~std::size_t{7};
  rows_.assign((kTableSteps + 1) * stride_, 0.0f);
  const double norm = besselI0(kKaiserBeta);
  std::vector<double> h(static_cast<std::size_t>(taps_));
  for (int c = 0; c <= kTableSteps; ++c) {
    // Tap j sits at distance d = j - halfWidth - frac from the read position.
    double sum = 0.0;
    for (int j = 0; j < taps_; ++j) {
      const double d = j - halfWidth_ - static_cast<double>(c) / kTableSteps;
      const double u = d / halfWidth_;
      double v = 0.0;
      if (std::fabs(u) < 1.0) {
        const double x = std::numbers::pi * cutoff * d;
        const double sinc = x == 0.0 ? 1.0 : std::sin(x) / x;
        v = cutoff * sinc * besselI0(kKaiserBeta * std::sqrt(1.0 - u * u)) / norm;
      }
      h[static_cast<std::size_t>(j)] = v;
      sum += v;
    }
    // Unity gain at DC for every phase (the windowed sum is off by ~1e-4, differently per
    // phase, which would otherwise ripple the level as the read position moves).
    float* row = rows_.data() + static_cast<std::size_t>(c) * stride_;
    for (int j = 0; j < taps_; ++j) row[j] = static_cast<float>(h[static_cast<std::size_t>(j)] / sum);
  }
  return true;
}

// On x86 an AVX2 clone (without FMA, so no contraction) is picked at load time where the
// CPU has it; see V8.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
KWELVOX_TARGET_CLONES
#endif
float SincResampler::interpolate(const float* base, double frac) const noexcept {
  const int width = static_cast<int>(stride_);  // a multiple of 8; the padding taps are 0
  const double pos = frac * kTableSteps;
  const int c = std::clamp(static_cast<int>(pos), 0, kTableSteps - 1);
  const float t = static_cast<float>(pos - c);
  const float* h0 = rows_.data() + static_cast<std::size_t>(c) * stride_;
  V8 x, h, a0{}, a1{};
  if (t == 0.0f) {
    // Integer ratios (x2, x3) only ever land here: one row, a plain dot product, with two
    // accumulators (one would serialise on the add latency).
    int j = 0;
    for (; j + 16 <= width; j += 16) {
      load8(x, base + j);
      load8(h, h0 + j);
      a0 += h * x;
      load8(x, base + j + 8);
      load8(h, h0 + j + 8);
      a1 += h * x;
    }
    if (j < width) {
      load8(x, base + j);
      load8(h, h0 + j);
      a0 += h * x;
    }
    return sum8(a0 + a1);
  }
  const float* h1 = h0 + stride_;
  for (int j = 0; j < width; j += 8) {
    load8(x, base + j);
    load8(h, h0 + j);
    a0 += h * x;
    load8(h, h1 + j);
    a1 += h * x;
  }
  const float s0 = sum8(a0), s1 = sum8(a1);
  // Linear interpolation between the two phases, applied to the two sums.
  return s0 + t * (s1 - s0);
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
KWELVOX_TARGET_CLONES
#endif
void SincResampler::interpolateWhole(const float* base, int step, float* out, int count) const noexcept {
  const int width = static_cast<int>(stride_);
  const float* h0 = rows_.data();
  int m = 0;
  // Two reads a pass share the taps' loads; each sums as interpolate() does at frac 0, in the
  // same order, so to the bit.
  for (; m + 2 <= count; m += 2, base += 2 * step) {
    const float* next = base + step;
    V8 x, y, h, a0{}, a1{}, b0{}, b1{};
    int j = 0;
    for (; j + 16 <= width; j += 16) {
      load8(h, h0 + j);
      load8(x, base + j);
      load8(y, next + j);
      a0 += h * x;
      b0 += h * y;
      load8(h, h0 + j + 8);
      load8(x, base + j + 8);
      load8(y, next + j + 8);
      a1 += h * x;
      b1 += h * y;
    }
    if (j < width) {
      load8(h, h0 + j);
      load8(x, base + j);
      load8(y, next + j);
      a0 += h * x;
      b0 += h * y;
    }
    out[m] = sum8(a0 + a1);
    out[m + 1] = sum8(b0 + b1);
  }
  if (m < count) out[m] = interpolate(base, 0.0);
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
KWELVOX_TARGET_CLONES
#endif
void SincResampler::interpolate2(const float* left, const float* right, double frac, float& outLeft,
                                 float& outRight) const noexcept {
  const int width = static_cast<int>(stride_);
  const double pos = frac * kTableSteps;
  const int c = std::clamp(static_cast<int>(pos), 0, kTableSteps - 1);
  const float t = static_cast<float>(pos - c);
  const float* h0 = rows_.data() + static_cast<std::size_t>(c) * stride_;
  const float* h1 = h0 + stride_;
  V8 x, h, d, l{}, r{};
  for (int j = 0; j < width; j += 8) {
    load8(h, h0 + j);
    load8(d, h1 + j);
    h += t * (d - h);
    load8(x, left + j);
    l += h * x;
    load8(x, right + j);
    r += h * x;
  }
  outLeft = sum8(l);
  outRight = sum8(r);
}

}  // namespace kwelvox::dsp
