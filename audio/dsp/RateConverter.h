#pragma once
// Converts a stereo stream from its source rate to an output rate, pulling source frames as it
// needs them, at a ratio that may be trimmed a little while it runs: two sound cards never run
// at quite the same rate, and a queue between them is kept steady by playing the source a few
// ppm faster or slower rather than by skipping or repeating frames.
//
// Band-limited (SincResampler, its kernel cut below the lower Nyquist at the largest trim).
// The first output frame is the first source frame: the history before it is silence, and
// the look-ahead the kernel needs is taken from the source, not added as delay.
//
// Threads: Prepare allocates (control thread); everything else is real-time safe.

#include <vector>

#include "audio/dsp/SincResampler.h"

namespace kwelvox::dsp {

class RateConverter {
 public:
  // Hands the converter source frames, interleaved stereo.
  class Source {
   public:
    virtual ~Source() = default;
    // Fills `frames` (1..kMaxPull) frames of `out`.
    virtual void pull(float* out, int frames) noexcept = 0;
  };
  static constexpr int kMaxPull = 1024;  // source frames per Pull
  static constexpr int kPiece = 256;     // output frames interpolated per step

  // maxTrim: how far the ratio may be trimmed either way (0.0025 is 0.25 %). False when the
  // rates or the trim are unusable.
  bool prepare(double sourceRate, double outputRate, double maxTrim);
  bool prepared() const noexcept { return nominal_ > 0.0; }
  // Back to the start: silent history, no trim.
  void reset() noexcept;

  // ratio = nominal * (1 + trim), trim clamped to the prepared range.
  void setTrim(double trim) noexcept;
  double trim() const noexcept { return trim_; }
  double ratio() const noexcept { return ratio_; }  // source frames per output frame

  // Writes `frames` output frames to `out`, interleaved stereo.
  void process(float* out, int frames, Source& source) noexcept { run(out, frames, source); }
  // Reads the source as Process would for `frames`, computing nothing: a muted stream.
  void skip(int frames, Source& source) noexcept { run(nullptr, frames, source); }
  // Source frames taken in but not played out yet, read position to newest frame.
  double buffered() const noexcept { return have_ - pos_; }

 private:
  void run(float* out, int frames, Source& source) noexcept;
  void fill(int upTo, Source& source) noexcept;  // pulls until the history holds `upTo` frames

  static constexpr int kDriftCrossings = SincResampler::kZeroCrossings;
  static constexpr int kRateCrossings = 64;

  SincResampler kernel_;
  double nominal_ = 0.0;
  double maxTrim_ = 0.0;
  double trim_ = 0.0;
  double ratio_ = 1.0;
  int halfWidth_ = 0;
  int width_ = 1;
  std::vector<float> left_, right_;  // history, one channel each
  std::vector<float> pulled_;        // one Pull, interleaved
  int have_ = 0;                     // frames in the history
  double pos_ = 0.0;                 // read position in the history
};

}  // namespace kwelvox::dsp
