#pragma once
// RAII: flush-to-zero and denormals-are-zero for the current thread while in scope; the
// previous mode comes back on destruction. Construct one at the top of each audio callback
// (or once for the audio thread's lifetime). A recursive filter decaying into silence
// otherwise lands on denormal state and runs tens of times slower.

#include <cstdint>

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace kwelvox::dsp {

class DenormalGuard {
 public:
  DenormalGuard() noexcept {
#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__)
    saved_ = _mm_getcsr();
    _mm_setcsr(saved_ | kFtz | kDaz);
#elif defined(__aarch64__)
    std::uint64_t fpcr;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
    saved_ = fpcr;
    __asm__ __volatile__("msr fpcr, %0" : : "r"(fpcr | (1ull << 24)));  // FZ
#endif
  }
  ~DenormalGuard() {
#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__)
    _mm_setcsr(static_cast<unsigned>(saved_));
#elif defined(__aarch64__)
    __asm__ __volatile__("msr fpcr, %0" : : "r"(saved_));
#endif
  }
  DenormalGuard(const DenormalGuard&) = delete;
  DenormalGuard& operator=(const DenormalGuard&) = delete;

 private:
#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__)
  static constexpr unsigned kFtz = 0x8000;  // MXCSR bit 15
  static constexpr unsigned kDaz = 0x0040;  // MXCSR bit 6
#endif
  std::uint64_t saved_ = 0;
};

}  // namespace kwelvox::dsp
