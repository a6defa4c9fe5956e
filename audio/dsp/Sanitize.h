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

// dst[i] = sanitizeSample(src[i]); src and dst do not overlap. Four samples at a time with a
// compare mask, so it vectorises at -O2 too: about four times a memcpy's cost.
inline void copySanitized(float* __restrict dst, const float* __restrict src, std::size_t count) noexcept {
  using V4 = float __attribute__((vector_size(16)));
  using M4 = int __attribute__((vector_size(16)));
  const V4 limit = {kSampleLimit, kSampleLimit, kSampleLimit, kSampleLimit};
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    V4 v;
    std::memcpy(&v, src + i, sizeof v);
    const M4 keep = (v <= limit) & (v >= -limit);  // all bits clear for NaN
    const V4 clean = reinterpret_cast<V4>(reinterpret_cast<M4>(v) & keep);
    std::memcpy(dst + i, &clean, sizeof clean);
  }
  for (; i < count; ++i) dst[i] = sanitizeSample(src[i]);
}

}  // namespace kwelvox::dsp
