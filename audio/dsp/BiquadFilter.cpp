#include "audio/dsp/BiquadFilter.h"

#include <cmath>
#include <cstring>

#include "audio/dsp/Sanitize.h"

namespace kwelvox::dsp {

bool BiquadFilter::prepare(int channels) noexcept {
  channels_ = (channels >= 1 && channels <= kMaxChannels) ? channels : 0;
  reset();
  if (channels_ == 0) active_ = false;
  return channels_ != 0;
}

void BiquadFilter::setCoefficients(const std::optional<BiquadCoefficients>& c, int channel) noexcept {
  active_ = c.has_value() && channels_ > 0;
  if (c) c_ = *c;
  channel_ = channel;
}

bool BiquadFilter::setDesign(const BiquadParams& p, int channel) noexcept {
  const auto c = designBiquad(p);
  setCoefficients(c, channel);
  return c.has_value();
}

void BiquadFilter::reset() noexcept {
  for (auto& s : state_) s = State{};
}

namespace {

struct Coeffs {
  double b0, b1, b2, a1, a2;
};

inline double tick(const Coeffs& k, double& s1, double& s2, double x) noexcept {
  const double y = k.b0 * x + s1;
  s1 = k.b1 * x - k.a1 * y + s2;
  s2 = k.b2 * x - k.a2 * y;
  return y;
}

// Checked once per block: a state that is no longer finite (coefficients that do not make a
// stable filter, an overflow) would stay so for good, so that channel starts again from rest.
inline void restIfNotFinite(double& s1, double& s2) noexcept {
  if (!std::isfinite(s1) || !std::isfinite(s2)) s1 = s2 = 0.0;
}

}  // namespace

void BiquadFilter::process(const float* in, float* out, std::size_t frames) noexcept {
  const int n = channels_;
  if (!active_ || n == 0) {
    if (in != out && n > 0) std::memmove(out, in, frames * static_cast<std::size_t>(n) * sizeof(float));
    return;
  }
  const Coeffs k{c_.b0, c_.b1, c_.b2, c_.a1, c_.a2};

  if (n == 2 && channel_ == kAllChannels) {
    // Both recursions at once, left and right in the two lanes of one vector: the same
    // arithmetic, in the same order, as tick() on each.
    using V2 = double __attribute__((vector_size(16)));
    const V2 b0 = {k.b0, k.b0}, b1 = {k.b1, k.b1}, b2 = {k.b2, k.b2}, a1 = {k.a1, k.a1}, a2 = {k.a2, k.a2};
    V2 s1 = {state_[0].s1, state_[1].s1}, s2 = {state_[0].s2, state_[1].s2};
    const auto tick2 = [&](const V2& x) {
      const V2 y = b0 * x + s1;
      s1 = b1 * x - a1 * y + s2;
      s2 = b2 * x - a2 * y;
      return y;
    };
    // Two frames at a time: their four samples sanitised as one vector.
    std::size_t i = 0;
    for (; i + 2 <= frames; i += 2) {
      SampleV4 v;
      std::memcpy(&v, in + 2 * i, sizeof v);  // read before write: in may alias out
      v = keepWithin(v, kSampleLimit);
      const V2 y0 = tick2(V2{v[0], v[1]});
      const V2 y1 = tick2(V2{v[2], v[3]});
      const SampleV4 y = {static_cast<float>(y0[0]), static_cast<float>(y0[1]), static_cast<float>(y1[0]),
                          static_cast<float>(y1[1])};
      std::memcpy(out + 2 * i, &y, sizeof y);
    }
    for (; i < frames; ++i) {
      const V2 y = tick2(V2{sanitizeSample(in[2 * i]), sanitizeSample(in[2 * i + 1])});
      out[2 * i] = static_cast<float>(y[0]);
      out[2 * i + 1] = static_cast<float>(y[1]);
    }
    double l1 = s1[0], l2 = s2[0], r1 = s1[1], r2 = s2[1];
    restIfNotFinite(l1, l2);
    restIfNotFinite(r1, r2);
    state_[0] = {l1, l2};
    state_[1] = {r1, r2};
  } else {
    for (int ch = 0; ch < n; ++ch) {
      if (channel_ != kAllChannels && channel_ != ch) {
        if (in != out)
          for (std::size_t i = 0; i < frames; ++i) out[i * n + ch] = in[i * n + ch];
        continue;
      }
      double s1 = state_[ch].s1, s2 = state_[ch].s2;
      for (std::size_t i = 0; i < frames; ++i) {
        const double x = sanitizeSample(in[i * n + ch]);
        out[i * n + ch] = static_cast<float>(tick(k, s1, s2, x));
      }
      restIfNotFinite(s1, s2);
      state_[ch] = {s1, s2};
    }
  }
}

}  // namespace kwelvox::dsp
