/*
 * Keeps two FFTW plans and three buffers as one unit: prepare() leaves all five pointers set or
 * all null, and release() returns them to null. forward() and inverse() just run the stored plans,
 * so they need a prepare() that returned true. Both directions share frame_, so a caller must
 * finish with the time samples before inverse() replaces them.
 */
#include "audio/dsp/RealFft.h"

#include <fftw3.h>

#include <algorithm>
#include <mutex>

#include "audio/dsp/FftWisdom.h"

namespace kwelvox::dsp {

namespace {

// A function-local static is built on first use, thread-safely, so even a RealFft constructed
// during static initialisation finds the lock ready.
std::mutex& plannerMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

RealFft::~RealFft() { release(); }

// Nulling the pointers makes a repeated call harmless, as when the destructor follows a failed
// prepare().
void RealFft::release() noexcept {
  std::lock_guard lock(plannerMutex());
  if (forward_) fftwf_destroy_plan(static_cast<fftwf_plan>(forward_));
  if (inverse_) fftwf_destroy_plan(static_cast<fftwf_plan>(inverse_));
  fftwf_free(frame_);
  fftwf_free(spectrum_);
  fftwf_free(synthesis_);
  forward_ = inverse_ = nullptr;
  frame_ = spectrum_ = synthesis_ = nullptr;
}

bool RealFft::prepare(int n, int slackBins) {
  // Runs before the size check, so a rejected n still drops the previous plans.
  release();
  // n & (n - 1) clears the lowest set bit: 8 & 7 is 0, but 12 & 11 is 8, so 12 is refused.
  if (n < 2 || (n & (n - 1)) != 0 || slackBins < 0) return false;
  const auto complexCount = static_cast<std::size_t>(n / 2 + 1 + slackBins);
  {
    // The lock must end with this block: release() below takes the same non-recursive mutex and
    // would deadlock.
    std::lock_guard lock(plannerMutex());
    frame_ = fftwf_alloc_real(static_cast<std::size_t>(n));
    spectrum_ = reinterpret_cast<float*>(fftwf_alloc_complex(complexCount));
    synthesis_ = reinterpret_cast<float*>(fftwf_alloc_complex(complexCount));
    if (frame_ && spectrum_ && synthesis_) {
      loadFftWisdomOnce();
      auto* spectrum = reinterpret_cast<fftwf_complex*>(spectrum_);
      auto* synthesis = reinterpret_cast<fftwf_complex*>(synthesis_);
      // Planning with FFTW_MEASURE overwrites the buffers: they are cleared after.
      forward_ = fftwf_plan_dft_r2c_1d(n, frame_, spectrum, FFTW_MEASURE | FFTW_WISDOM_ONLY);
      inverse_ = fftwf_plan_dft_c2r_1d(n, synthesis, frame_, FFTW_MEASURE | FFTW_WISDOM_ONLY);
      if (!forward_ || !inverse_) {  // not measured on this machine yet: measure and keep it
        // Only the direction that had no wisdom is measured; a plan already found is kept.
        if (!forward_) forward_ = fftwf_plan_dft_r2c_1d(n, frame_, spectrum, FFTW_MEASURE);
        if (!inverse_) inverse_ = fftwf_plan_dft_c2r_1d(n, synthesis, frame_, FFTW_MEASURE);
        if (forward_ && inverse_) saveFftWisdom();
      }
    }
  }
  if (!frame_ || !spectrum_ || !synthesis_ || !forward_ || !inverse_) {
    release();
    return false;
  }
  std::fill_n(frame_, n, 0.0f);
  // Two floats per complex value: n = 1024 with 7 slack bins gives 520 values, 1040 floats.
  std::fill_n(spectrum_, 2 * complexCount, 0.0f);
  std::fill_n(synthesis_, 2 * complexCount, 0.0f);
  return true;
}

void RealFft::forward() noexcept {
  fftwf_execute_dft_r2c(static_cast<fftwf_plan>(forward_), frame_, reinterpret_cast<fftwf_complex*>(spectrum_));
}

void RealFft::inverse() noexcept {
  fftwf_execute_dft_c2r(static_cast<fftwf_plan>(inverse_), reinterpret_cast<fftwf_complex*>(synthesis_), frame_);
}

}  // namespace kwelvox::dsp
