#include "audio/dsp/ShifterKernels.h"

#include <cmath>
#include <numbers>

#include "audio/dsp/FastMath.h"
#include "audio/dsp/TargetClones.h"

namespace kwelvox::dsp::kernels {

// Out of line with its own restrict pointers so that GCC vectorises the loop. On x86 an AVX2
// clone (twice the lanes) is picked at load time where the CPU has it; it targets AVX2 without
// FMA, so nothing is contracted and both give the same bits.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
KWELVOX_TARGET_CLONES
#endif
void rotationsAtPeaks(const PeakInputs& in, float* __restrict rr, float* __restrict ri,
                      float* __restrict deviation) noexcept {
  constexpr float kPi = std::numbers::pi_v<float>;
  const int* __restrict peaks = in.peaks;
  const float* __restrict xr = in.xr;
  const float* __restrict xi = in.xi;
  const float* __restrict pr = in.pr;
  const float* __restrict pi = in.pi;
  const float* __restrict yr = in.yr;
  const float* __restrict yi = in.yi;
  const float binPhase = in.binPhase, stretch = in.stretch;
  const int mask = in.mask, ha = in.analysisHop, hs = in.synthesisHop, peakCount = in.count;
  for (int i = 0; i < peakCount; ++i) {
    const int p = peaks[i];
    const float mx = xr[i] * xr[i] + xi[i] * xi[i];  // > 0: a peak is above the floor
    const float mp = pr[i] * pr[i] + pi[i] * pi[i];
    const float my = yr[i] * yr[i] + yi[i] * yi[i];
    const bool live = std::min(mp, my) > 1e-30f;  // else a new partial keeps its phase
    // Phase advance over the analysis hop, less what bin p's centre frequency explains
    // (reduced mod 2pi exactly in integers), is the deviation from the bin centre.
    const float dphi = fastmath::atan2(xi[i] * pr[i] - xr[i] * pi[i], xr[i] * pr[i] + xi[i] * pi[i]);
    float dev = dphi - binPhase * static_cast<float>((p * ha) & mask);
    dev -= dev > kPi ? 2.0f * kPi : 0.0f;
    dev += dev <= -kPi ? 2.0f * kPi : 0.0f;
    dev += dev <= -kPi ? 2.0f * kPi : 0.0f;
    deviation[i] = dev;
    const float advance = binPhase * static_cast<float>((p * hs) & mask) + dev * stretch;
    float s, c;
    fastmath::sincos(advance, s, c);
    // rotation = unit(prevY) * e^(i advance) * conj(unit(X)); the identity when not live.
    const float invX = 1.0f / std::sqrt(mx);
    const float invY = live ? 1.0f / std::sqrt(my) : 0.0f;
    const float ur = yr[i] * invY, ui = yi[i] * invY;
    const float usr = ur * c - ui * s, usi = ur * s + ui * c;
    const float uxr = xr[i] * invX, uxi = xi[i] * invX;
    rr[i] = live ? usr * uxr + usi * uxi : 1.0f;
    ri[i] = live ? usi * uxr - usr * uxi : 0.0f;
  }
}

}  // namespace kwelvox::dsp::kernels
