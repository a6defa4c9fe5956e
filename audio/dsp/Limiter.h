#pragma once
// Look-ahead peak limiter for interleaved stereo, the last stage before a device: whatever the
// mix does (two pitch-shifted FX channels on top of the main one easily sum past full scale),
// what leaves it stays below a -1 dBFS ceiling without clipping.
//
// Method: the peak is estimated at 4x oversampling (the sample plus three interpolated points
// between it and the next, a 48-tap Hann-windowed sinc per phase), because a sample-peak
// ceiling lets the waveform between samples pass it by 3 dB and more (a tone near fs/4,
// clipped or square-wave material), and the converter or a resampler in the sound server then
// clips what the samples never showed. For tones up to 23 kHz at 48 kHz the estimate reads at
// most 0.3 dB low; full-band white noise limited by 10 dB comes out near -0.5 dBTP (a 12-tap
// interpolator let it through at +1 dBTP, hence the length). So with the ceiling at -1 dBFS
// the rebuilt waveform stays below full scale too, and the samples never exceed the ceiling
// (the sample itself is one of the four points).
// The gain each frame needs is held as a running minimum over the look-ahead plus a hold,
// released exponentially, then averaged over the look-ahead: the average reaches a peak's
// gain exactly when the peak comes out, so nothing passes the ceiling and the attack is a
// ramp over the look-ahead rather than a step. One gain for both channels keeps the image.
//
//   look-ahead  1.5 ms (72 frames at 48 kHz): the attack ramp
//   hold        20 ms: bass peaks 10 ms apart would otherwise make the gain ripple with them
//   release     60 ms time constant, then the gain snaps to 1 once within 1e-5 of it
//   latency     look-ahead - 1 + 24 frames of interpolator reach: 95 frames (2 ms) at 48 kHz
//
// While the estimated peak stays below the ceiling the gain is exactly 1.0f and the output is
// the input delayed by latency(), bit for bit. A safety clamp at the ceiling follows, which the gain (aimed a hair
// below it) leaves nothing to do.
//
// Threads: the constructor and prepare() allocate. process() and reset() are real-time safe:
// no allocation, no lock, no system call.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kwelvox::dsp {

class Limiter {
 public:
  static constexpr float kCeiling = 0.891250938f;  // -1 dBFS
  static constexpr double kLookAheadMs = 1.5;
  static constexpr double kHoldMs = 20.0;
  static constexpr double kReleaseMs = 60.0;
  static constexpr int kHalfTaps = 24;  // interpolator reach on each side, in frames

  // A rate that is not positive and finite is taken as 48 kHz.
  explicit Limiter(double sampleRate);
  // Not on the audio thread.
  void prepare(double sampleRate);

  // Interleaved stereo in place, any number of frames. Input that is not audio (see
  // Sanitize.h) is taken as silence before the limiter looks at it.
  void process(float* interleavedStereo, int frames) noexcept;

  // Back to silence and unity gain, as right after prepare.
  void reset() noexcept;

  // Delay in frames from input to output, constant for a prepared limiter.
  int latency() const noexcept { return lookAhead_ - 1 + kHalfTaps; }

 private:
  static constexpr int kWindow = 2 * kHalfTaps;  // input frames the interpolator sees

  float peakOfNewestInterval() const noexcept;
  float gainFor(float needed) noexcept;
  // process() for a quiet block while the gain is exactly 1: the delay line alone.
  void delayQuiet(float* io, int frames) noexcept;

  int lookAhead_ = 0;
  int holdSpan_ = 0;      // frames over which the needed gain's minimum is held
  double release_ = 0.0;  // per-frame step towards the held gain
  float aim_ = 0.0f;      // the ceiling less a rounding margin
  // No interpolated point exceeds the largest sample in its window times this (the largest
  // sum of a phase's tap magnitudes): a block whose samples stay below aim_ / it needs no
  // interpolation at all, which is most of the time.
  float quietBound_ = 0.0f;

  // The interpolator's three phases (a quarter, half and three quarters of a frame on).
  float coefs_[3][kWindow]{};
  // The last kWindow input frames per channel, written twice so the window is contiguous.
  float history_[2][2 * kWindow]{};
  int historyPos_ = 0;
  float previousPeak_ = 0.0f;

  // Running minimum of the needed gain over holdSpan_ frames: a monotonic queue (ring).
  std::vector<float> minValue_;
  std::vector<std::int64_t> minTick_;
  int minHead_ = 0;
  int minSize_ = 0;
  std::int64_t tick_ = 0;

  double released_ = 1.0;  // the held gain after the release

  // Average of the released gain over the look-ahead.
  std::vector<float> ramp_;
  int rampPos_ = 0;
  int rampBelowOne_ = 0;  // entries below 1: none means the gain is exactly 1
  double rampSum_ = 0.0;

  std::vector<float> delay_;  // interleaved, latency() frames
  int delayPos_ = 0;
};

}  // namespace kwelvox::dsp
