#pragma once
// Band-limited evaluation of a sampled signal at arbitrary positions (Kaiser-windowed sinc).
// The pitch shifter reads its input at positions m * ratio: ratio > 1 decimates (the cut-off
// drops to below the new Nyquist, so nothing folds back), ratio <= 1 interpolates, ratio 1
// is the identity (a single tap).
//
// Threads: prepare() allocates (not on the audio thread); interpolate() is real-time safe
// and const, so several channels may share one instance.

#include <cstddef>
#include <vector>

namespace kwelvox::dsp {

class SincResampler {
public:
    // ratio: input samples advanced per output sample, > 0. false on an invalid ratio.
    bool prepare(double ratio);

    // Taps reach halfWidth() input samples either side of the read position, so reading at
    // position p needs input from floor(p) - halfWidth() to floor(p) + halfWidth().
    int halfWidth() const noexcept { return halfWidth_; }

    // base points at the input sample floor(p) - halfWidth(); frac = p - floor(p) in [0, 1).
    float interpolate(const float* base, double frac) const noexcept;

private:
    float kernelAt(double d) const noexcept;  // linear interpolation in the table; d in input samples

    static constexpr int kZeroCrossings = 16;     // per side, at the output rate
    static constexpr int kTableSteps = 128;       // table points per input sample
    static constexpr double kKaiserBeta = 8.6;    // about -90 dB side lobes
    static constexpr double kPassFraction = 0.94; // cut-off as a fraction of the output Nyquist

    int halfWidth_ = 0;
    std::vector<float> table_;    // kernel at d = i / kTableSteps - halfWidth_, with one guard point
    std::vector<float> atZero_;   // the 2*halfWidth_+1 taps for frac == 0 (integer ratios hit only these)
};

}  // namespace kwelvox::dsp
