#pragma once
// The Kaiser window's Bessel function, for the windowed-sinc kernels.

namespace kwelvox::dsp {

// I0(x), the zeroth-order modified Bessel function of the first kind, by its power series.
inline double besselI0(double x) {
  double sum = 1.0, term = 1.0;
  for (int k = 1; k < 64; ++k) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
    if (term < 1e-17 * sum) break;
  }
  return sum;
}

}  // namespace kwelvox::dsp
