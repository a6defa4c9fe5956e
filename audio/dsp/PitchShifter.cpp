#include "audio/dsp/PitchShifter.h"

#include "audio/dsp/Sanitize.h"
#include "audio/dsp/ShifterKernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace kwelvox::dsp {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
using kernels::kChunk;
// The full-rate resampler's kernel: 12 zero crossings put its transition in the top tenth of
// the band it keeps, with -90 dB beyond.
constexpr int kFullRateZeroCrossings = 12;
constexpr int kSlackHops = 32;  // hops of room in the vocoder's buffers (see prepareStage)

bool isPowerOfTwo(int n) { return n > 0 && (n & (n - 1)) == 0; }

}  // namespace

PitchShifter::PitchShifter() = default;

PitchShifter::~PitchShifter() = default;

double PitchShifter::factorOf(const PitchShiftParams& p) noexcept {
  if (!std::isfinite(p.pitch) || !std::isfinite(p.semitones) || std::fabs(p.semitones) > 48.0) return 0.0;
  const double f = p.pitch * std::exp2(p.semitones / 12.0);
  return (f >= kMinFactor && f <= kMaxFactor) ? f : 0.0;
}

bool PitchShifter::valid(const PitchShiftParams& params) noexcept {
  const int n = params.fftSize;
  const int os = params.oversampling;
  const bool osOk = os == 2 || os == 4 || os == 8 || os == 16 || os == 32;
  if (!(factorOf(params) != 0.0 && isPowerOfTwo(n) && n >= kMinFftSize && n <= kMaxFftSize && osOk)) return false;
  // A shorter grain: whole hops, three at least (the fewest whose squared Hann sums flat), and
  // a whole number of hops at every decimation too.
  const int g = params.grain, hop = n / os;
  return g == 0 || g == n || (g > 0 && g < n && g % hop == 0 && g >= 3 * hop && hop % kMaxDecimation == 0);
}

int PitchShifter::lowLatencyGrain(int fftSize, int oversampling) noexcept {
  if (oversampling <= 0) return 0;
  const int hop = fftSize / oversampling;
  const int grain = std::max(3 * hop, fftSize / 8 * 3);
  return grain < fftSize ? grain : 0;
}

int PitchShifter::grainOf(const PitchShiftParams& params) noexcept {
  return params.grain == 0 ? params.fftSize : params.grain;
}

int PitchShifter::stageLatency(int grain, double factor, int zeroCrossings) noexcept {
  const int r = SincResampler::halfWidthFor(factor, zeroCrossings);
  // The last frame that finishes output sample t must see input up to t - latency: the grain's
  // centre sits half a grain before the frame's end, which is half a grain of resampled
  // samples = factor times as many input samples; the resampler's reach adds the rest.
  return static_cast<int>(std::ceil(0.5 * grain + 0.5 * factor * grain - factor + r + 1.0));
}

int PitchShifter::latencyFor(const PitchShiftParams& params) noexcept {
  if (!valid(params)) return 0;
  const double factor = factorOf(params);
  const int grain = grainOf(params);
  int latency = stageLatency(grain, factor, kFullRateZeroCrossings);
  for (int d = 2; d <= kMaxDecimation && params.fftSize / d >= kMinFftSize; d *= 2)
    latency = std::max(latency, multirateLatency(grain, factor, d));
  return latency;
}

bool PitchShifter::prepare(double sampleRate, int channels, const PitchShiftParams& params) {
  inner_.reset();
  decimation_ = 1;
  active_ = false;
  channels_ = (channels >= 1 && channels <= kMaxChannels) ? channels : 0;  // pass-through needs it
  if (!(std::isfinite(sampleRate) && sampleRate > 0.0) || channels_ == 0 || !valid(params) ||
      params.channel < kAllChannels || params.channel >= channels)
    return false;
  const int latency = latencyFor(params);
  const int d = decimationFor(sampleRate, params);
  if (d > 1) return prepareMultirate(sampleRate, channels, params, d, latency);
  return prepareStage(sampleRate, channels, params, kFullRateZeroCrossings, latency);
}

bool PitchShifter::prepareStage(double sampleRate, int channels, const PitchShiftParams& params, int zeroCrossings,
                                int latency, int gridLead, int activeBins) {
  const double factor = factorOf(params);
  const int n = params.fftSize;
  const int os = params.oversampling;
  if (!resampler_.prepare(factor, zeroCrossings)) return false;

  fftSize_ = n;
  bins_ = n / 2 + 1;
  activeBins_ = activeBins > 0 ? std::min(activeBins, bins_) : bins_;
  hop_ = n / os;
  grain_ = grainOf(params);
  oversampling_ = os;
  factor_ = factor;
  channels_ = channels;
  const int r = resampler_.halfWidth();
  latency_ = latency;
  gridLead_ = gridLead;
  (void)sampleRate;  // the method works in samples

  // kChunk bins of slack: the region loop reads and writes whole chunks.
  if (!fft_.prepare(n, kChunk)) return false;

  // The analysis and synthesis windows' product, on the grain, is a squared periodic Hann
  // (flat when summed over three hops or more), or a Hann at 2x overlap.
  const int g = grain_;
  const auto hann = [](double i, double length) { return 0.5 - 0.5 * std::cos(kTwoPi * i / length); };
  window_.resize(static_cast<std::size_t>(n));
  synthWindow_.resize(static_cast<std::size_t>(g));
  std::vector<double> product(static_cast<std::size_t>(g));
  for (int i = 0; i < g; ++i) product[static_cast<std::size_t>(i)] = os == 2 ? hann(i, g) : std::pow(hann(i, g), 2.0);
  if (g == n) {  // symmetric: Hann for both (their square roots at 2x overlap)
    for (int i = 0; i < n; ++i) window_[static_cast<std::size_t>(i)] = static_cast<float>(std::sqrt(product[i]));
  } else {
    // Asymmetric: the analysis window rises as a Hann over all but the last half grain and
    // falls as the grain's Hann over that half, so the frame keeps its frequency resolution
    // while what is played comes from its newest samples only. The synthesis window is the
    // product over it: the grain's Hann where the analysis falls.
    const int rise = n - g / 2;
    for (int i = 0; i < n; ++i)
      window_[static_cast<std::size_t>(i)] =
          static_cast<float>(i < rise ? hann(i, 2.0 * rise) : hann(i - (n - g), g));
  }
  double overlap = 0.0;  // sum over the overlapping grains of the windows' product
  for (int i = 0; i < g; i += hop_) overlap += product[static_cast<std::size_t>(i)];
  for (int i = 0; i < g; ++i) {
    const double a = window_[static_cast<std::size_t>(n - g + i)];
    synthWindow_[static_cast<std::size_t>(i)] =
        static_cast<float>(a > 0.0 ? product[static_cast<std::size_t>(i)] / a / (overlap * n) : 0.0);
  }

  mag2_.assign(static_cast<std::size_t>(bins_ + kChunk), 0.0f);
  peaks_.assign(static_cast<std::size_t>(bins_ + 4), 0);  // + 4: findPeaks stores four at a time
  peakData_.assign(9 * static_cast<std::size_t>(bins_), 0.0f);
  // A frame measures a partial's phase, and so its frequency, at its window's centre of energy;
  // the grain plays from half a grain before the frame's end, D samples later. Within the grain
  // the partial keeps its own (true) course over D, so the phase advance between grains must
  // make up the rest: a glide is carried D (1 - 1/factor) samples on. 0 for symmetric windows.
  double weight = 0.0, moment = 0.0;
  for (int i = 0; i < n; ++i) {
    const double w2 = static_cast<double>(window_[static_cast<std::size_t>(i)]) * window_[static_cast<std::size_t>(i)];
    weight += w2;
    moment += i * w2;
  }
  glideLead_ = static_cast<float>((n - 0.5 * g - moment / weight) * (1.0 - 1.0 / factor) / (hop_ / factor));
  prepareLobes();

  const auto maxAnalysisHop = static_cast<std::size_t>(std::ceil(hop_ / factor)) + 2;
  std::size_t bypassSize = 1;
  while (bypassSize < static_cast<std::size_t>(latency_) + 1) bypassSize <<= 1;
  chans_.assign(static_cast<std::size_t>(channels), Channel{});
  for (int c = 0; c < channels; ++c) {
    Channel& ch = chans_[static_cast<std::size_t>(c)];
    ch.shifted = params.channel == kAllChannels || params.channel == c;
    // Waiting longer than the minimum keeps that much more input.
    const int wait = latency + gridLead - stageLatency(g, factor, zeroCrossings);
    // Each buffer holds a few hops more than it needs, so that what is done with is dropped
    // once every few hops rather than moved on every hop.
    ch.input.assign(static_cast<std::size_t>(2 * r + (1 + kSlackHops) * hop_ + 64 + wait + resampler_.readWidth()),
                    0.0f);
    ch.warped.assign(static_cast<std::size_t>(n) + kSlackHops * maxAnalysisHop + maxAnalysisHop + 4, 0.0f);
    ch.accum.assign(static_cast<std::size_t>(g + kSlackHops * hop_), 0.0f);
    ch.outFifo.assign(static_cast<std::size_t>(hop_), 0.0f);
    ch.prevX.assign(static_cast<std::size_t>(2 * bins_), 0.0f);
    ch.prevY.assign(static_cast<std::size_t>(2 * (bins_ + kChunk)), 0.0f);
    ch.lobeFreq.assign(kMaxFittedLobes, 0.0f);
    ch.lobeGlide.assign(kMaxFittedLobes, 0.0f);
    if (!ch.shifted) ch.bypass.assign(bypassSize, 0.0f);
  }
  active_ = true;
  reset();
  return true;
}

std::int64_t PitchShifter::frameStart(std::int64_t hop) const noexcept {
  // Resampled index of the frame whose grain is centred on output hop*hop_ + grain/2, which is
  // input time hop*hop_ + grain/2 - latency; the grain's centre is half a grain before the
  // frame's end. (A grid that leads by gridLead_ frames waits that much longer for its frames,
  // and plays their hops as much sooner, see reset().)
  const double q = (static_cast<double>(hop) * hop_ + 0.5 * grain_ - latency_ - gridLead_) / factor_ -
                   (fftSize_ - 0.5 * grain_);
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
  ch.lobes = 0;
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
  std::int64_t m = warpedNext_;
  const int step = static_cast<int>(factor_);
  if (step == factor_) {  // x2, x3: whole positions, one row of taps
    for (; m < end && m * step + r < 0; ++m) ch.warped[static_cast<std::size_t>(m - warpedBase_)] = 0.0f;
    if (m < end)
      resampler_.interpolateWhole(ch.input.data() + (m * step - r - inBase_), step,
                                  ch.warped.data() + (m - warpedBase_), static_cast<int>(end - m));
    return;
  }
  for (; m < end; ++m) {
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
    if (!kernels::allFinite(ch.outFifo.data(), hop_)) silenceChannel(ch);
  }
  warpedNext_ = std::max(warpedNext_, end);
  accumAt_ += hop_;

  // Drop what no later frame or resampled sample will read, once the room runs out: the next
  // frame adds into grain_ floats from accumAt_, reads the resampled signal up to its end,
  // and the next hop's input lands after inLen_ (the resampler reads a little past it).
  const auto size = [this](auto Channel::*buffer) {
    return static_cast<std::int64_t>((chans_.front().*buffer).size());
  };
  const bool accumFull = accumAt_ + grain_ > size(&Channel::accum);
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
      const std::size_t overlap = static_cast<std::size_t>(grain_ - hop_);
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
  // Peaks above -140 dB of the frame's strongest bin.
  const float floorMag2 = std::max(maxMag2 * 1e-14f, 1e-30f);
  return kernels::findPeaks(mag2_.data(), activeBins_, floorMag2, peaks_.data());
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
  const float* __restrict x = fft_.spectrum();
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
  kernels::rotationsAtPeaks({peaks, xr, xi, pr, pi, yr, yi, peakCount, binPhase, fftSize_ - 1, analysisHop, hop_, stretch}, rr,
                   ri, ri + stride);
}

void PitchShifter::transformFrame(Channel& ch, std::int64_t start, int analysisHop) noexcept {
  const int n = fftSize_;
  const int bins = bins_;          // the spectrum's, and the per-peak arrays' stride
  const int active = activeBins_;  // those worked on
  const float* __restrict y = ch.warped.data() + (start - warpedBase_);
  // A silent frame transforms to nothing and leaves nothing to remember: skip the work.
  if (kernels::allZero(y, n)) {
    if (!ch.resting) {
      std::fill(ch.prevX.begin(), ch.prevX.end(), 0.0f);
      std::fill(ch.prevY.begin(), ch.prevY.end(), 0.0f);
      ch.lobes = 0;
      ch.resting = true;
    }
    return;
  }
  ch.resting = false;
  const float* __restrict wa = window_.data();
  float* __restrict frame = fft_.frame();
  for (int i = 0; i < n; ++i) frame[i] = wa[i] * y[i];
  fft_.forward();

  float* __restrict x = fft_.spectrum();
  float* __restrict mag2 = mag2_.data();
  for (int k = 0; k < active; ++k) mag2[k] = x[2 * k] * x[2 * k] + x[2 * k + 1] * x[2 * k + 1];
  // Max in four lanes: a scalar float max reduction does not vectorise without fast-math.
  using V4 = float __attribute__((vector_size(16)));
  V4 m4{0.0f, 0.0f, 0.0f, 0.0f};
  int k4 = 0;
  for (; k4 + 4 <= active; k4 += 4) {
    V4 v;
    std::memcpy(&v, mag2 + k4, sizeof v);
    m4 = v > m4 ? v : m4;
  }
  float maxMag2 = std::max(std::max(m4[0], m4[1]), std::max(m4[2], m4[3]));
  for (; k4 < active; ++k4) maxMag2 = std::max(maxMag2, mag2[k4]);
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
  float* __restrict synth = fft_.synthesis();
  float* __restrict prevY = ch.prevY.data();
  if (peakCount == 0) {
    std::copy_n(x, 2 * active, synth);
    std::copy_n(x, 2 * active, prevY);
  }
  int regionStart = 0;
  int* __restrict regionEnds = regionEnd_.data();
  for (int i = 0; i < peakCount; ++i) {
    const int regionEnd = i + 1 < peakCount ? kernels::lowestBetween(mag2, peaks[i] + 1, peaks[i + 1]) : active - 1;
    for (int base = regionStart; base <= regionEnd; base += kChunk)
      kernels::rotateChunk(x + 2 * base, rr[i], ri[i], synth + 2 * base, prevY + 2 * base);
    regionEnds[i] = regionEnd;
    regionStart = regionEnd + 1;
  }
  lobeRefCount_ = 0;
  if (peakCount > 0) lockLobes(ch, peakCount, analysisHop, maxMag2);
  else ch.lobes = 0;
  // Above the bins worked on, nothing is played (the regions' last chunks wrote a little there).
  std::fill(synth + 2 * active, synth + 2 * bins, 0.0f);
  std::fill(prevY + 2 * active, prevY + 2 * bins, 0.0f);
  // The next frame's phase reference: the next forward transform overwrites x; at a fitted
  // peak, its lobe's own value.
  std::copy_n(x, 2 * bins, ch.prevX.data());
  for (int j = 0; j < lobeRefCount_; ++j) {
    const std::size_t p = 2 * static_cast<std::size_t>(lobeRef_[static_cast<std::size_t>(j)]);
    ch.prevX[p] = lobeRefValue_[2 * static_cast<std::size_t>(j)];
    ch.prevX[p + 1] = lobeRefValue_[2 * static_cast<std::size_t>(j) + 1];
  }
  fft_.inverse();

  float* __restrict acc = ch.accum.data() + accumAt_;
  const float* __restrict ws = synthWindow_.data();
  const float* __restrict grain = frame + (n - grain_);
  for (int i = 0; i < grain_; ++i) acc[i] += ws[i] * grain[i];
}

}  // namespace kwelvox::dsp
