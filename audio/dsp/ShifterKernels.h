#pragma once
// The phase vocoder's innermost loops. Those written with SSE2 intrinsics have a portable twin
// in kernels::portable that gives the same result; on x86 the vector form is used, and the
// tests compare the two, so the portable form, which an x86 build would otherwise never
// compile, stays right for the CPUs that need it. All are real-time safe: no allocation, no
// lock, no system call.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kwelvox::dsp::kernels {

constexpr int kChunk = 8;  // bins per step of the region loops (see lowestBetween)

struct PeakInputs {
  const int* peaks;
  const float *xr, *xi;  // analysis spectrum at the peaks
  const float *pr, *pi;  // previous analysis spectrum
  const float *yr, *yi;  // previous synthesis spectrum
  int count;
  float binPhase;  // 2 pi / fftSize
  int mask;        // fftSize - 1
  int analysisHop, synthesisHop;
  float stretch;  // synthesisHop / analysisHop
};

// Per peak: the rotation taking its analysis phase to its synthesis phase (rr, ri) and its phase
// advance over the analysis hop less its bin centre's (deviation). Vectorised by the compiler.
void rotationsAtPeaks(const PeakInputs& in, float* __restrict rr, float* __restrict ri,
                      float* __restrict deviation) noexcept;

// True when all n values are finite: x - x is 0 for a finite x and NaN otherwise, summed in
// four lanes (a scalar float reduction does not vectorise without fast-math).
inline bool allFinite(const float* p, int n) noexcept {
  using V4 = float __attribute__((vector_size(16)));
  V4 acc{0.0f, 0.0f, 0.0f, 0.0f};
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    V4 v;
    std::memcpy(&v, p + i, sizeof v);
    acc += v - v;
  }
  float rest = 0.0f;
  for (; i < n; ++i) rest += p[i] - p[i];
  return acc[0] + acc[1] + acc[2] + acc[3] + rest == 0.0f;
}

// True when all n values are zero (either sign): sixteen at a time, leaving at the first
// block that is not (at once, for sound).
inline bool allZero(const float* p, int n) noexcept {
  using V4 = float __attribute__((vector_size(16)));
  using M4 = int __attribute__((vector_size(16)));
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    V4 a, b, c, d;
    std::memcpy(&a, p + i, sizeof a);
    std::memcpy(&b, p + i + 4, sizeof b);
    std::memcpy(&c, p + i + 8, sizeof c);
    std::memcpy(&d, p + i + 12, sizeof d);
    const M4 any = (a != 0.0f) | (b != 0.0f) | (c != 0.0f) | (d != 0.0f);
    if (any[0] | any[1] | any[2] | any[3]) return false;
  }
  for (; i < n; ++i)
    if (p[i] != 0.0f) return false;
  return true;
}

// The same kernels in plain C++, documented with their vector forms below.
namespace portable {

inline int lowestBetween(const float* mag2, int first, int end) noexcept {
  int best = first;
  for (int k = first + 1; k < end; ++k) best = mag2[k] < mag2[best] ? k : best;
  return best;
}

inline void rotateChunk(const float* x, float r0, float r1, float* out, float* keep) noexcept {
  for (int j = 0; j < 2 * kChunk; j += 2) {
    const float yr = x[j] * r0 - x[j + 1] * r1, yi = x[j + 1] * r0 + x[j] * r1;
    out[j] = keep[j] = yr;
    out[j + 1] = keep[j + 1] = yi;
  }
}

inline int findPeaks(const float* __restrict mag2, int bins, float floorMag2, int* __restrict peaks) noexcept {
  int count = 0;
  int k = 2;
  for (; k < bins - 2; ++k) {
    const float m = mag2[k];
    peaks[count] = k;
    count += (m > floorMag2) & (m > mag2[k - 1]) & (m > mag2[k - 2]) & (m >= mag2[k + 1]) & (m >= mag2[k + 2]);
  }
  return count;
}

}  // namespace portable

#if defined(__SSE2__)

// The first bin of [first, end) with the lowest value; end - first >= 1, and mag2 readable
// (finite, >= 0) up to end + kChunk. Gaps between peaks are a few bins wide with varying
// widths: a loop whose trip count varies per peak would mispredict its exit every time, so
// whole chunks of kChunk bins are compared at once.
inline int lowestBetween(const float* mag2, int first, int end) noexcept {
  static_assert(kChunk == 8);
  const __m128 inf = _mm_set1_ps(std::numeric_limits<float>::infinity());
  const __m128i lanes0 = _mm_setr_epi32(0, 1, 2, 3), lanes1 = _mm_setr_epi32(4, 5, 6, 7);
  int best = first;
  float lowest = std::numeric_limits<float>::infinity();
  for (int base = first; base < end; base += kChunk) {
    const __m128i left = _mm_set1_epi32(end - base);  // lanes at or past end are masked
    const __m128 in0 = _mm_castsi128_ps(_mm_cmpgt_epi32(left, lanes0));
    const __m128 in1 = _mm_castsi128_ps(_mm_cmpgt_epi32(left, lanes1));
    const __m128 v0 = _mm_or_ps(_mm_and_ps(in0, _mm_loadu_ps(mag2 + base)), _mm_andnot_ps(in0, inf));
    const __m128 v1 = _mm_or_ps(_mm_and_ps(in1, _mm_loadu_ps(mag2 + base + 4)), _mm_andnot_ps(in1, inf));
    __m128 m = _mm_min_ps(v0, v1);
    m = _mm_min_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(1, 0, 3, 2)));
    m = _mm_min_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(2, 3, 0, 1)));
    const int hits = _mm_movemask_ps(_mm_cmpeq_ps(v0, m)) | (_mm_movemask_ps(_mm_cmpeq_ps(v1, m)) << 4);
    const float chunkLowest = _mm_cvtss_f32(m);
    if (chunkLowest < lowest) {  // strict: an equal value in a later chunk is not first
      lowest = chunkLowest;
      best = base + __builtin_ctz(static_cast<unsigned>(hits));
    }
  }
  return best;
}

// y = x * (r0 + i r1) for kChunk interleaved complex bins, stored to both outputs.
inline void rotateChunk(const float* x, float r0, float r1, float* out, float* keep) noexcept {
  const __m128 re = _mm_set1_ps(r0);
  const __m128 im = _mm_setr_ps(-r1, r1, -r1, r1);
  for (int j = 0; j < 2 * kChunk; j += 4) {
    const __m128 v = _mm_loadu_ps(x + j);
    const __m128 swapped = _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1));  // im, re pairs
    const __m128 y = _mm_add_ps(_mm_mul_ps(v, re), _mm_mul_ps(swapped, im));
    _mm_storeu_ps(out + j, y);
    _mm_storeu_ps(keep + j, y);
  }
}

// The peaks among bins 2..bins-3 into peaks[] (room for bins + 4 entries), in order; returns
// how many. A peak is above both neighbours on each side (Laroche-Dolson: fewer noise peaks
// than a plain local maximum) and above floorMag2. On noise, whether a bin is a peak is a coin
// toss that a branch would mispredict, so the list is built branch-free: four bins compared at
// once, their peaks appended through a table.
inline int findPeaks(const float* __restrict mag2, int bins, float floorMag2, int* __restrict peaks) noexcept {
  int count = 0;
  int k = 2;
  // Row m: the lanes set in the 4-bit mask m, in order (unused entries are overwritten).
  static constexpr auto kCompress = [] {
    std::array<std::array<std::int32_t, 4>, 16> t{};
    for (int m = 0; m < 16; ++m)
      for (int lane = 0, n = 0; lane < 4; ++lane)
        if (m & (1 << lane)) t[m][n++] = lane;
    return t;
  }();
  static constexpr std::array<std::uint8_t, 16> kBits = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
  const __m128 floor4 = _mm_set1_ps(floorMag2);
  for (; k + 4 <= bins - 2; k += 4) {  // reads mag2 up to k + 5 < bins
    const __m128 m = _mm_loadu_ps(mag2 + k);
    __m128 peak = _mm_and_ps(_mm_cmpgt_ps(m, floor4), _mm_cmpgt_ps(m, _mm_loadu_ps(mag2 + k - 1)));
    peak = _mm_and_ps(peak, _mm_cmpgt_ps(m, _mm_loadu_ps(mag2 + k - 2)));
    peak = _mm_and_ps(peak, _mm_cmpge_ps(m, _mm_loadu_ps(mag2 + k + 1)));
    peak = _mm_and_ps(peak, _mm_cmpge_ps(m, _mm_loadu_ps(mag2 + k + 2)));
    const int bits = _mm_movemask_ps(peak);
    const __m128i lanes =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(kCompress[static_cast<std::size_t>(bits)].data()));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(peaks + count), _mm_add_epi32(lanes, _mm_set1_epi32(k)));
    count += kBits[static_cast<std::size_t>(bits)];
  }
  for (; k < bins - 2; ++k) {
    const float m = mag2[k];
    peaks[count] = k;
    count += (m > floorMag2) & (m > mag2[k - 1]) & (m > mag2[k - 2]) & (m >= mag2[k + 1]) & (m >= mag2[k + 2]);
  }
  return count;
}

#else

using portable::findPeaks;
using portable::lowestBetween;
using portable::rotateChunk;

#endif

}  // namespace kwelvox::dsp::kernels
