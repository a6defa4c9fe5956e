#include "audio/dsp/BiquadFilter.h"

#include <array>
#include <cmath>
#include <cstring>

#include "audio/dsp/Sanitize.h"
#include "audio/dsp/TargetClones.h"

namespace kwelvox::dsp {

bool BiquadFilter::prepare(int channels) noexcept {
  channels_ = (channels >= 1 && channels <= kMaxChannels) ? channels : 0;
  reset();
  if (channels_ == 0) active_ = false;
  return channels_ != 0;
}

void BiquadFilter::setCoefficients(const std::optional<BiquadCoefficients>& c, int channel) noexcept {
  active_ = c.has_value() && channels_ > 0;
  if (c) {
    c_ = *c;
    block_ = blockOf(c_);
  }
  channel_ = channel;
}

bool BiquadFilter::setDesign(const BiquadParams& p, int channel) noexcept {
  const auto c = designBiquad(p);
  setCoefficients(c, channel);
  return c.has_value();
}

// Transposed direct form II as a state-space system: y = s1 + b0 x, s' = A s + B x with
// A = [-a1 1; -a2 0] and B = [b1 - a1 b0, b2 - a2 b0].
BiquadFilter::Block4 BiquadFilter::blockOf(const BiquadCoefficients& c) noexcept {
  using M = std::array<std::array<double, 2>, 2>;
  using V = std::array<double, 2>;
  const M a{{{-c.a1, 1.0}, {-c.a2, 0.0}}};
  const V b{c.b1 - c.a1 * c.b0, c.b2 - c.a2 * c.b0};
  const auto mul = [](const M& x, const M& y) {
    M r{};
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) r[i][j] = x[i][0] * y[0][j] + x[i][1] * y[1][j];
    return r;
  };
  const auto apply = [](const M& x, const V& v) { return V{x[0][0] * v[0] + x[0][1] * v[1], x[1][0] * v[0] + x[1][1] * v[1]}; };
  M pow[5];  // A^0 .. A^4
  pow[0] = M{{{1.0, 0.0}, {0.0, 1.0}}};
  for (int k = 1; k <= 4; ++k) pow[k] = mul(pow[k - 1], a);
  Block4 r{};
  r.d = c.b0;
  for (int j = 1; j <= 3; ++j) r.h[j - 1] = apply(pow[j - 1], b)[0];  // C A^(j-1) B, C = [1 0]
  for (int k = 1; k <= 3; ++k) r.g[k - 1][0] = pow[k][0][0], r.g[k - 1][1] = pow[k][0][1];
  r.a4[0][0] = pow[4][0][0], r.a4[0][1] = pow[4][0][1], r.a4[1][0] = pow[4][1][0], r.a4[1][1] = pow[4][1][1];
  for (int j = 0; j < 4; ++j) {
    const V pj = apply(pow[3 - j], b);
    r.p[j][0] = pj[0], r.p[j][1] = pj[1];
  }
  return r;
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

// Four frames a step (see Block4): the input terms do not wait on the state, so only the
// two products with the old state are on the chain from one step to the next. Returns the
// frames done (a multiple of four); s1 and s2 hold both channels' state in their lanes.
KWELVOX_FMA_CLONES
std::size_t BiquadFilter::runBlocks(const Block4& m, const float* in, float* out, std::size_t frames, V2& state1,
                                    V2& state2) noexcept {
  V2 s1 = state1, s2 = state2;  // in registers: out cannot then alias them
  const auto all = [](double v) { return V2{v, v}; };
  const V2 d = all(m.d), h0 = all(m.h[0]), h1 = all(m.h[1]), h2 = all(m.h[2]);
  const V2 g00 = all(m.g[0][0]), g01 = all(m.g[0][1]), g10 = all(m.g[1][0]), g11 = all(m.g[1][1]),
           g20 = all(m.g[2][0]), g21 = all(m.g[2][1]);
  const V2 q00 = all(m.a4[0][0]), q01 = all(m.a4[0][1]), q10 = all(m.a4[1][0]), q11 = all(m.a4[1][1]);
  const V2 p00 = all(m.p[0][0]), p01 = all(m.p[0][1]), p10 = all(m.p[1][0]), p11 = all(m.p[1][1]),
           p20 = all(m.p[2][0]), p21 = all(m.p[2][1]), p30 = all(m.p[3][0]), p31 = all(m.p[3][1]);
  std::size_t i = 0;
  for (; i + 4 <= frames; i += 4) {
    SampleV4 va, vb;
    std::memcpy(&va, in + 2 * i, sizeof va);  // read before write: in may alias out
    std::memcpy(&vb, in + 2 * i + 4, sizeof vb);
    va = keepWithin(va, kSampleLimit);
    vb = keepWithin(vb, kSampleLimit);
    const V2 x0 = {va[0], va[1]}, x1 = {va[2], va[3]}, x2 = {vb[0], vb[1]}, x3 = {vb[2], vb[3]};
    const V2 y0 = d * x0 + s1;
    const V2 y1 = d * x1 + h0 * x0 + g00 * s1 + g01 * s2;
    const V2 y2 = d * x2 + h0 * x1 + h1 * x0 + g10 * s1 + g11 * s2;
    const V2 y3 = d * x3 + h0 * x2 + h1 * x1 + h2 * x0 + g20 * s1 + g21 * s2;
    const V2 u1 = p30 * x3 + p20 * x2 + p10 * x1 + p00 * x0;
    const V2 u2 = p31 * x3 + p21 * x2 + p11 * x1 + p01 * x0;
    const V2 n1 = u1 + q00 * s1 + q01 * s2;
    s2 = u2 + q10 * s1 + q11 * s2;
    s1 = n1;
    const SampleV4 ya = {static_cast<float>(y0[0]), static_cast<float>(y0[1]), static_cast<float>(y1[0]),
                         static_cast<float>(y1[1])};
    const SampleV4 yb = {static_cast<float>(y2[0]), static_cast<float>(y2[1]), static_cast<float>(y3[0]),
                         static_cast<float>(y3[1])};
    std::memcpy(out + 2 * i, &ya, sizeof ya);
    std::memcpy(out + 2 * i + 4, &yb, sizeof yb);
  }
  state1 = s1, state2 = s2;
  return i;
}

void BiquadFilter::process(const float* in, float* out, std::size_t frames) noexcept {
  const int n = channels_;
  if (!active_ || n == 0) {
    if (in != out && n > 0) std::memmove(out, in, frames * static_cast<std::size_t>(n) * sizeof(float));
    return;
  }
  const Coeffs k{c_.b0, c_.b1, c_.b2, c_.a1, c_.a2};

  if (n == 2 && channel_ == kAllChannels) {
    // Both recursions at once, left and right in the two lanes of one vector.
    const V2 b0 = {k.b0, k.b0}, b1 = {k.b1, k.b1}, b2 = {k.b2, k.b2}, a1 = {k.a1, k.a1}, a2 = {k.a2, k.a2};
    V2 s1 = {state_[0].s1, state_[1].s1}, s2 = {state_[0].s2, state_[1].s2};
    const auto tick2 = [&](const V2& x) {
      const V2 y = b0 * x + s1;
      s1 = b1 * x - a1 * y + s2;
      s2 = b2 * x - a2 * y;
      return y;
    };
    std::size_t i = runBlocks(block_, in, out, frames, s1, s2);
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
