#pragma once
// Keeps a pitch-shifted signal from sounding before the sound it was made from. A phase
// vocoder's long frames spread a kick drum's harmonic over the frame, so it is heard tens of
// milliseconds before the kick itself (after the shifter's latency is taken into account).
// The gate holds the shifted signal to at most kMargin times the level of the signal it was
// made from, both measured as RMS over the last kWindowMs, the source taken `latency` frames
// late so that the two line up: before an onset out of silence the source is silent and the
// early harmonic is cut; in a steady sound both levels match (the shifter keeps the level) and
// the gain is exactly 1, the signal untouched.
//
// The levels are kept per kBlock frames (0.67 ms at 48 kHz) and the gain moves linearly from
// one block's end to the next, so the gate costs little more than the sums of squares.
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
  static constexpr int kBlock = 32;

  // Not on the audio thread. `latency` in frames, >= 0.
  void prepare(double sampleRate, int channels, int latency);
  bool active() const noexcept { return channels_ > 0; }

  // `dry`: the frames the shifter was given for this block; `wet`: what it gave back, gated
  // in place. Interleaved, `frames` each.
  void process(const float* dry, float* wet, std::size_t frames) noexcept;
  void reset() noexcept;

 private:
  struct Channel {
    std::vector<double> sourceBlocks;            // squares summed per finished block, ring of blocks_
    std::vector<double> shiftedBlocks;           // the same for the shifted signal
    double sourceSum = 0.0, shiftedSum = 0.0;    // over the finished blocks in the window
    double sourcePart = 0.0, shiftedPart = 0.0;  // the block under way
    float gain = 1.0f;                           // at the last frame gated
  };
  void gateSegment(const float* dry, float* wet, std::size_t frames) noexcept;

  int channels_ = 0;
  int latency_ = 0;
  std::size_t blocks_ = 0;     // blocks in the window
  std::size_t ringSize_ = 0;   // in frames
  std::vector<float> source_;  // the dry signal, interleaved, ring of latency + kBlock frames
  std::size_t write_ = 0;      // the frame where the next dry one goes
  std::size_t blockFill_ = 0;  // frames of the block under way
  std::size_t blockAt_ = 0;    // the oldest finished block's slot, which the next one replaces
  Channel chans_[kMaxChannels];
};

}  // namespace kwelvox::dsp
