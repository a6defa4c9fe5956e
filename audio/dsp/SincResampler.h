#pragma once
// Band-limited evaluation of a sampled signal at arbitrary positions (Kaiser-windowed sinc).
// The pitch shifter reads its input at positions m * ratio: ratio > 1 decimates (the cut-off
// drops to below the new Nyquist, so nothing folds back), ratio <= 1 interpolates, ratio 1
// is the identity (a single tap).
//
// The kernel is stored as a polyphase table: kTableSteps + 1 rows of taps, one per fractional
// position step, each normalised to unity gain at DC. A read blends two adjacent rows
// linearly, so the per-tap work is two contiguous dot products that vectorise.
//
// Threads: prepare() allocates (not on the audio thread); interpolate() is real-time safe
// and const, so several channels may share one instance.

#include <cstddef>
#include <vector>

namespace kwelvox::dsp {

class SincResampler {
 public:
  static constexpr int kZeroCrossings = 16;  // per side, at the output rate

  // ratio: input samples advanced per output sample, > 0. zeroCrossings: the kernel's length
  // each side, at the output rate; more makes the cut-off steeper. false on an invalid ratio.
  bool prepare(double ratio, int zeroCrossings = kZeroCrossings);

  // Taps reach halfWidth() input samples either side of the read position, so reading at
  // position p needs input from floor(p) - halfWidth() to floor(p) + halfWidth().
  int halfWidth() const noexcept { return halfWidth_; }
  // What halfWidth() is once prepared for `ratio` (a valid one).
  static int halfWidthFor(double ratio, int zeroCrossings = kZeroCrossings) noexcept;

  // base points at the input sample floor(p) - halfWidth(); frac = p - floor(p) in [0, 1).
  // Reads readWidth() floats from base: up to 7 past the last tap (weighted 0, so any finite
  // value will do), which spares a scalar tail.
  float interpolate(const float* base, double frac) const noexcept;
  // The same read on two channels at once, the kernel's two phases blended once for both
  // (so the bits may differ from interpolate()'s in the last place).
  void interpolate2(const float* left, const float* right, double frac, float& outLeft,
                    float& outRight) const noexcept;
  // count reads at whole positions `step` apart, as interpolate(base + j * step, 0.0) gives
  // them into out[j]: an integer ratio's reads, without a call and a floor for each.
  void interpolateWhole(const float* base, int step, float* out, int count) const noexcept;
  int readWidth() const noexcept { return static_cast<int>(stride_); }

 private:
  static constexpr int kTableSteps = 128;        // table rows per input sample
  static constexpr double kKaiserBeta = 8.6;     // about -90 dB side lobes
  static constexpr double kPassFraction = 0.94;  // cut-off as a fraction of the output Nyquist
  static double cutoffFor(double ratio) noexcept;

  int halfWidth_ = 0;
  int taps_ = 1;
  std::size_t stride_ = 1;   // floats per row
  std::vector<float> rows_;  // row c: the taps for frac = c / kTableSteps, c = 0..kTableSteps
};

}  // namespace kwelvox::dsp
