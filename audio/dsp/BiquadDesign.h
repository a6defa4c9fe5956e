#pragma once
// Biquad filter design: a pure function from the user's parameters to normalised
// coefficients, computed in double after the RBJ Audio EQ Cookbook. No state, no
// allocation; safe on any thread.

#include <optional>

namespace kwelvox::dsp {

enum class BiquadType { LowPass, HighPass, LowShelf };

struct BiquadParams {
  BiquadType type = BiquadType::LowPass;
  double sampleRate = 48000.0;  // Hz
  double centreHz = 1000.0;     // cut-off or shelf mid-point, Hz
  double gainDb = 0.0;          // shelf gain, dB; must be finite for every type, used by the shelf only
  double bandwidthOct = 0.0;    // > 0 wins: bandwidth in octaves
  double q = 0.0;               // used when bandwidthOct <= 0
  double shelfSlope = 0.0;      // shelf only, used when neither bandwidth nor Q is > 0
};

// Transfer function H(z) = (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2).
struct BiquadCoefficients {
  double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
};

// Empty when the parameters do not describe a usable, stable filter: centre outside
// (0, rate/2), a non-finite field, no width (bandwidth, Q and, for the shelf, slope all
// <= 0), a gain beyond kMaxGainDb, or a width so extreme that the design overflows.
// Callers pass audio through unchanged in that case.
std::optional<BiquadCoefficients> designBiquad(const BiquadParams& p) noexcept;

// |H(e^jw)| at frequencyHz, from the coefficients alone (what an ideal filter would do).
double biquadMagnitude(const BiquadCoefficients& c, double frequencyHz, double sampleRate) noexcept;

// Group delay in samples as the frequency goes to 0: how long the filter holds back a bass note.
// 0 for a filter that blocks DC (a high-pass), where it has no meaning.
double biquadDelayAtDc(const BiquadCoefficients& c) noexcept;

inline constexpr double kMaxGainDb = 60.0;

}  // namespace kwelvox::dsp
