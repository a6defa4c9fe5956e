#pragma once
// A real FFT of one size, forward and inverse, on buffers of its own: FFTW's plans, measured
// once per machine and kept between runs (FftWisdom.h). FFTW's planner is not thread-safe, so
// every plan made or destroyed in the process goes through one lock; running them needs none.

#include <cstddef>

namespace kwelvox::dsp {

class RealFft {
 public:
  RealFft() = default;
  ~RealFft();
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  // Not real-time (allocates, plans). n: a power of two. Each spectrum holds n/2 + 1 complex
  // values plus slackBins zeroed ones, for loops that work in whole chunks past the last bin.
  // false when memory or a plan cannot be had (nothing is then held).
  bool prepare(int n, int slackBins);
  void release() noexcept;

  float* frame() const noexcept { return frame_; }          // n reals: forward's input, inverse's output
  float* spectrum() const noexcept { return spectrum_; }    // forward's output, interleaved re/im
  float* synthesis() const noexcept { return synthesis_; }  // inverse's input, interleaved re/im
  // Real-time safe. The inverse is unscaled (n times the input); it overwrites synthesis().
  void forward() noexcept;
  void inverse() noexcept;

 private:
  void* forward_ = nullptr;  // fftwf_plan, kept opaque so users need not include fftw3.h
  void* inverse_ = nullptr;
  float* frame_ = nullptr;  // fftwf_malloc'd (SIMD-aligned)
  float* spectrum_ = nullptr;
  float* synthesis_ = nullptr;
};

}  // namespace kwelvox::dsp
