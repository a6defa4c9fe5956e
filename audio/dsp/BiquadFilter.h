#pragma once
// The running state of one biquad over interleaved float frames (1 or 2 channels).
// Design lives in BiquadDesign.h; this only runs samples.
//
// Threads: prepare/setCoefficients/setDesign before the audio thread starts using the
// filter (or from it: they never allocate). process() is real-time safe.
// Latency: 0 samples.

#include <cstddef>
#include <optional>

#include "audio/dsp/BiquadDesign.h"

namespace kwelvox::dsp {

class BiquadFilter {
 public:
  static constexpr int kAllChannels = -1;
  static constexpr int kMaxChannels = 2;

  // channels: 1..kMaxChannels. Returns false (and passes audio through) otherwise.
  bool prepare(int channels) noexcept;

  // channel: kAllChannels or one channel index; an index the stream does not have filters
  // nothing. Empty coefficients make the stage a pass-through. State is kept, so a new
  // design takes over without a click from cleared memory.
  void setCoefficients(const std::optional<BiquadCoefficients>& c, int channel = kAllChannels) noexcept;

  // Designs and applies; false when the design is invalid (the stage then passes through).
  bool setDesign(const BiquadParams& p, int channel = kAllChannels) noexcept;

  // in and out may be the same buffer. frames counts interleaved frames. Input that is not
  // audio (see Sanitize.h) is taken as silence; a channel whose state is no longer finite at
  // the end of a block starts the next one from rest.
  void process(const float* in, float* out, std::size_t frames) noexcept;

  void reset() noexcept;
  int latency() const noexcept { return 0; }
  bool active() const noexcept { return active_; }

 private:
  // Transposed direct form II in double: at a 40 Hz cut-off and 48 kHz the poles sit
  // within 1e-2 of the unit circle, where float state adds audible noise and drift; double
  // costs little here (see bench/). Denormals: run under DenormalGuard on the audio thread.
  struct State {
    double s1 = 0.0, s2 = 0.0;
  };

  // The same recursion four samples a step: the state four samples on is A^4 s plus the
  // inputs' share, so the chain each sample waits on is a quarter as long. Derived from c_.
  struct Block4 {
    double d;             // y[k] gets d * x[k]
    double h[3];          // y[k] gets h[j-1] * x[k-j], j = 1..3 (the impulse response)
    double g[3][2];       // y[k] gets g[k-1] . s, k = 1..3 (y[0] gets s1)
    double a4[2][2];      // s' = a4 s + sum_j p[j] x[j]
    double p[4][2];
  };
  static Block4 blockOf(const BiquadCoefficients& c) noexcept;
  using V2 = double __attribute__((vector_size(16)));
  static std::size_t runBlocks(const Block4& m, const float* in, float* out, std::size_t frames, V2& s1,
                               V2& s2) noexcept;

  BiquadCoefficients c_{};
  Block4 block_{};
  State state_[kMaxChannels]{};
  int channels_ = 0;
  int channel_ = kAllChannels;
  bool active_ = false;
};

}  // namespace kwelvox::dsp
