#pragma once
// Streaming pitch shifter: a phase vocoder with identity phase locking (Laroche-Dolson),
// run on a resampled copy of the input.
//
// Method: the input is first read at `factor` times its speed through a band-limited
// resampler (which raises the pitch and shortens time), then a phase vocoder stretches
// time back by `factor`: analysis hop hop/factor, synthesis hop = fftSize/oversampling.
// Because the FFT sees the pitch-raised signal, one frame spans fftSize * factor input
// samples: at x3 with 2048 points a 60 Hz and a 90 Hz partial sit 3.8 bins apart instead
// of 1.3, so each keeps its own peak, its own phase and its level. The price is latency
// (see latency()), which grows with the factor. Phase locking moves every bin with the
// rotation of the peak whose region it lies in, which keeps each partial's window shape
// and needs trigonometry per peak, not per bin.
//
// Multirate: when the input is known to be low-passed (bandLimitHz), the vocoder runs on a
// copy decimated by 2, 4 or 8 with an FFT covering the same time span (so the same frequency
// resolution), and its output is interpolated back: a fraction of the work for the same
// sound in the band. The latency does not depend on the band: a full-rate shifter waits as
// long as the slowest multirate one would, so the band can change without moving the output.
//
// Threads: prepare() is not real-time safe (it allocates and plans FFTs; planning is
// serialised by a process-wide lock). process() and reset() are: no allocation, no lock,
// no system call.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/dsp/RealFft.h"
#include "audio/dsp/SincResampler.h"

namespace kwelvox::dsp {

struct PitchShiftParams {
  double pitch = 1.0;      // frequency factor
  double semitones = 0.0;  // combined: factor = pitch * 2^(semitones/12)
  int fftSize = 2048;      // power of two, kMinFftSize..kMaxFftSize
  int oversampling = 8;    // 2, 4, 8, 16 or 32 frames overlapping; hop = fftSize / oversampling
  int channel = -1;        // -1: all channels; otherwise the one channel shifted
  double bandLimitHz = 0;  // > 0: the input holds little above this (it was low-passed there)
  // Frames of the resampled signal each output grain spans: 0 (or fftSize) for symmetric
  // windows; shorter (a multiple of the hop, three hops at least) for an asymmetric pair whose
  // analysis still sees the whole frame: the latency falls to about grain * (1 + factor) / 2.
  int grain = 0;
};

class PitchShifter {
 public:
  static constexpr int kAllChannels = -1;
  static constexpr int kMaxChannels = 2;
  static constexpr int kMinFftSize = 256;
  static constexpr int kMaxFftSize = 16384;
  static constexpr double kMinFactor = 0.25;
  static constexpr double kMaxFactor = 4.0;
  static constexpr int kMaxDecimation = 8;
  static constexpr int kMaxFittedLobes = 16;  // per frame

  PitchShifter();
  ~PitchShifter();
  PitchShifter(const PitchShifter&) = delete;
  PitchShifter& operator=(const PitchShifter&) = delete;

  // Not on the audio thread. false: invalid parameters (the stage then passes audio
  // through unchanged, with no delay). channels: 1..kMaxChannels; sampleRate > 0 (the
  // method itself works in samples, so any rate gives the same factor).
  bool prepare(double sampleRate, int channels, const PitchShiftParams& params);

  // Interleaved float frames, any count; in == out allowed. Channels not selected are
  // delayed by latency() so that all channels stay aligned. Input that is not audio (see
  // Sanitize.h) is taken as silence; a channel whose state is found not finite is reset.
  void process(const float* in, float* out, std::size_t frames) noexcept;

  // Clears all signal state (back to the state right after prepare). No allocation.
  void reset() noexcept;

  // Delay in frames from input to output, constant for a prepared shifter; 0 when inactive.
  // About grain * (1 + factor) / 2 plus the multirate filters: 3207 at x2 and 4255 at x3 with
  // 2048 points and the whole frame as the grain, 1287 and 1695 with a grain of 768.
  int latency() const noexcept { return active_ ? latency_ : 0; }
  // What latency() is once prepared with `params`, without preparing: 0 for parameters that
  // prepare would refuse (at any valid rate and channel count).
  static int latencyFor(const PitchShiftParams& params) noexcept;
  bool active() const noexcept { return active_; }
  double factor() const noexcept { return factor_; }

  // The shortest grain the shifter plays well with: 3/8 of the frame (768 of 2048 points), at
  // least three hops; the whole frame (0) when that is not shorter.
  static int lowLatencyGrain(int fftSize, int oversampling) noexcept;
  // pitch * 2^(semitones/12), or 0 when that is not a usable factor.
  static double factorOf(const PitchShiftParams& p) noexcept;
  // How much a shifter prepared with these settings decimates: 1 (full rate) without a band
  // limit, or when the band is too wide for the lowest rate to hold its shifted image.
  static int decimationFor(double sampleRate, const PitchShiftParams& params) noexcept;

 private:
  struct Channel {
    bool shifted = false;
    bool resting = true;  // prevX and prevY are all zero
    std::vector<float> input;    // sanitised input, absolute index inBase_ at [0]
    std::vector<float> warped;   // resampled signal, absolute index warpedBase_ at [0]
    std::vector<float> accum;    // overlap-add accumulator: the current grain's span from accumAt_
    std::vector<float> outFifo;  // the finished hop being played out
    std::vector<float> prevX;    // previous analysis spectrum, interleaved re/im
    std::vector<float> prevY;    // previous synthesis spectrum, interleaved re/im
    // The last frame's fitted lobes, ascending: each one's frequency (bins) and glide (bins per
    // analysis hop).
    std::vector<float> lobeFreq;
    std::vector<float> lobeGlide;
    int lobes = 0;
    std::vector<float> bypass;   // delay line for an unselected channel
    std::vector<float> highIn;   // multirate: full-rate input history, then the block
    std::vector<float> lowOut;   // multirate: decimated vocoder output history, then the block
    std::vector<float> upNext;   // multirate: the full-rate outputs of the newest decimated frame
  };

  static bool valid(const PitchShiftParams& params) noexcept;
  // The grain a valid `params` asks for (fftSize when 0).
  static int grainOf(const PitchShiftParams& params) noexcept;
  // The least delay of a vocoder whose output grains span `grain` points and whose resampler is
  // `zeroCrossings` long.
  static int stageLatency(int grain, double factor, int zeroCrossings) noexcept;
  // The least delay of the vocoder run at 1/decimation of the rate, filters included.
  static int multirateLatency(int grain, double factor, int decimation) noexcept;
  // The vocoder at `sampleRate`, its resampler `zeroCrossings` long, delaying by `latency`
  // (at least its own minimum: more is waited for in the input buffer), its frames placed
  // `gridLead` frames earlier than a vocoder started at the same time would place them, working
  // on the lowest `activeBins` bins (0: all; above them it plays nothing).
  bool prepareStage(double sampleRate, int channels, const PitchShiftParams& params, int zeroCrossings, int latency,
                    int gridLead = 0, int activeBins = 0);
  bool prepareMultirate(double sampleRate, int channels, const PitchShiftParams& params, int decimation, int latency);
  void processMultirate(const float* in, float* out, std::size_t frames) noexcept;
  void resetMultirate() noexcept;
  void delayUnshifted(Channel& ch, const float* src, float* dst, std::size_t n) noexcept;
  // Zeros the channel's signal state; the stream position, shared by all channels, stays.
  void silenceChannel(Channel& ch) noexcept;
  std::int64_t frameStart(std::int64_t hop) const noexcept;
  void runHop() noexcept;
  void produceWarped(Channel& ch, std::int64_t end) noexcept;
  void transformFrame(Channel& ch, std::int64_t start, int analysisHop) noexcept;
  int findPeaks(float maxMag2) noexcept;
  // Leakage-aware locking (PitchShifterLobes.cpp): the strongest peaks' main lobes are fitted
  // and each is rotated with its own peak; only what is left takes its region's rotation.
  void prepareLobes();
  // Leaves in lobeRef_ the fitted peaks, whose next phase reference is their lobe's value.
  void lockLobes(Channel& ch, int peakCount, int analysisHop, float maxMag2) noexcept;
  // Fits the kept lobes' amplitudes to the residual (the spectrum on their bins), in place.
  // toRefine: also keep what refineLobes needs.
  void fitLobes(int kept, float* resRe, float* resIm, bool toRefine) noexcept;
  // One Gauss-Newton step on the lobes' positions; returns the largest move, in bins.
  float refineLobes(int kept, const float* resRe, const float* resIm) noexcept;
  void peakRotations(const Channel& ch, int peakCount, int analysisHop) noexcept;

  bool active_ = false;
  int channels_ = 0;
  int fftSize_ = 0;
  int bins_ = 0;
  int activeBins_ = 0;  // the lowest bins, those the vocoder works on
  int hop_ = 0;
  int grain_ = 0;  // output grain: the last grain_ points of each frame
  int oversampling_ = 0;
  int latency_ = 0;
  int gridLead_ = 0;  // 0..hop_-1
  float glideLead_ = 0.0f;  // analysis hops from where the frame measures frequency to its grain
  double factor_ = 0.0;
  SincResampler resampler_;

  RealFft fft_;  // the frame, its spectrum and the synthesis spectrum, with their plans
  std::vector<float> window_;       // analysis window
  std::vector<float> synthWindow_;  // synthesis window on the grain, with 1/N and the overlap gain folded in
  std::vector<float> mag2_;
  std::vector<int> peaks_;
  std::vector<float> peakData_;  // per-peak scratch: 9 arrays of bins floats (inputs, rotation, deviation)
  std::vector<Channel> chans_;
  std::vector<float> lobeShape_;     // a lobe's complex basis by where its partial lies between bins (see prepareLobes)
  std::vector<int> regionEnd_;       // per peak: the last bin of its region
  std::vector<float> residual_;      // the spectrum less the fitted lobes: real parts, then imaginary
  std::vector<float> lobeSpectrum_;  // the spectrum: real parts, then imaginary
  std::vector<float> lobeLast_;      // per lobe: its frequency and glide a frame ago (0, 0: it was not there)
  std::vector<float> lobes_;         // per lobe: bin position, amplitude re/im, one float unused
  std::vector<float> lobeBasis_;     // per lobe: its shape on the bins it covers, real parts then imaginary
  std::vector<float> lobeImage_;     // per lobe: its negative frequency's image on the same bins, 0 when out of reach
  std::vector<float> lobeU_, lobeV_;  // per lobe: the bases of its amplitude's real and imaginary parts
  std::vector<float> lobeSlope_;     // per lobe: W' on its bins, for the position's refinement
  std::vector<float> lobeSlopeSums_;  // per lobe: |g|^2, |W'|^2 and conj(g) . W' (re, im)
  std::vector<float> lobeNormal_;    // per lobe: the inverse of the normal equations of its amplitude's two parts
  std::vector<int> lobePeak_;        // per lobe: its peak's index
  std::vector<float> lobeClean_;     // per lobe: its value at its peak bin, re/im
  std::vector<float> lobeRotation_;  // per lobe: its rotation, re/im
  std::vector<int> lobeRef_;         // bins whose next phase reference is a fitted lobe's value
  std::vector<float> lobeRefValue_;  // and those values, re/im
  int lobeRefCount_ = 0;
  float lobePhaseCentre_ = 0.0f;     // the analysis window's centre of energy, in samples

  // Stream position, shared by all channels (they advance in lockstep).
  std::int64_t hopCount_ = 0;  // frames synthesised so far
  int hopFill_ = 0;            // input frames received in the current hop
  int accumAt_ = 0;            // where in each accumulator the next frame is added
  std::int64_t inBase_ = 0;    // absolute input index of input[0]
  std::int64_t inLen_ = 0;
  std::int64_t warpedBase_ = 0;  // absolute resampled index of warped[0]
  std::int64_t warpedNext_ = 0;  // next resampled index to compute
  std::int64_t prevFrameStart_ = 0;
  std::size_t bypassPos_ = 0;

  // Multirate (inner_ set): the vocoder runs in inner_ on every decimation_-th sample of a
  // low-passed copy; one linear-phase low-pass serves both ways (see PitchShifterMultirate.cpp).
  std::unique_ptr<PitchShifter> inner_;
  int decimation_ = 1;
  int phase_ = 0;           // full-rate frames since the last decimated one, 0..decimation_-1
  int highKeep_ = 0;        // full-rate history kept: the filter's span plus the extra wait
  int lowKeep_ = 0;         // decimated history kept: the interpolator's span
  int decimTaps_ = 0;       // filter length, padded to a multiple of 8
  int interpTaps_ = 0;      // taps per interpolator phase
  static constexpr int kUpLanes = 8;  // interpolator phases made at once (at least decimation_)
  int shiftedCount_ = 0;    // channels the vocoder runs on
  std::vector<float> decimator_;     // decimTaps_ taps, oldest sample first
  std::vector<float> interpolator_;  // interpTaps_ columns of kUpLanes phases, newest frame first
  std::vector<float> lowIn_, lowMid_;  // decimated block in and out of the vocoder, interleaved
};

}  // namespace kwelvox::dsp
