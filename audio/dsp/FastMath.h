#pragma once
// Polynomial atan2 and sincos for the phase vocoder's per-peak phase arithmetic: no libm
// calls, no table, branch-light, in double. Errors: atan2 < 3e-9 rad, sincos < 1e-11
// (arguments up to +-1e6 rad; larger ones are treated as 0). Pure and thread-safe.

#include <cmath>
#include <cstdint>
#include <numbers>

namespace kwelvox::dsp::fastmath {

// atan(z) for |z| <= tan(pi/12): odd Taylor series to z^11 (next term < 3e-9).
inline double atanSmall(double z) noexcept
{
    const double z2 = z * z;
    return z * (1.0 + z2 * (-1.0 / 3 + z2 * (1.0 / 5 + z2 * (-1.0 / 7 + z2 * (1.0 / 9 + z2 * (-1.0 / 11))))));
}

inline double atan2(double y, double x) noexcept
{
    constexpr double kPi = std::numbers::pi;
    constexpr double kTan15 = 0.26794919243112270;  // tan(pi/12)
    constexpr double kSqrt3 = std::numbers::sqrt3;
    const double ax = std::fabs(x), ay = std::fabs(y);
    const bool swap = ay > ax;
    const double num = swap ? ax : ay, den = swap ? ay : ax;
    if (den == 0.0)
        return 0.0;
    const double t = num / den;  // in [0, 1]
    double a = t > kTan15 ? kPi / 6 + atanSmall((t * kSqrt3 - 1.0) / (t + kSqrt3)) : atanSmall(t);
    if (swap)
        a = kPi / 2 - a;
    if (x < 0.0)
        a = kPi - a;
    return y < 0.0 ? -a : a;
}

inline void sincos(double x, double& s, double& c) noexcept
{
    constexpr double kTwoOverPi = 2.0 / std::numbers::pi;
    constexpr double kPiOver2Hi = 1.5707963267341256;  // Cody-Waite split of pi/2
    constexpr double kPiOver2Lo = 6.077100506506192e-11;
    if (!(std::fabs(x) < 1.0e6))
        x = 0.0;
    const double t = x * kTwoOverPi;
    const auto q = static_cast<std::int64_t>(t + (t >= 0.0 ? 0.5 : -0.5));
    const double r = (x - static_cast<double>(q) * kPiOver2Hi) - static_cast<double>(q) * kPiOver2Lo;
    const double r2 = r * r;
    const double sr = r * (1.0 + r2 * (-1.0 / 6 + r2 * (1.0 / 120 + r2 * (-1.0 / 5040 + r2 * (1.0 / 362880 +
                                                                                             r2 * (-1.0 / 39916800))))));
    const double cr = 1.0 + r2 * (-0.5 + r2 * (1.0 / 24 + r2 * (-1.0 / 720 + r2 * (1.0 / 40320 +
                                                                                 r2 * (-1.0 / 3628800 + r2 / 479001600)))));
    switch (q & 3) {
    case 0: s = sr; c = cr; break;
    case 1: s = cr; c = -sr; break;
    case 2: s = -sr; c = -cr; break;
    default: s = -cr; c = sr; break;
    }
}

}  // namespace kwelvox::dsp::fastmath
