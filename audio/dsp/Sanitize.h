#pragma once
// Input guard shared by the engine's queues and the stages: a sample that cannot be audio
// (NaN, an infinity, or a finite value beyond +-kSampleLimit) becomes silence, so hostile
// input can neither poison recursive state nor overflow float arithmetic downstream, and is
// never turned into a loud signal. Full scale is 1.0; the limit is 160 dB above it, so real
// audio never reaches it.

#include <cmath>
#include <cstddef>
#include <cstring>

namespace kwelvox::dsp {

inline constexpr float kSampleLimit = 1.0e8f;

inline float sanitizeSample(float v) noexcept {
  return std::fabs(v) <= kSampleLimit ? v : 0.0f;  // NaN compares false: 0
}

using SampleV4 = float __attribute__((vector_size(16)));

// v's lanes within +-limit as they are, the others (NaN too) 0, with a compare mask.
inline SampleV4 keepWithin(SampleV4 v, float limit) noexcept {
  using M4 = int __attribute__((vector_size(16)));
  const SampleV4 bound = {limit, limit, limit, limit};
  const M4 keep = (v <= bound) & (v >= -bound);  // all bits clear for NaN
  return reinterpret_cast<SampleV4>(reinterpret_cast<M4>(v) & keep);
}

// dst[i] = src[i] where it is within +-limit, else 0; src and dst do not overlap. Four samples
// at a time, so it vectorises at -O2 too: about four times a memcpy's cost.
inline void copyWithin(float* __restrict dst, const float* __restrict src, std::size_t count, float limit) noexcept {
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    SampleV4 v;
    std::memcpy(&v, src + i, sizeof v);
    v = keepWithin(v, limit);
    std::memcpy(dst + i, &v, sizeof v);
  }
  for (; i < count; ++i) dst[i] = std::fabs(src[i]) <= limit ? src[i] : 0.0f;
}

// dst[i] = sanitizeSample(src[i]); src and dst do not overlap.
inline void copySanitized(float* __restrict dst, const float* __restrict src, std::size_t count) noexcept {
  copyWithin(dst, src, count, kSampleLimit);
}

}  // namespace kwelvox::dsp
