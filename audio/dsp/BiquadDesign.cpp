/*
 * Designs second-order filters and measures finished ones. designBiquad checks the parameters,
 * reduces the chosen width to one number, alpha, builds the raw coefficients for the filter type
 * and divides them by a0; it returns nothing rather than an unstable filter. The two measuring
 * functions rely on that division: they take the denominator's leading coefficient as 1.
 */
#include "audio/dsp/BiquadDesign.h"

#include <cmath>
#include <numbers>

namespace kwelvox::dsp {

namespace {

bool finite(double v) { return std::isfinite(v); }

// Poles strictly inside the unit circle (the stability triangle) and every value finite.
bool usable(const BiquadCoefficients& c) {
  if (!finite(c.b0) || !finite(c.b1) || !finite(c.b2) || !finite(c.a1) || !finite(c.a2)) return false;
  // For a2 = 0.81, a1 = -1.8 passes (1.8 < 1.81) and a1 = -1.9 does not.
  return std::fabs(c.a2) < 1.0 && std::fabs(c.a1) < 1.0 + c.a2;
}

}  // namespace

std::optional<BiquadCoefficients> designBiquad(const BiquadParams& p) noexcept {
  if (!finite(p.sampleRate) || !finite(p.centreHz) || !finite(p.gainDb) || !finite(p.bandwidthOct) || !finite(p.q) ||
      !finite(p.shelfSlope))
    return std::nullopt;
  // Keeps w0 strictly between 0 and pi, where sinW is positive; the bandwidth formula divides by
  // it.
  if (p.sampleRate <= 0.0 || p.centreHz <= 0.0 || p.centreHz >= 0.5 * p.sampleRate) return std::nullopt;
  if (std::fabs(p.gainDb) > kMaxGainDb) return std::nullopt;

  const double w0 = 2.0 * std::numbers::pi * p.centreHz / p.sampleRate;
  const double sinW = std::sin(w0);
  const double cosW = std::cos(w0);
  // At 12 dB this is about 2, and the shelf's gain is its square, about 4.
  const double a = std::pow(10.0, p.gainDb / 40.0);  // shelf amplitude, sqrt of the linear gain

  double alpha;
  // The first width above zero wins: bandwidth, then Q, then, for a low shelf only, the slope.
  // Zero or less means not given.
  if (p.bandwidthOct > 0.0) {
    // Bandwidth between the -3 dB points in octaves, with the bilinear warping correction.
    alpha = sinW * std::sinh(std::numbers::ln2 / 2.0 * p.bandwidthOct * w0 / sinW);
  } else if (p.q > 0.0) {
    alpha = sinW / (2.0 * p.q);
  } else if (p.type == BiquadType::LowShelf && p.shelfSlope > 0.0) {
    // A slope of 1 gives 2 at every gain. With a = 2, a slope of 10 gives 2.5 * -0.9 + 2 = -0.25
    // and is refused.
    const double radicand = (a + 1.0 / a) * (1.0 / p.shelfSlope - 1.0) + 2.0;
    if (radicand < 0.0)  // slope steeper than the shelf gain allows: the response would overshoot
      return std::nullopt;
    alpha = sinW / 2.0 * std::sqrt(radicand);
  } else {
    return std::nullopt;
  }
  // A radicand of exactly 0 ends here: alpha 0 would put the poles on the unit circle.
  if (!finite(alpha) || alpha <= 0.0) return std::nullopt;

  double b0, b1, b2, a0, a1, a2;
  switch (p.type) {
    case BiquadType::LowPass:
      b1 = 1.0 - cosW;
      // Numerator and denominator then both sum to 2 - 2 cosW, so the gain at DC is 1.
      b0 = b2 = b1 / 2.0;
      a0 = 1.0 + alpha;
      a1 = -2.0 * cosW;
      a2 = 1.0 - alpha;
      break;
    case BiquadType::HighPass:
      b1 = -(1.0 + cosW);
      // The numerator sums to zero, so DC is blocked, while the gain at half the sample rate is 1.
      b0 = b2 = -b1 / 2.0;
      a0 = 1.0 + alpha;
      a1 = -2.0 * cosW;
      a2 = 1.0 - alpha;
      break;
    case BiquadType::LowShelf: {
      const double twoSqrtAAlpha = 2.0 * std::sqrt(a) * alpha;
      // At DC the sums are 4a²(1 - cosW) over 4(1 - cosW), a gain of a²; at half the sample rate
      // the gain is 1.
      b0 = a * ((a + 1.0) - (a - 1.0) * cosW + twoSqrtAAlpha);
      b1 = 2.0 * a * ((a - 1.0) - (a + 1.0) * cosW);
      b2 = a * ((a + 1.0) - (a - 1.0) * cosW - twoSqrtAAlpha);
      a0 = (a + 1.0) + (a - 1.0) * cosW + twoSqrtAAlpha;
      a1 = -2.0 * ((a - 1.0) + (a + 1.0) * cosW);
      a2 = (a + 1.0) + (a - 1.0) * cosW - twoSqrtAAlpha;
      break;
    }
    default:
      return std::nullopt;
  }
  if (!finite(a0) || a0 == 0.0) return std::nullopt;

  const BiquadCoefficients c{b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
  if (!usable(c)) return std::nullopt;
  return c;
}

// The result is a linear factor, not decibels.
double biquadMagnitude(const BiquadCoefficients& c, double frequencyHz, double sampleRate) noexcept {
  const double w = 2.0 * std::numbers::pi * frequencyHz / sampleRate;
  const double c1 = std::cos(w), s1 = std::sin(w);
  const double c2 = std::cos(2.0 * w), s2 = std::sin(2.0 * w);
  // Evaluate numerator and denominator at z^-1 = e^-jw.
  const double nr = c.b0 + c.b1 * c1 + c.b2 * c2, ni = -(c.b1 * s1 + c.b2 * s2);
  const double dr = 1.0 + c.a1 * c1 + c.a2 * c2, di = -(c.a1 * s1 + c.a2 * s2);
  return std::sqrt((nr * nr + ni * ni) / (dr * dr + di * di));
}

// The result is in samples: b1 = 1 with the rest 0 gives a delay of 1.
double biquadDelayAtDc(const BiquadCoefficients& c) noexcept {
  // d/dw of the phase at w = 0 for each polynomial: sum k c_k / sum c_k.
  const double num = c.b0 + c.b1 + c.b2, den = 1.0 + c.a1 + c.a2;
  // A high-pass has no gain at DC and so no useful delay there; it gets 0. The limit scales with
  // the coefficients, so rounding residue still counts as zero.
  if (std::fabs(num) < 1e-9 * (std::fabs(c.b0) + std::fabs(c.b1) + std::fabs(c.b2)) || den == 0.0) return 0.0;
  return (c.b1 + 2.0 * c.b2) / num - (c.a1 + 2.0 * c.a2) / den;
}

}  // namespace kwelvox::dsp
