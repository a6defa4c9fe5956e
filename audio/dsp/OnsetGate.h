#pragma once
// Keeps a pitch-shifted signal from sounding before the sound it was made from. A phase
// vocoder's long frames spread a kick drum's harmonic over the frame, so it is heard tens of
// milliseconds before the kick itself (after the shifter's latency is taken into account).
// The gate holds the shifted signal to at most kMargin times the level of the signal it was
// made from, both measured as RMS over the last kWindowMs, the source taken `latency` frames
// late so that the two line up: before an onset out of silence the source is silent and the
// early harmonic is cut; in a steady sound both levels match (the shifter keeps the level) and
// the gain is exactly 1.
//
// Threads: prepare() allocates. process() and reset() are real-time safe.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kwelvox::dsp {

class OnsetGate {
 public:
  static constexpr double kWindowMs = 40.0;
  static constexpr double kMargin = 4.0;  // 12 dB: slack for level and timing differences
  static constexpr int kMaxChannels = 2;

  // Not on the audio thread. `latency` in frames, >= 0.
  void prepare(double sampleRate, int channels, int latency);
  bool active() const noexcept { return channels_ > 0; }

  // `dry`: the frames the shifter was given for this block; `wet`: what it gave back, gated
  // in place. Interleaved, `frames` each.
  void process(const float* dry, float* wet, std::size_t frames) noexcept;
  void reset() noexcept;

 private:
  struct Channel {
    std::vector<float> source;  // the dry signal, latency + window frames, ring
    std::vector<float> shifted;  // the wet signal, window frames, ring
    double sourceSum = 0.0, shiftedSum = 0.0;  // squares over the window
  };

  int channels_ = 0;
  int latency_ = 0;
  int window_ = 0;
  std::size_t pos_ = 0;  // frames seen
  Channel chans_[kMaxChannels];
};

}  // namespace kwelvox::dsp
