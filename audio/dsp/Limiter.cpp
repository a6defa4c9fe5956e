#include "audio/dsp/Limiter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "audio/dsp/Sanitize.h"
#include "audio/dsp/TargetClones.h"

namespace kwelvox::dsp {

namespace {

// Within this distance (-0.0001 dB) the release lands on its target instead of creeping the
// last of the way: the gain is exactly 1.0f, and quiet audio bit for bit, 0.3 s sooner.
constexpr double kSnap = 1e-5;

// The gain aims this far below the ceiling, so the rounding of a division, an average and a
// product can never carry a sample onto it (they amount to a few parts in 1e7).
constexpr double kAimMargin = 1e-5;

double sinc(double t) { return t == 0.0 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t); }

// The largest magnitude of the three interpolated points of one channel: w holds the window,
// coefs the phases one after the other. Eight partial sums in a fixed order, so that GCC
// keeps them in vectors; the AVX2 clone targets AVX2 without FMA and gives the same bits.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
KWELVOX_TARGET_CLONES
#endif
float interpolatedPeak(const float* __restrict w, const float* __restrict coefs) noexcept {
  using V8 = float __attribute__((vector_size(32)));
  constexpr int kWindow = 2 * Limiter::kHalfTaps;
  static_assert(kWindow % 8 == 0);
  float peak = 0.0f;
  for (int p = 0; p < 3; ++p, coefs += kWindow) {
    V8 acc = {};
    for (int j = 0; j < kWindow; j += 8) {
      V8 x, c;
      std::memcpy(&x, w + j, sizeof x);
      std::memcpy(&c, coefs + j, sizeof c);
      acc += x * c;
    }
    const float sum = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
    peak = std::max(peak, std::fabs(sum));
  }
  return peak;
}

using V4 = float __attribute__((vector_size(16)));
using M4 = int __attribute__((vector_size(16)));

// Whether every |p[i]| < bound (NaN is not), four at a time.
bool allBelow(const float* p, std::size_t count, float bound) noexcept {
  const V4 limit = {bound, bound, bound, bound};
  const M4 magnitude = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
  M4 below = ~M4{};
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    V4 v;
    std::memcpy(&v, p + i, sizeof v);
    below &= reinterpret_cast<V4>(reinterpret_cast<M4>(v) & magnitude) < limit;
  }
  bool all = (below[0] & below[1] & below[2] & below[3]) != 0;
  for (; i < count; ++i) all = all && std::fabs(p[i]) < bound;
  return all;
}

// a and b trade places, what leaves b clamped to the ceiling on its way into a. The clamp
// hardly ever has anything to do, so a second pass does it only if it has.
void swapClamped(float* __restrict a, float* __restrict b, std::size_t count) noexcept {
  constexpr float kC = Limiter::kCeiling;
  const V4 ceiling = {kC, kC, kC, kC};
  const M4 magnitude = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
  M4 over = {};
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    V4 x, y;
    std::memcpy(&x, a + i, sizeof x);
    std::memcpy(&y, b + i, sizeof y);
    over |= reinterpret_cast<V4>(reinterpret_cast<M4>(y) & magnitude) > ceiling;
    std::memcpy(b + i, &x, sizeof x);
    std::memcpy(a + i, &y, sizeof y);
  }
  bool clamp = (over[0] | over[1] | over[2] | over[3]) != 0;
  for (; i < count; ++i) {
    const float y = b[i];
    b[i] = a[i];
    a[i] = y;
    clamp = clamp || std::fabs(y) > kC;
  }
  if (clamp)
    for (i = 0; i < count; ++i) a[i] = std::clamp(a[i], -kC, kC);
}

}  // namespace

Limiter::Limiter(double sampleRate) { prepare(sampleRate); }

void Limiter::prepare(double sampleRate) {
  const double rate = sampleRate > 0.0 && sampleRate <= 1.0e6 ? sampleRate : 48000.0;  // also NaN
  lookAhead_ = std::max(1, static_cast<int>(std::lround(rate * kLookAheadMs / 1000.0)));
  holdSpan_ = lookAhead_ + static_cast<int>(std::lround(rate * kHoldMs / 1000.0));
  release_ = 1.0 - std::exp(-1000.0 / (kReleaseMs * rate));
  aim_ = static_cast<float>(kCeiling * (1.0 - kAimMargin));

  // Tap j reads input frame m - (kHalfTaps - 1) + j; phase p estimates the signal at m + p/4.
  for (int p = 1; p < 4; ++p) {
    double c[kWindow], sum = 0.0;
    for (int j = 0; j < kWindow; ++j) {
      const double t = (j - (kHalfTaps - 1)) - p / 4.0;
      c[j] = sinc(t) * (0.5 + 0.5 * std::cos(std::numbers::pi * t / kHalfTaps));
      sum += c[j];
    }
    for (int j = 0; j < kWindow; ++j) coefs_[p - 1][j] = static_cast<float>(c[j] / sum);  // unit gain at DC
  }
  double reach = 1.0;  // the sample itself is one of the points
  for (const auto& phase : coefs_) {
    double sum = 0.0;
    for (float c : phase) sum += std::fabs(c);
    reach = std::max(reach, sum);
  }
  quietBound_ = static_cast<float>(aim_ / (reach * (1.0 + 1e-4)));  // the margin covers float sums

  minValue_.assign(static_cast<std::size_t>(holdSpan_), 1.0f);
  minTick_.assign(static_cast<std::size_t>(holdSpan_), 0);
  ramp_.assign(static_cast<std::size_t>(lookAhead_), 1.0f);
  delay_.assign(2 * static_cast<std::size_t>(latency()), 0.0f);
  reset();
}

void Limiter::reset() noexcept {
  for (auto& ch : history_) std::fill(std::begin(ch), std::end(ch), 0.0f);
  historyPos_ = 0;
  previousPeak_ = 0.0f;
  minHead_ = minSize_ = 0;
  tick_ = 0;
  released_ = 1.0;
  std::fill(ramp_.begin(), ramp_.end(), 1.0f);
  rampPos_ = rampBelowOne_ = 0;
  rampSum_ = lookAhead_;
  std::fill(delay_.begin(), delay_.end(), 0.0f);
  delayPos_ = 0;
}

// The largest magnitude in [m, m + 1) over both channels, m being kHalfTaps - 1 frames before
// the newest input: the sample at m and the three points between it and the next.
float Limiter::peakOfNewestInterval() const noexcept {
  float peak = 0.0f;
  for (const auto& ch : history_) {
    const float* w = ch + historyPos_;
    peak = std::max({peak, std::fabs(w[kHalfTaps - 1]), interpolatedPeak(w, coefs_[0])});
  }
  return peak;
}

// One frame of the gain path: `needed` is what the newest interval the estimate covers asks
// for; the result is the gain for the frame leaving now, look-ahead - 1 frames older.
float Limiter::gainFor(float needed) noexcept {
  // Running minimum over the hold span. Each frame adds one entry and expires at most one.
  ++tick_;
  const int capacity = holdSpan_;
  if (minSize_ > 0 && minTick_[static_cast<std::size_t>(minHead_)] <= tick_ - holdSpan_) {
    minHead_ = minHead_ + 1 == capacity ? 0 : minHead_ + 1;
    --minSize_;
  }
  auto slot = [&](int i) {
    return static_cast<std::size_t>(minHead_ + i < capacity ? minHead_ + i : minHead_ + i - capacity);
  };
  while (minSize_ > 0 && minValue_[slot(minSize_ - 1)] >= needed) --minSize_;
  minValue_[slot(minSize_)] = needed;
  minTick_[slot(minSize_)] = tick_;
  ++minSize_;
  const float held = minValue_[static_cast<std::size_t>(minHead_)];

  // Down at once (the ramp below is the attack), up exponentially. Never above `held`.
  // In double: in float the last steps towards 1 would be lost to rounding and stall short.
  if (held < released_) {
    released_ = held;
  } else {
    released_ += (held - released_) * release_;
    if (held - released_ < kSnap) released_ = held;
  }

  // Averaged over the look-ahead: every entry in the average is at most the gain needed by
  // the frame leaving now, since each one's minimum spanned it.
  const float r = static_cast<float>(released_);  // rounds to at most `held`
  const std::size_t at = static_cast<std::size_t>(rampPos_);
  const float old = ramp_[at];
  ramp_[at] = r;
  rampBelowOne_ += (r < 1.0f) - (old < 1.0f);
  rampSum_ += static_cast<double>(r) - old;
  if (++rampPos_ == lookAhead_) {
    rampPos_ = 0;
    double sum = 0.0;  // once per look-ahead: rounding in the running sum cannot pile up
    for (float g : ramp_) sum += g;
    rampSum_ = sum;
  }
  if (rampBelowOne_ == 0) {
    rampSum_ = lookAhead_;
    return 1.0f;
  }
  return static_cast<float>(rampSum_ / lookAhead_);
}

void Limiter::delayQuiet(float* io, int frames) noexcept {
  // Quiet samples are finite and below the ceiling: sanitising them would change nothing.
  // Only the last kWindow frames stay in the history, written from slot `at` on in at most
  // two runs, four frames at a time split into their channels.
  auto remember = [this](const float* from, int count, int at) {
    int i = 0;
    for (; i + 4 <= count; i += 4) {
      V4 a, b;
      std::memcpy(&a, from + 2 * i, sizeof a);
      std::memcpy(&b, from + 2 * i + 4, sizeof b);
      const V4 left = __builtin_shufflevector(a, b, 0, 2, 4, 6), right = __builtin_shufflevector(a, b, 1, 3, 5, 7);
      std::memcpy(history_[0] + at + i, &left, sizeof left);
      std::memcpy(history_[0] + at + i + kWindow, &left, sizeof left);
      std::memcpy(history_[1] + at + i, &right, sizeof right);
      std::memcpy(history_[1] + at + i + kWindow, &right, sizeof right);
    }
    for (; i < count; ++i)
      for (int c = 0; c < 2; ++c) history_[c][at + i] = history_[c][at + i + kWindow] = from[2 * i + c];
  };
  const int kept = std::min(frames, kWindow), at = (historyPos_ + frames - kept) % kWindow;
  const int first = std::min(kept, kWindow - at);
  const float* newest = io + 2 * static_cast<std::ptrdiff_t>(frames - kept);
  remember(newest, first, at);
  remember(newest + 2 * first, kept - first, 0);
  historyPos_ = (at + kept) % kWindow;
  // Each frame trades places with the delay line's oldest, in runs up to the line's end.
  const int delayFrames = latency();
  for (int i = 0; i < frames;) {
    const int run = std::min(frames - i, delayFrames - delayPos_);
    swapClamped(io + 2 * static_cast<std::ptrdiff_t>(i), delay_.data() + 2 * static_cast<std::ptrdiff_t>(delayPos_),
                2 * static_cast<std::size_t>(run));
    i += run;
    delayPos_ = delayPos_ + run == delayFrames ? 0 : delayPos_ + run;
  }
  // The gain path as `frames` calls of gainFor(1) leave it.
  tick_ += frames;
  minHead_ = 0;
  minSize_ = 1;
  minValue_[0] = 1.0f;
  minTick_[0] = tick_;
  rampPos_ = static_cast<int>((rampPos_ + static_cast<std::int64_t>(frames)) % lookAhead_);
  rampSum_ = lookAhead_;
  previousPeak_ = 0.0f;
}

void Limiter::process(float* io, int frames) noexcept {
  const int delayFrames = latency();
  // Every sample any window of this block can hold, the history now (its second half repeats
  // the first) and what comes in, below quietBound_: then no point can reach the ceiling. (A
  // non-finite sample compares false and so leaves the block to the full estimate.)
  const bool quiet = allBelow(history_[0], kWindow, quietBound_) && allBelow(history_[1], kWindow, quietBound_) &&
                     allBelow(io, 2 * static_cast<std::size_t>(frames), quietBound_);
  // Quiet, with nothing held below unity and nothing asked of the first frame: every frame's
  // gain would be exactly 1 and leave the gain path as it is, so the block is the delay alone.
  if (quiet && released_ == 1.0 && rampBelowOne_ == 0 && previousPeak_ <= aim_) {
    delayQuiet(io, frames);
    return;
  }

  for (int i = 0; i < frames; ++i) {
    float* frame = io + 2 * static_cast<std::ptrdiff_t>(i);
    const float in[2] = {sanitizeSample(frame[0]), sanitizeSample(frame[1])};
    for (int c = 0; c < 2; ++c) history_[c][historyPos_] = history_[c][historyPos_ + kWindow] = in[c];
    historyPos_ = historyPos_ + 1 == kWindow ? 0 : historyPos_ + 1;

    // A point between m - 1 and m depends on both samples' gains: both must allow for it.
    const float peak = quiet ? 0.0f : peakOfNewestInterval();
    const float worst = std::max(peak, previousPeak_);
    previousPeak_ = peak;
    const float gain = gainFor(worst > aim_ ? aim_ / worst : 1.0f);

    float* d = delay_.data() + 2 * static_cast<std::ptrdiff_t>(delayPos_);
    for (int c = 0; c < 2; ++c) {
      frame[c] = std::clamp(d[c] * gain, -kCeiling, kCeiling);  // a last resort; see the header
      d[c] = in[c];
    }
    delayPos_ = delayPos_ + 1 == delayFrames ? 0 : delayPos_ + 1;
  }
  // Sanitised input keeps the state finite; should it ever not be, start again from rest.
  if (!std::isfinite(released_) || !std::isfinite(rampSum_)) reset();
}

}  // namespace kwelvox::dsp
