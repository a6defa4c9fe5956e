#include "audio/dsp/SincResampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace kwelvox::dsp {

namespace {

double besselI0(double x)
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 64; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < 1e-17 * sum)
            break;
    }
    return sum;
}

}  // namespace

bool SincResampler::prepare(double ratio)
{
    if (!std::isfinite(ratio) || ratio <= 0.0 || ratio > 64.0)
        return false;
    table_.clear();
    atZero_.clear();
    if (ratio == 1.0) {
        halfWidth_ = 0;
        atZero_.assign(1, 1.0f);
        table_.assign(2, 0.0f);
        return true;
    }
    // Cut-off in units of the input Nyquist: below the output Nyquist when decimating.
    const double cutoff = ratio > 1.0 ? kPassFraction / ratio : kPassFraction;
    halfWidth_ = static_cast<int>(std::ceil(kZeroCrossings / cutoff));
    const int points = 2 * halfWidth_ * kTableSteps + 2;
    table_.resize(static_cast<std::size_t>(points));
    const double norm = besselI0(kKaiserBeta);
    for (int i = 0; i < points; ++i) {
        const double d = static_cast<double>(i) / kTableSteps - halfWidth_;
        const double u = d / halfWidth_;
        double h = 0.0;
        if (std::fabs(u) < 1.0) {
            const double x = std::numbers::pi * cutoff * d;
            const double sinc = x == 0.0 ? 1.0 : std::sin(x) / x;
            h = cutoff * sinc * besselI0(kKaiserBeta * std::sqrt(1.0 - u * u)) / norm;
        }
        table_[static_cast<std::size_t>(i)] = static_cast<float>(h);
    }
    atZero_.resize(static_cast<std::size_t>(2 * halfWidth_ + 1));
    double sum = 0.0;
    for (int j = 0; j <= 2 * halfWidth_; ++j)
        sum += table_[static_cast<std::size_t>(j * kTableSteps)];
    // Unity gain at DC exactly (the windowed sum is off by ~1e-4).
    for (int j = 0; j <= 2 * halfWidth_; ++j)
        atZero_[static_cast<std::size_t>(j)] =
            static_cast<float>(table_[static_cast<std::size_t>(j * kTableSteps)] / sum);
    return true;
}

float SincResampler::kernelAt(double d) const noexcept
{
    const double x = (d + halfWidth_) * kTableSteps;
    if (x <= 0.0 || x >= static_cast<double>(table_.size() - 1))
        return 0.0f;
    const auto i = static_cast<std::size_t>(x);
    const float f = static_cast<float>(x - static_cast<double>(i));
    return table_[i] + f * (table_[i + 1] - table_[i]);
}

float SincResampler::interpolate(const float* base, double frac) const noexcept
{
    const int taps = 2 * halfWidth_ + 1;
    if (frac == 0.0) {
        // Integer ratios (x2, x3) only ever land here: a plain dot product, four lanes wide.
        using V4 = float __attribute__((vector_size(16)));
        const float* h = atZero_.data();
        V4 acc{0.0f, 0.0f, 0.0f, 0.0f};
        int j = 0;
        for (; j + 4 <= taps; j += 4) {
            V4 a, b;
            std::memcpy(&a, h + j, sizeof a);
            std::memcpy(&b, base + j, sizeof b);
            acc += a * b;
        }
        float sum = (acc[0] + acc[1]) + (acc[2] + acc[3]);
        for (; j < taps; ++j)
            sum += h[j] * base[j];
        return sum;
    }
    float sum = 0.0f;
    for (int j = 0; j < taps; ++j)
        sum += kernelAt(static_cast<double>(j - halfWidth_) - frac) * base[j];
    return sum;
}

}  // namespace kwelvox::dsp
