#include "audio/dsp/PitchShifter.h"

#include <fftw3.h>

#include "audio/dsp/FastMath.h"
#include "audio/dsp/FftWisdom.h"
#include "audio/dsp/Sanitize.h"
#include "audio/dsp/TargetClones.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <numbers>

namespace kwelvox::dsp {

namespace {

// FFTW's planner is not thread-safe; every plan made or destroyed in the process goes
// through this lock (execution is thread-safe and needs none).
std::mutex& plannerMutex() {
  static std::mutex m;
  return m;
}

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr int kChunk = 8;  // bins per step of the region loops (see lowestBetween)
// The full-rate resampler's kernel: 12 zero crossings put its transition in the top tenth of
// the band it keeps, with -90 dB beyond.
constexpr int kFullRateZeroCrossings = 12;
constexpr int kSlackHops = 8;  // hops of room in the vocoder's buffers (see prepareStage)

bool isPowerOfTwo(int n) { return n > 0 && (n & (n - 1)) == 0; }

struct PeakInputs {
  const int* peaks;
  const float *xr, *xi;  // analysis spectrum at the peaks
  const float *pr, *pi;  // previous analysis spectrum
  const float *yr, *yi;  // previous synthesis spectrum
  int count;
  float binPhase;  // 2 pi / fftSize
  int mask;        // fftSize - 1
  int analysisHop, synthesisHop;
  float stretch;  // synthesisHop / analysisHop
};

// Out of line with its own restrict pointers so that GCC vectorises the loop. On x86 an AVX2
// clone (twice the lanes) is picked at load time where the CPU has it; it targets AVX2 without
// FMA, so nothing is contracted and both give the same bits.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
KWELVOX_TARGET_CLONES
#endif
void rotationsAtPeaks(const PeakInputs& in, float* __restrict rr, float* __restrict ri,
                      float* __restrict deviation) noexcept {
  constexpr float kPi = std::numbers::pi_v<float>;
  const int* __restrict peaks = in.peaks;
  const float* __restrict xr = in.xr;
  const float* __restrict xi = in.xi;
  const float* __restrict pr = in.pr;
  const float* __restrict pi = in.pi;
  const float* __restrict yr = in.yr;
  const float* __restrict yi = in.yi;
  const float binPhase = in.binPhase, stretch = in.stretch;
  const int mask = in.mask, ha = in.analysisHop, hs = in.synthesisHop, peakCount = in.count;
  for (int i = 0; i < peakCount; ++i) {
    const int p = peaks[i];
    const float mx = xr[i] * xr[i] + xi[i] * xi[i];  // > 0: a peak is above the floor
    const float mp = pr[i] * pr[i] + pi[i] * pi[i];
    const float my = yr[i] * yr[i] + yi[i] * yi[i];
    const bool live = std::min(mp, my) > 1e-30f;  // else a new partial keeps its phase
    // Phase advance over the analysis hop, less what bin p's centre frequency explains
    // (reduced mod 2pi exactly in integers), is the deviation from the bin centre.
    const float dphi = fastmath::atan2(xi[i] * pr[i] - xr[i] * pi[i], xr[i] * pr[i] + xi[i] * pi[i]);
    float dev = dphi - binPhase * static_cast<float>((p * ha) & mask);
    dev -= dev > kPi ? 2.0f * kPi : 0.0f;
    dev += dev <= -kPi ? 2.0f * kPi : 0.0f;
    dev += dev <= -kPi ? 2.0f * kPi : 0.0f;
    deviation[i] = dev;
    const float advance = binPhase * static_cast<float>((p * hs) & mask) + dev * stretch;
    float s, c;
    fastmath::sincos(advance, s, c);
    // rotation = unit(prevY) * e^(i advance) * conj(unit(X)); the identity when not live.
    const float invX = 1.0f / std::sqrt(mx);
    const float invY = live ? 1.0f / std::sqrt(my) : 0.0f;
    const float ur = yr[i] * invY, ui = yi[i] * invY;
    const float usr = ur * c - ui * s, usi = ur * s + ui * c;
    const float uxr = xr[i] * invX, uxi = xi[i] * invX;
    rr[i] = live ? usr * uxr + usi * uxi : 1.0f;
    ri[i] = live ? usi * uxr - usr * uxi : 0.0f;
  }
}

// The first bin of [first, end) with the lowest value; end - first >= 1, and mag2 readable
// (finite, >= 0) up to end + kChunk. Gaps between peaks are a few bins wide with varying
// widths: a loop whose trip count varies per peak would mispredict its exit every time, so
// whole chunks of kChunk bins are compared at once.
inline int lowestBetween(const float* mag2, int first, int end) noexcept {
#if defined(__SSE2__)
  static_assert(kChunk == 8);
  const __m128 inf = _mm_set1_ps(std::numeric_limits<float>::infinity());
  const __m128i lanes0 = _mm_setr_epi32(0, 1, 2, 3), lanes1 = _mm_setr_epi32(4, 5, 6, 7);
  int best = first;
  float lowest = std::numeric_limits<float>::infinity();
  for (int base = first; base < end; base += kChunk) {
    const __m128i left = _mm_set1_epi32(end - base);  // lanes at or past end are masked
    const __m128 in0 = _mm_castsi128_ps(_mm_cmpgt_epi32(left, lanes0));
    const __m128 in1 = _mm_castsi128_ps(_mm_cmpgt_epi32(left, lanes1));
    const __m128 v0 = _mm_or_ps(_mm_and_ps(in0, _mm_loadu_ps(mag2 + base)), _mm_andnot_ps(in0, inf));
    const __m128 v1 = _mm_or_ps(_mm_and_ps(in1, _mm_loadu_ps(mag2 + base + 4)), _mm_andnot_ps(in1, inf));
    __m128 m = _mm_min_ps(v0, v1);
    m = _mm_min_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(1, 0, 3, 2)));
    m = _mm_min_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(2, 3, 0, 1)));
    const int hits = _mm_movemask_ps(_mm_cmpeq_ps(v0, m)) | (_mm_movemask_ps(_mm_cmpeq_ps(v1, m)) << 4);
    const float chunkLowest = _mm_cvtss_f32(m);
    if (chunkLowest < lowest) {  // strict: an equal value in a later chunk is not first
      lowest = chunkLowest;
      best = base + __builtin_ctz(static_cast<unsigned>(hits));
    }
  }
  return best;
#else
  int best = first;
  for (int k = first + 1; k < end; ++k) best = mag2[k] < mag2[best] ? k : best;
  return best;
#endif
}

// y = x * (r0 + i r1) for kChunk interleaved complex bins, stored to both outputs.
inline void rotateChunk(const float* x, float r0, float r1, float* out, float* keep) noexcept {
#if defined(__SSE2__)
  const __m128 re = _mm_set1_ps(r0);
  const __m128 im = _mm_setr_ps(-r1, r1, -r1, r1);
  for (int j = 0; j < 2 * kChunk; j += 4) {
    const __m128 v = _mm_loadu_ps(x + j);
    const __m128 swapped = _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1));  // im, re pairs
    const __m128 y = _mm_add_ps(_mm_mul_ps(v, re), _mm_mul_ps(swapped, im));
    _mm_storeu_ps(out + j, y);
    _mm_storeu_ps(keep + j, y);
  }
#else
  for (int j = 0; j < 2 * kChunk; j += 2) {
    const float yr = x[j] * r0 - x[j + 1] * r1, yi = x[j + 1] * r0 + x[j] * r1;
    out[j] = keep[j] = yr;
    out[j + 1] = keep[j + 1] = yi;
  }
#endif
}

// True when all n values are finite: x - x is 0 for a finite x and NaN otherwise, summed in
// four lanes (a scalar float reduction does not vectorise without fast-math).
inline bool allFinite(const float* p, int n) noexcept {
  using V4 = float __attribute__((vector_size(16)));
  V4 acc{0.0f, 0.0f, 0.0f, 0.0f};
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    V4 v;
    std::memcpy(&v, p + i, sizeof v);
    acc += v - v;
  }
  float rest = 0.0f;
  for (; i < n; ++i) rest += p[i] - p[i];
  return acc[0] + acc[1] + acc[2] + acc[3] + rest == 0.0f;
}

// True when all n values are zero (either sign): sixteen at a time, leaving at the first
// block that is not (at once, for sound).
inline bool allZero(const float* p, int n) noexcept {
  using V4 = float __attribute__((vector_size(16)));
  using M4 = int __attribute__((vector_size(16)));
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    V4 a, b, c, d;
    std::memcpy(&a, p + i, sizeof a);
    std::memcpy(&b, p + i + 4, sizeof b);
    std::memcpy(&c, p + i + 8, sizeof c);
    std::memcpy(&d, p + i + 12, sizeof d);
    const M4 any = (a != 0.0f) | (b != 0.0f) | (c != 0.0f) | (d != 0.0f);
    if (any[0] | any[1] | any[2] | any[3]) return false;
  }
  for (; i < n; ++i)
    if (p[i] != 0.0f) return false;
  return true;
}

}  // namespace

PitchShifter::PitchShifter() = default;

PitchShifter::~PitchShifter() { releasePlans(); }

void PitchShifter::releasePlans() noexcept {
  std::lock_guard lock(plannerMutex());
  if (forward_) fftwf_destroy_plan(static_cast<fftwf_plan>(forward_));
  if (inverse_) fftwf_destroy_plan(static_cast<fftwf_plan>(inverse_));
  fftwf_free(frame_);
  fftwf_free(spectrum_);
  fftwf_free(synthesis_);
  forward_ = inverse_ = nullptr;
  frame_ = spectrum_ = synthesis_ = nullptr;
}

double PitchShifter::factorOf(const PitchShiftParams& p) noexcept {
  if (!std::isfinite(p.pitch) || !std::isfinite(p.semitones) || std::fabs(p.semitones) > 48.0) return 0.0;
  const double f = p.pitch * std::exp2(p.semitones / 12.0);
  return (f >= kMinFactor && f <= kMaxFactor) ? f : 0.0;
}

bool PitchShifter::Valid(const PitchShiftParams& params) noexcept {
  const int n = params.fftSize;
  const int os = params.oversampling;
  const bool osOk = os == 2 || os == 4 || os == 8 || os == 16 || os == 32;
  return factorOf(params) != 0.0 && isPowerOfTwo(n) && n >= kMinFftSize && n <= kMaxFftSize && osOk;
}

int PitchShifter::StageLatency(int fftSize, double factor, int zeroCrossings) noexcept {
  const int r = SincResampler::HalfWidthFor(factor, zeroCrossings);
  // The last frame that finishes output sample t must see input up to t - latency; the
  // frame spans fftSize resampled samples = fftSize * factor input samples, and its
  // output half-frame plus the resampler's reach add the rest.
  return static_cast<int>(std::ceil(0.5 * fftSize + 0.5 * factor * fftSize - factor + r + 1.0));
}

int PitchShifter::LatencyFor(const PitchShiftParams& params) noexcept {
  if (!Valid(params)) return 0;
  const double factor = factorOf(params);
  int latency = StageLatency(params.fftSize, factor, kFullRateZeroCrossings);
  for (int d = 2; d <= kMaxDecimation && params.fftSize / d >= kMinFftSize; d *= 2)
    latency = std::max(latency, MultirateLatency(params.fftSize, factor, d));
  return latency;
}

bool PitchShifter::prepare(double sampleRate, int channels, const PitchShiftParams& params) {
  inner_.reset();
  decimation_ = 1;
  active_ = false;
  channels_ = (channels >= 1 && channels <= kMaxChannels) ? channels : 0;  // pass-through needs it
  if (!(std::isfinite(sampleRate) && sampleRate > 0.0) || channels_ == 0 || !Valid(params) ||
      params.channel < kAllChannels || params.channel >= channels)
    return false;
  const int latency = LatencyFor(params);
  const int d = DecimationFor(sampleRate, params);
  if (d > 1) return prepareMultirate(sampleRate, channels, params, d, latency);
  return prepareStage(sampleRate, channels, params, kFullRateZeroCrossings, latency);
}

bool PitchShifter::prepareStage(double sampleRate, int channels, const PitchShiftParams& params, int zeroCrossings,
                                int latency, int gridLead) {
  const double factor = factorOf(params);
  const int n = params.fftSize;
  const int os = params.oversampling;
  if (!resampler_.prepare(factor, zeroCrossings)) return false;

  releasePlans();
  fftSize_ = n;
  bins_ = n / 2 + 1;
  hop_ = n / os;
  oversampling_ = os;
  factor_ = factor;
  channels_ = channels;
  const int r = resampler_.halfWidth();
  latency_ = latency;
  gridLead_ = gridLead;
  (void)sampleRate;  // the method works in samples

  {
    std::lock_guard lock(plannerMutex());
    frame_ = fftwf_alloc_real(static_cast<std::size_t>(n));
    // kChunk bins of slack: the region loop reads and writes whole chunks.
    spectrum_ = reinterpret_cast<float*>(fftwf_alloc_complex(static_cast<std::size_t>(bins_ + kChunk)));
    synthesis_ = reinterpret_cast<float*>(fftwf_alloc_complex(static_cast<std::size_t>(bins_ + kChunk)));
    if (frame_ && spectrum_ && synthesis_) {
      std::fill_n(spectrum_, 2 * (bins_ + kChunk), 0.0f);
      LoadFftWisdomOnce();
      auto* spectrum = reinterpret_cast<fftwf_complex*>(spectrum_);
      auto* synthesis = reinterpret_cast<fftwf_complex*>(synthesis_);
      forward_ = fftwf_plan_dft_r2c_1d(n, frame_, spectrum, FFTW_MEASURE | FFTW_WISDOM_ONLY);
      inverse_ = fftwf_plan_dft_c2r_1d(n, synthesis, frame_, FFTW_MEASURE | FFTW_WISDOM_ONLY);
      if (!forward_ || !inverse_) {  // not measured on this machine yet: measure and keep it
        if (!forward_) forward_ = fftwf_plan_dft_r2c_1d(n, frame_, spectrum, FFTW_MEASURE);
        if (!inverse_) inverse_ = fftwf_plan_dft_c2r_1d(n, synthesis, frame_, FFTW_MEASURE);
        if (forward_ && inverse_) SaveFftWisdom();
      }
    }
  }
  if (!frame_ || !spectrum_ || !synthesis_ || !forward_ || !inverse_) {
    releasePlans();
    return false;
  }

  // Periodic Hann for analysis and synthesis; at 2x overlap their product would not sum to a
  // constant, so both are the square root of Hann there.
  window_.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const double w = 0.5 - 0.5 * std::cos(kTwoPi * i / n);
    window_[static_cast<std::size_t>(i)] = static_cast<float>(os == 2 ? std::sqrt(w) : w);
  }
  double overlap = 0.0;  // sum over the overlapping frames of analysis * synthesis window
  for (int i = 0; i < n; i += hop_)
    overlap += static_cast<double>(window_[static_cast<std::size_t>(i)]) * window_[static_cast<std::size_t>(i)];
  synthWindow_.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    synthWindow_[static_cast<std::size_t>(i)] =
        static_cast<float>(window_[static_cast<std::size_t>(i)] / (overlap * n));

  mag2_.assign(static_cast<std::size_t>(bins_ + kChunk), 0.0f);
  peaks_.assign(static_cast<std::size_t>(bins_ + 4), 0);  // + 4: findPeaks stores four at a time
  peakData_.assign(9 * static_cast<std::size_t>(bins_), 0.0f);
  prepareLobes();

  const auto maxAnalysisHop = static_cast<std::size_t>(std::ceil(hop_ / factor)) + 2;
  std::size_t bypassSize = 1;
  while (bypassSize < static_cast<std::size_t>(latency_) + 1) bypassSize <<= 1;
  chans_.assign(static_cast<std::size_t>(channels), Channel{});
  for (int c = 0; c < channels; ++c) {
    Channel& ch = chans_[static_cast<std::size_t>(c)];
    ch.shifted = params.channel == kAllChannels || params.channel == c;
    // Waiting longer than the minimum keeps that much more input.
    const int wait = latency + gridLead - StageLatency(n, factor, zeroCrossings);
    // Each buffer holds a few hops more than it needs, so that what is done with is dropped
    // once every few hops rather than moved on every hop.
    ch.input.assign(static_cast<std::size_t>(2 * r + (1 + kSlackHops) * hop_ + 64 + wait + resampler_.readWidth()),
                    0.0f);
    ch.warped.assign(static_cast<std::size_t>(n) + kSlackHops * maxAnalysisHop + maxAnalysisHop + 4, 0.0f);
    ch.accum.assign(static_cast<std::size_t>(n + kSlackHops * hop_), 0.0f);
    ch.outFifo.assign(static_cast<std::size_t>(hop_), 0.0f);
    ch.prevX.assign(static_cast<std::size_t>(2 * bins_), 0.0f);
    ch.prevY.assign(static_cast<std::size_t>(2 * (bins_ + kChunk)), 0.0f);
    if (!ch.shifted) ch.bypass.assign(bypassSize, 0.0f);
  }
  active_ = true;
  reset();
  return true;
}

std::int64_t PitchShifter::frameStart(std::int64_t hop) const noexcept {
  // Resampled index whose frame is centred on output hop*hop_ + N/2 - latency (input time).
  // (A grid that leads by gridLead_ frames waits that much longer for its frames, and plays
  // their hops as much sooner, see reset().)
  const double q =
      (static_cast<double>(hop) * hop_ + 0.5 * fftSize_ - latency_ - gridLead_) / factor_ - 0.5 * fftSize_;
  return static_cast<std::int64_t>(std::floor(q));
}

void PitchShifter::silenceChannel(Channel& ch) noexcept {
  ch.resting = true;
  std::fill(ch.input.begin(), ch.input.end(), 0.0f);
  std::fill(ch.warped.begin(), ch.warped.end(), 0.0f);
  std::fill(ch.accum.begin(), ch.accum.end(), 0.0f);
  std::fill(ch.outFifo.begin(), ch.outFifo.end(), 0.0f);
  std::fill(ch.prevX.begin(), ch.prevX.end(), 0.0f);
  std::fill(ch.prevY.begin(), ch.prevY.end(), 0.0f);
  std::fill(ch.bypass.begin(), ch.bypass.end(), 0.0f);
}

void PitchShifter::reset() noexcept {
  if (!active_) return;
  if (inner_) {
    resetMultirate();
    return;
  }
  const int r = resampler_.halfWidth();
  for (Channel& ch : chans_) silenceChannel(ch);
  hopCount_ = 0;
  hopFill_ = gridLead_;
  accumAt_ = 0;
  // Silence before time 0: enough zeros for the resampler's reach.
  inBase_ = -(2 * r + 2);
  inLen_ = 2 * r + 2;
  warpedBase_ = frameStart(1);
  warpedNext_ = warpedBase_;
  prevFrameStart_ = warpedBase_ - static_cast<std::int64_t>(std::lround(hop_ / factor_));
  bypassPos_ = 0;
}

void PitchShifter::process(const float* in, float* out, std::size_t frames) noexcept {
  if (!active_) {
    if (in != out && channels_ > 0)
      std::memmove(out, in, frames * static_cast<std::size_t>(std::max(channels_, 1)) * sizeof(float));
    return;
  }
  if (inner_) {
    processMultirate(in, out, frames);
    return;
  }
  const int nch = channels_;
  std::size_t done = 0;
  while (done < frames) {
    const std::size_t n = std::min(frames - done, static_cast<std::size_t>(hop_ - hopFill_));
    for (int c = 0; c < nch; ++c) {
      Channel& ch = chans_[static_cast<std::size_t>(c)];
      const float* src = in + done * nch + c;
      float* dst = out + done * nch + c;
      if (ch.shifted) {
        float* inTail = ch.input.data() + inLen_;
        const float* fifo = ch.outFifo.data() + hopFill_;
        for (std::size_t i = 0; i < n; ++i) {
          inTail[i] = sanitizeSample(src[i * nch]);  // read before write: in may alias out
          dst[i * nch] = fifo[i];
        }
      } else {
        delayUnshifted(ch, src, dst, n);
      }
    }
    bypassPos_ += n;
    inLen_ += static_cast<std::int64_t>(n);
    hopFill_ += static_cast<int>(n);
    done += n;
    if (hopFill_ == hop_) {
      runHop();
      hopFill_ = 0;
    }
  }
}

void PitchShifter::delayUnshifted(Channel& ch, const float* src, float* dst, std::size_t n) noexcept {
  const std::size_t nch = static_cast<std::size_t>(channels_);
  const std::size_t mask = ch.bypass.size() - 1;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t w = (bypassPos_ + i) & mask;
    const float v = sanitizeSample(src[i * nch]);  // read before write: in may alias out
    dst[i * nch] = ch.bypass[(w - static_cast<std::size_t>(latency_)) & mask];
    ch.bypass[w] = v;
  }
}

void PitchShifter::produceWarped(Channel& ch, std::int64_t end) noexcept {
  const int r = resampler_.halfWidth();
  for (std::int64_t m = warpedNext_; m < end; ++m) {
    const double pos = static_cast<double>(m) * factor_;
    const double fl = std::floor(pos);
    const auto i0 = static_cast<std::int64_t>(fl);
    float v = 0.0f;
    if (i0 + r >= 0) v = resampler_.interpolate(ch.input.data() + (i0 - r - inBase_), pos - fl);
    ch.warped[static_cast<std::size_t>(m - warpedBase_)] = v;
  }
}

void PitchShifter::runHop() noexcept {
  ++hopCount_;
  const std::int64_t start = frameStart(hopCount_);
  const std::int64_t end = start + fftSize_;
  const int analysisHop = static_cast<int>(start - prevFrameStart_);
  prevFrameStart_ = start;

  for (Channel& ch : chans_) {
    if (!ch.shifted) continue;
    produceWarped(ch, end);
    transformFrame(ch, start, analysisHop);
    // Hand the finished hop to the player; the next frame adds in one hop further on.
    std::copy_n(ch.accum.begin() + accumAt_, hop_, ch.outFifo.begin());
    // Every accumulated sample passes through here once. One that is not finite means the
    // channel's state went bad (which sanitised input cannot do; this is the backstop): it
    // would ring on through the overlap and the phase memory, so the channel goes back to
    // rest and plays silence until new input reaches its output.
    if (!allFinite(ch.outFifo.data(), hop_)) silenceChannel(ch);
  }
  warpedNext_ = std::max(warpedNext_, end);
  accumAt_ += hop_;

  // Drop what no later frame or resampled sample will read, once the room runs out: the next
  // frame adds into fftSize_ floats from accumAt_, reads the resampled signal up to its end,
  // and the next hop's input lands after inLen_ (the resampler reads a little past it).
  const auto size = [this](auto Channel::*buffer) {
    return static_cast<std::int64_t>((chans_.front().*buffer).size());
  };
  const bool accumFull = accumAt_ + fftSize_ > size(&Channel::accum);
  const std::int64_t nextStart = frameStart(hopCount_ + 1);
  const std::int64_t warpedDrop = nextStart - warpedBase_;
  const std::int64_t warpedLen = warpedNext_ - warpedBase_;
  const bool warpedFull = nextStart + fftSize_ - warpedBase_ > size(&Channel::warped);
  const std::int64_t inKeep =
      static_cast<std::int64_t>(std::floor(static_cast<double>(warpedNext_) * factor_)) - resampler_.halfWidth();
  const std::int64_t inDrop = std::clamp<std::int64_t>(inKeep - inBase_, 0, inLen_);
  const bool inFull = inLen_ + hop_ + resampler_.readWidth() + 64 > size(&Channel::input);
  for (Channel& ch : chans_) {
    if (!ch.shifted) continue;
    if (accumFull) {  // what overlaps the next frames to the front, zeros after it
      const std::size_t overlap = static_cast<std::size_t>(fftSize_ - hop_);
      std::copy_n(ch.accum.begin() + accumAt_, overlap, ch.accum.begin());
      std::fill(ch.accum.begin() + static_cast<std::ptrdiff_t>(overlap), ch.accum.end(), 0.0f);
    }
    if (warpedFull && warpedDrop > 0 && warpedDrop < warpedLen)
      std::copy(ch.warped.begin() + warpedDrop, ch.warped.begin() + warpedLen, ch.warped.begin());
    if (inFull && inDrop > 0) std::copy(ch.input.begin() + inDrop, ch.input.begin() + inLen_, ch.input.begin());
  }
  if (accumFull) accumAt_ = 0;
  if (warpedFull) warpedBase_ = nextStart;
  warpedNext_ = std::max(warpedNext_, warpedBase_);
  if (inFull) {
    inBase_ += inDrop;
    inLen_ -= inDrop;
  }
}

int PitchShifter::findPeaks(float maxMag2) noexcept {
  // Peaks: above both neighbours on each side (Laroche-Dolson: fewer noise peaks than a
  // plain local maximum) and above -140 dB of the frame's strongest bin. On noise, whether
  // a bin is a peak is a coin toss that a branch would mispredict, so the list is built
  // branch-free: four bins compared at once, their peaks appended through a table.
  const int bins = bins_;
  const float floorMag2 = std::max(maxMag2 * 1e-14f, 1e-30f);
  const float* __restrict mag2 = mag2_.data();
  int* __restrict peaks = peaks_.data();
  int count = 0;
  int k = 2;
#if defined(__SSE2__)
  // Row m: the lanes set in the 4-bit mask m, in order (unused entries are overwritten).
  static constexpr auto kCompress = [] {
    std::array<std::array<std::int32_t, 4>, 16> t{};
    for (int m = 0; m < 16; ++m)
      for (int lane = 0, n = 0; lane < 4; ++lane)
        if (m & (1 << lane)) t[m][n++] = lane;
    return t;
  }();
  static constexpr std::array<std::uint8_t, 16> kBits = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
  const __m128 floor4 = _mm_set1_ps(floorMag2);
  for (; k + 4 <= bins - 2; k += 4) {  // reads mag2 up to k + 5 < bins
    const __m128 m = _mm_loadu_ps(mag2 + k);
    __m128 peak = _mm_and_ps(_mm_cmpgt_ps(m, floor4), _mm_cmpgt_ps(m, _mm_loadu_ps(mag2 + k - 1)));
    peak = _mm_and_ps(peak, _mm_cmpgt_ps(m, _mm_loadu_ps(mag2 + k - 2)));
    peak = _mm_and_ps(peak, _mm_cmpge_ps(m, _mm_loadu_ps(mag2 + k + 1)));
    peak = _mm_and_ps(peak, _mm_cmpge_ps(m, _mm_loadu_ps(mag2 + k + 2)));
    const int bits = _mm_movemask_ps(peak);
    const __m128i lanes =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(kCompress[static_cast<std::size_t>(bits)].data()));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(peaks + count), _mm_add_epi32(lanes, _mm_set1_epi32(k)));
    count += kBits[static_cast<std::size_t>(bits)];
  }
#endif
  for (; k < bins - 2; ++k) {
    const float m = mag2[k];
    peaks[count] = k;
    count += (m > floorMag2) & (m > mag2[k - 1]) & (m > mag2[k - 2]) & (m >= mag2[k + 1]) & (m >= mag2[k + 2]);
  }
  return count;
}

void PitchShifter::peakRotations(const Channel& ch, int peakCount, int analysisHop) noexcept {
  // For each peak, the rotation taking its analysis phase to its synthesis phase, in float
  // over arrays (gather, then one branch-free loop that vectorises).
  const std::size_t stride = static_cast<std::size_t>(bins_);
  float* __restrict xr = peakData_.data();
  float* __restrict xi = xr + stride;
  float* __restrict pr = xi + stride;
  float* __restrict pi = pr + stride;
  float* __restrict yr = pi + stride;
  float* __restrict yi = yr + stride;
  float* __restrict rr = yi + stride;
  float* __restrict ri = rr + stride;
  const int* __restrict peaks = peaks_.data();
  const float* __restrict x = spectrum_;
  const float* __restrict px = ch.prevX.data();
  const float* __restrict py = ch.prevY.data();
  for (int i = 0; i < peakCount; ++i) {
    const int p = 2 * peaks[i];
    xr[i] = x[p];
    xi[i] = x[p + 1];
    pr[i] = px[p];
    pi[i] = px[p + 1];
    yr[i] = py[p];
    yi[i] = py[p + 1];
  }

  const float binPhase = static_cast<float>(kTwoPi / fftSize_);
  const float stretch = static_cast<float>(static_cast<double>(hop_) / analysisHop);
  rotationsAtPeaks({peaks, xr, xi, pr, pi, yr, yi, peakCount, binPhase, fftSize_ - 1, analysisHop, hop_, stretch}, rr,
                   ri, ri + stride);
}

void PitchShifter::transformFrame(Channel& ch, std::int64_t start, int analysisHop) noexcept {
  const int n = fftSize_;
  const int bins = bins_;
  const float* __restrict y = ch.warped.data() + (start - warpedBase_);
  // A silent frame transforms to nothing and leaves nothing to remember: skip the work.
  if (allZero(y, n)) {
    if (!ch.resting) {
      std::fill(ch.prevX.begin(), ch.prevX.end(), 0.0f);
      std::fill(ch.prevY.begin(), ch.prevY.end(), 0.0f);
      ch.resting = true;
    }
    return;
  }
  ch.resting = false;
  const float* __restrict wa = window_.data();
  float* __restrict frame = frame_;
  for (int i = 0; i < n; ++i) frame[i] = wa[i] * y[i];
  fftwf_execute_dft_r2c(static_cast<fftwf_plan>(forward_), frame_, reinterpret_cast<fftwf_complex*>(spectrum_));

  float* __restrict x = spectrum_;
  float* __restrict mag2 = mag2_.data();
  for (int k = 0; k < bins; ++k) mag2[k] = x[2 * k] * x[2 * k] + x[2 * k + 1] * x[2 * k + 1];
  // Max in four lanes: a scalar float max reduction does not vectorise without fast-math.
  using V4 = float __attribute__((vector_size(16)));
  V4 m4{0.0f, 0.0f, 0.0f, 0.0f};
  int k4 = 0;
  for (; k4 + 4 <= bins; k4 += 4) {
    V4 v;
    std::memcpy(&v, mag2 + k4, sizeof v);
    m4 = v > m4 ? v : m4;
  }
  float maxMag2 = std::max(std::max(m4[0], m4[1]), std::max(m4[2], m4[3]));
  for (; k4 < bins; ++k4) maxMag2 = std::max(maxMag2, mag2[k4]);
  if (!std::isfinite(maxMag2 + x[0])) {
    // Cannot happen with sanitised input (a NaN would reach bin 0 too); if it ever does,
    // the frame is dropped and the channel starts again from rest.
    silenceChannel(ch);
    return;
  }

  const int peakCount = findPeaks(maxMag2);
  peakRotations(ch, peakCount, analysisHop);

  // Identity phase locking: every bin of a peak's region gets the peak's rotation. A region
  // ends at the lowest bin between its peak and the next. Each region is rotated in whole
  // chunks of kChunk bins (see lowestBetween), writing past its end: the next region
  // overwrites that, and the arrays have kChunk bins of slack.
  const int* __restrict peaks = peaks_.data();
  const float* __restrict rr = peakData_.data() + 6 * static_cast<std::size_t>(bins);
  const float* __restrict ri = rr + bins;
  float* __restrict synth = synthesis_;
  float* __restrict prevY = ch.prevY.data();
  if (peakCount == 0) {
    std::copy_n(x, 2 * bins, synth);
    std::copy_n(x, 2 * bins, prevY);
  }
  int regionStart = 0;
  int* __restrict regionEnds = regionEnd_.data();
  for (int i = 0; i < peakCount; ++i) {
    const int regionEnd = i + 1 < peakCount ? lowestBetween(mag2, peaks[i] + 1, peaks[i + 1]) : bins - 1;
    for (int base = regionStart; base <= regionEnd; base += kChunk)
      rotateChunk(x + 2 * base, rr[i], ri[i], synth + 2 * base, prevY + 2 * base);
    regionEnds[i] = regionEnd;
    regionStart = regionEnd + 1;
  }
  lobeRefCount_ = 0;
  if (peakCount > 0) lockLobes(ch, peakCount, analysisHop, maxMag2);
  // The next frame's phase reference: the next forward transform overwrites x; at a fitted
  // peak, its lobe's own value.
  std::copy_n(x, 2 * bins, ch.prevX.data());
  for (int j = 0; j < lobeRefCount_; ++j) {
    const std::size_t p = 2 * static_cast<std::size_t>(lobeRef_[static_cast<std::size_t>(j)]);
    ch.prevX[p] = lobeClean_[2 * static_cast<std::size_t>(j)];
    ch.prevX[p + 1] = lobeClean_[2 * static_cast<std::size_t>(j) + 1];
  }
  fftwf_execute_dft_c2r(static_cast<fftwf_plan>(inverse_), reinterpret_cast<fftwf_complex*>(synthesis_), frame_);

  float* __restrict acc = ch.accum.data() + accumAt_;
  const float* __restrict ws = synthWindow_.data();
  for (int i = 0; i < n; ++i) acc[i] += ws[i] * frame[i];
}

}  // namespace kwelvox::dsp
