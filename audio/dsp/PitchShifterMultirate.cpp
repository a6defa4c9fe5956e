// The pitch shifter's multirate path: decimate, run the vocoder at the low rate, interpolate.
//
// Bands, as fractions of the low rate R = rate / decimation: the shifted image must fit in
// R/8 (decimationFor picks the rate for that). Both filters are linear-phase Kaiser low-passes
// passing R/8, so their transitions are wide and they are short:
// - going down, only what would fold onto the band must go: the stop band starts at 7R/8
//   (63 taps at 1/8, 8 multiplies per full-rate sample);
// - coming up, the images of what the vocoder plays must go; it plays nothing above its
//   band's bins (see prepareMultirate: R/8 and 20 bins, under 0.21 R), so the stop band
//   starts at 3R/4, below their first image (81 taps at 1/8, 10 multiplies per sample).
// The vocoder's own resampler needs only a short kernel at the low rate for the same reason
// (its transition may run from R/8 up to the image of R/8, 7R/8).

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "audio/dsp/Kaiser.h"
#include "audio/dsp/PitchShifter.h"
#include "audio/dsp/Sanitize.h"
#include "audio/dsp/TargetClones.h"

namespace kwelvox::dsp {

namespace {

constexpr int kBandZeroCrossings = 4;  // the low-rate vocoder's resampler
constexpr double kBandMargin = 2.0;    // the band kept reaches this far past the band limit
constexpr double kKeptFraction = 1.0 / 8.0;
constexpr double kDownStopFraction = 7.0 / 8.0;
constexpr double kUpStopFraction = 3.0 / 4.0;
constexpr double kStopDb = 90.0;
constexpr int kBandBlock = 512;  // full-rate frames per step
static_assert(PitchShifter::kMaxDecimation <= 8);

// Half a filter's length at the full rate, by Kaiser's estimate for kStopDb.
int halfLength(int decimation, double stopFraction) {
  const double width = 2.0 * std::numbers::pi * (stopFraction - kKeptFraction) / decimation;
  return static_cast<int>(std::ceil((kStopDb - 7.95) / (2.285 * width) / 2.0));
}
int downHalfLength(int decimation) { return halfLength(decimation, kDownStopFraction); }
// A whole number of decimated frames, so that the vocoder's frames can sit where the full-rate
// one puts them.
int upHalfLength(int decimation) {
  return (halfLength(decimation, kUpStopFraction) + decimation - 1) / decimation * decimation;
}

// 2 * half + 1 taps of a Kaiser-windowed sinc; cutoff as a fraction of the full Nyquist.
std::vector<double> kaiserLowpass(int half, double cutoff) {
  const double beta = 0.1102 * (kStopDb - 8.7);
  std::vector<double> h(static_cast<std::size_t>(2 * half + 1));
  for (int i = 0; i <= 2 * half; ++i) {
    const double t = i - half, u = t / half;
    const double x = std::numbers::pi * cutoff * t;
    h[static_cast<std::size_t>(i)] =
        (x == 0.0 ? 1.0 : std::sin(x) / x) * besselI0(beta * std::sqrt(std::max(0.0, 1.0 - u * u)));
  }
  return h;
}

int roundUp8(int n) { return (n + 7) & ~7; }

// Eight lanes as plain arrays: the vectoriser makes them two SSE or NEON registers, or one AVX
// register in the AVX2 clones, with the same arithmetic (each lane's sum in order, no
// contraction) and so the same bits either way.
constexpr int kLanes = 8;
using SampleM4 = int __attribute__((vector_size(16)));

// n: a multiple of 8.
inline float dot(const float* __restrict a, const float* __restrict b, int n) noexcept {
  float acc[kLanes] = {};
  for (int j = 0; j < n; j += kLanes)
    for (int t = 0; t < kLanes; ++t) acc[t] += a[j + t] * b[j + t];
  float v[4];
  for (int t = 0; t < 4; ++t) v[t] = acc[t] + acc[t + 4];
  return (v[0] + v[2]) + (v[1] + v[3]);
}

// The kLanes full-rate outputs of a decimated frame: column i of `columns` holds the phases'
// taps on the frame i before the newest. One AVX register, or two SSE ones (a 32-byte vector
// without AVX goes through memory on every step).
#if KWELVOX_HAVE_CLONES
__attribute__((target("avx2"))) void interpolatePhases(const float* newest, const float* columns, int taps,
                                                         float* out) noexcept {
  using V8 = float __attribute__((vector_size(32)));
  V8 acc{};
  for (int i = 0; i < taps; ++i, columns += kLanes) {
    V8 c;
    std::memcpy(&c, columns, sizeof c);
    acc += newest[-i] * c;
  }
  std::memcpy(out, &acc, sizeof acc);
}
__attribute__((target("default")))
#endif
void interpolatePhases(const float* newest, const float* columns, int taps, float* out) noexcept {
  using V4 = float __attribute__((vector_size(16)));
  V4 lo{}, hi{};
  for (int i = 0; i < taps; ++i, columns += kLanes) {
    V4 a, b;
    std::memcpy(&a, columns, sizeof a);
    std::memcpy(&b, columns + 4, sizeof b);
    lo += newest[-i] * a;
    hi += newest[-i] * b;
  }
  std::memcpy(out, &lo, sizeof lo);
  std::memcpy(out + 4, &hi, sizeof hi);
}

// dst[i] = the sanitised sample of channel c of n interleaved frames from `frames`. Stereo
// four frames at a time.
inline void takeChannel(const float* frames, int nch, int c, float* __restrict dst, int n) noexcept {
  int i = 0;
  if (nch == 2) {
    for (; i + 4 <= n; i += 4) {
      SampleV4 a, b;
      std::memcpy(&a, frames + 2 * i, sizeof a);
      std::memcpy(&b, frames + 2 * i + 4, sizeof b);
      const SampleV4 v = c == 0 ? __builtin_shuffle(a, b, (SampleM4{0, 2, 4, 6})) : __builtin_shuffle(a, b, (SampleM4{1, 3, 5, 7}));
      const SampleV4 kept = keepWithin(v, kSampleLimit);
      std::memcpy(dst + i, &kept, sizeof kept);
    }
  }
  for (; i < n; ++i) dst[i] = sanitizeSample(frames[i * nch + c]);
}

}  // namespace

int PitchShifter::decimationFor(double sampleRate, const PitchShiftParams& params) noexcept {
  const double band = params.bandLimitHz;
  if (!valid(params) || !std::isfinite(sampleRate) || sampleRate <= 0.0 || !std::isfinite(band) || band <= 0.0)
    return 1;
  const double image = kBandMargin * band * std::max(factorOf(params), 1.0);
  for (int d = kMaxDecimation; d > 1; d /= 2)
    if (params.fftSize / d >= kMinFftSize && image <= kKeptFraction * sampleRate / d) return d;
  return 1;
}

int PitchShifter::multirateLatency(int grain, double factor, int decimation) noexcept {
  return decimation * stageLatency(grain / decimation, factor, kBandZeroCrossings) + downHalfLength(decimation) +
         upHalfLength(decimation);
}

bool PitchShifter::prepareMultirate(double sampleRate, int channels, const PitchShiftParams& params, int decimation,
                                    int latency) {
  const double factor = factorOf(params);
  PitchShiftParams low = params;
  low.fftSize = params.fftSize / decimation;  // the same time span
  low.grain = grainOf(params) / decimation;
  low.channel = kAllChannels;
  low.bandLimitHz = 0.0;
  const int shifted = params.channel == kAllChannels ? channels : 1;
  const int lowLatency = stageLatency(low.grain, factor, kBandZeroCrossings);
  // Coming up adds the filter's delay after the vocoder, so its frames would see the input that
  // much later than the full-rate vocoder's do; leading by as much puts them on the same input
  // (the same transients, the same sound) whatever the rate.
  const int upHalf = upHalfLength(decimation), downHalf = downHalfLength(decimation);
  const int lead = upHalf / decimation % (low.fftSize / low.oversampling);
  auto inner = std::make_unique<PitchShifter>();
  // The low rate keeps its lowest eighth, the shifted band with its margin: the vocoder works on
  // those bins and 20 more, where the asymmetric window's lobes from the band fall under
  // -70 dB, and plays nothing above.
  const int bandBins = static_cast<int>(std::ceil(kKeptFraction * low.fftSize)) + 20;
  if (!inner->prepareStage(sampleRate / decimation, shifted, low, kBandZeroCrossings, lowLatency, lead, bandBins))
    return false;

  fft_.release();  // the outer shifter runs no vocoder of its own
  const int downTaps = 2 * downHalf + 1;
  const std::vector<double> down = kaiserLowpass(downHalf, (kKeptFraction + kDownStopFraction) / decimation);
  double sum = 0.0;
  for (double v : down) sum += v;
  decimTaps_ = roundUp8(downTaps);
  decimator_.assign(static_cast<std::size_t>(decimTaps_), 0.0f);
  for (int i = 0; i < downTaps; ++i) decimator_[static_cast<std::size_t>(i)] = static_cast<float>(down[i] / sum);
  // Interpolator phase p of output t = J * decimation + p: taps up[p + i * decimation] on the
  // decimated frames J - i. The two end taps (about 1e-5) are dropped, so that every phase has
  // 2 * upHalf / decimation taps. Each phase is normalised to unity gain at DC, as upsampling
  // by zero-stuffing needs a gain of `decimation` and a phase's sum is off by a little otherwise.
  std::vector<double> up = kaiserLowpass(upHalf, (kKeptFraction + kUpStopFraction) / decimation);
  up.front() = up.back() = 0.0;
  // Stored by decimated frame: column i holds the kUpLanes phases' taps on frame J - i, so
  // that the outputs of one frame's phases are made together, a vector at a time.
  const int perPhase = 2 * upHalf / decimation;
  interpTaps_ = perPhase;
  interpolator_.assign(static_cast<std::size_t>(perPhase * kUpLanes), 0.0f);
  for (int p = 0; p < decimation; ++p) {
    double phaseSum = 0.0;
    for (int i = 0; i < perPhase; ++i) phaseSum += up[static_cast<std::size_t>(p + i * decimation)];
    for (int i = 0; i < perPhase; ++i)
      interpolator_[static_cast<std::size_t>(i * kUpLanes + p)] =
          static_cast<float>(up[static_cast<std::size_t>(p + i * decimation)] / phaseSum);
  }

  // Whatever the band costs less than the slowest decimation is waited for before the filter.
  const int extra = latency - (decimation * lowLatency + downHalf + upHalf);
  if (extra < 0) return false;
  highKeep_ = downTaps - 1 + extra;
  lowKeep_ = perPhase;
  const int lowBlock = kBandBlock / decimation + 1;
  std::size_t bypassSize = 1;
  while (bypassSize < static_cast<std::size_t>(latency) + 1) bypassSize <<= 1;
  chans_.assign(static_cast<std::size_t>(channels), Channel{});
  for (int c = 0; c < channels; ++c) {
    Channel& ch = chans_[static_cast<std::size_t>(c)];
    ch.shifted = params.channel == kAllChannels || params.channel == c;
    if (ch.shifted) {
      ch.highIn.assign(static_cast<std::size_t>(highKeep_ + kBandBlock + decimTaps_), 0.0f);
      ch.lowOut.assign(static_cast<std::size_t>(lowKeep_ + lowBlock), 0.0f);
      ch.upNext.assign(kUpLanes, 0.0f);
    } else {
      ch.bypass.assign(bypassSize, 0.0f);
    }
  }
  lowIn_.assign(static_cast<std::size_t>(lowBlock * shifted), 0.0f);
  lowMid_.assign(static_cast<std::size_t>(lowBlock * shifted), 0.0f);
  shiftedCount_ = shifted;
  decimation_ = decimation;
  inner_ = std::move(inner);
  factor_ = factor;
  latency_ = latency;
  channels_ = channels;
  active_ = true;
  reset();
  return true;
}

void PitchShifter::resetMultirate() noexcept {
  for (Channel& ch : chans_) {
    std::fill(ch.upNext.begin(), ch.upNext.end(), 0.0f);
    std::fill(ch.highIn.begin(), ch.highIn.end(), 0.0f);
    std::fill(ch.lowOut.begin(), ch.lowOut.end(), 0.0f);
    std::fill(ch.bypass.begin(), ch.bypass.end(), 0.0f);
  }
  inner_->reset();
  phase_ = 0;
  bypassPos_ = 0;
}

KWELVOX_TARGET_CLONES
void PitchShifter::processMultirate(const float* in, float* out, std::size_t frames) noexcept {
  static_assert(kUpLanes == kLanes);
  const int nch = channels_, d = decimation_, shifted = shiftedCount_;
  std::size_t done = 0;
  while (done < frames) {
    const int n = static_cast<int>(std::min(frames - done, static_cast<std::size_t>(kBandBlock)));
    const int first = (d - phase_) & (d - 1);  // block offset of the first decimated frame
    const int m = first < n ? (n - 1 - first) / d + 1 : 0;
    // Down: all the shifted input is read before any output is written (in may alias out).
    for (int c = 0, s = 0; c < nch; ++c) {
      Channel& ch = chans_[static_cast<std::size_t>(c)];
      if (!ch.shifted) continue;
      float* high = ch.highIn.data();
      takeChannel(in + done * nch, nch, c, high + highKeep_, n);
      // The frame at block offset i is highKeep_ past the filter's oldest tap.
      for (int k = 0; k < m; ++k) lowIn_[k * shifted + s] = dot(decimator_.data(), high + first + k * d, decimTaps_);
      std::memmove(high, high + n, static_cast<std::size_t>(highKeep_) * sizeof(float));
      ++s;
    }
    inner_->process(lowIn_.data(), lowMid_.data(), static_cast<std::size_t>(m));
    // Up, and the unshifted channels delayed alike.
    for (int c = 0, s = 0; c < nch; ++c) {
      Channel& ch = chans_[static_cast<std::size_t>(c)];
      float* dst = out + done * nch + c;
      if (!ch.shifted) {
        delayUnshifted(ch, in + done * nch + c, dst, static_cast<std::size_t>(n));
        continue;
      }
      float* low = ch.lowOut.data();
      for (int k = 0; k < m; ++k) low[lowKeep_ + k] = lowMid_[k * shifted + s];
      int newest = lowKeep_ - 1;  // the newest decimated frame so far
      float* next = ch.upNext.data();  // the newest frame's outputs, one per phase
      // A decimated frame's outputs at a time: made at its first phase, then played out.
      for (int i = 0, p = phase_; i < n;) {
        if (p == 0) interpolatePhases(low + ++newest, interpolator_.data(), interpTaps_, next);
        const int run = std::min(d - p, n - i);
        if (run == kLanes) {  // a whole frame's phases (p is 0): the common case, unrolled
          for (int r = 0; r < kLanes; ++r) dst[(i + r) * nch] = next[r];
        } else {
          for (int r = 0; r < run; ++r) dst[(i + r) * nch] = next[p + r];
        }
        i += run;
        p = (p + run) & (d - 1);
      }
      std::memmove(low, low + m, static_cast<std::size_t>(lowKeep_) * sizeof(float));
      ++s;
    }
    bypassPos_ += static_cast<std::size_t>(n);
    phase_ = (phase_ + n) & (d - 1);
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace kwelvox::dsp
