#include "audio/dsp/RateConverter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kwelvox::dsp {

bool RateConverter::prepare(double sourceRate, double outputRate, double maxTrim) {
  if (!(sourceRate > 0.0) || !(outputRate > 0.0) || !std::isfinite(sourceRate) || !std::isfinite(outputRate) ||
      !(maxTrim >= 0.0) || maxTrim > 0.1)
    return false;
  const double nominal = sourceRate / outputRate;
  // The kernel for the fastest reading, so that nothing folds back at any trim; never the
  // one-tap identity, since the trimmed ratio is never quite 1.
  double widest = nominal * (1.0 + maxTrim);
  if (widest == 1.0) widest = std::nextafter(1.0, 2.0);
  // Between two rates the cut-off sits near the lower Nyquist and audio may reach it: a long
  // kernel (a transition band of about 1.5 kHz at 44.1 kHz) keeps what lies above from folding
  // back. Trimming alone never folds more than the few ppm above Nyquist, and a short one does.
  if (!kernel_.prepare(widest, nominal == 1.0 ? kDriftCrossings : kRateCrossings)) return false;
  nominal_ = nominal;
  maxTrim_ = maxTrim;
  halfWidth_ = kernel_.halfWidth();
  width_ = kernel_.readWidth();
  const auto capacity = static_cast<std::size_t>(std::ceil(kPiece * widest) + width_ + kMaxPull + 16);
  left_.assign(capacity, 0.0f);
  right_.assign(capacity, 0.0f);
  pulled_.assign(2 * static_cast<std::size_t>(kMaxPull), 0.0f);
  reset();
  return true;
}

void RateConverter::reset() noexcept {
  std::fill(left_.begin(), left_.end(), 0.0f);
  std::fill(right_.begin(), right_.end(), 0.0f);
  have_ = halfWidth_;  // silence before the first frame
  pos_ = halfWidth_;
  trim_ = 0.0;
  ratio_ = nominal_;
}

void RateConverter::setTrim(double trim) noexcept {
  if (!std::isfinite(trim)) return;
  trim_ = std::clamp(trim, -maxTrim_, maxTrim_);
  ratio_ = nominal_ * (1.0 + trim_);
}

void RateConverter::fill(int upTo, Source& source) noexcept {
  while (have_ < upTo) {
    const int n = std::min(upTo - have_, kMaxPull);
    source.pull(pulled_.data(), n);
    float* l = left_.data() + have_;
    float* r = right_.data() + have_;
    for (int i = 0; i < n; ++i) {
      l[i] = pulled_[2 * static_cast<std::size_t>(i)];
      r[i] = pulled_[2 * static_cast<std::size_t>(i) + 1];
    }
    have_ += n;
  }
}

void RateConverter::run(float* out, int frames, Source& source) noexcept {
  for (int done = 0; done < frames;) {
    const int n = std::min(kPiece, frames - done);
    // The last read of this piece reaches width_ frames from floor(p) - halfWidth_.
    const double last = pos_ + (n - 1) * ratio_;
    fill(static_cast<int>(last) - halfWidth_ + width_, source);
    float* o = out ? out + 2 * static_cast<std::size_t>(done) : nullptr;
    for (int i = 0; o && i < n; ++i) {
      const double p = pos_ + i * ratio_;
      const int ip = static_cast<int>(p);
      const double frac = p - ip;
      const std::size_t base = static_cast<std::size_t>(ip - halfWidth_);
      kernel_.interpolate2(left_.data() + base, right_.data() + base, frac, o[2 * i], o[2 * i + 1]);
    }
    pos_ += n * ratio_;
    // Keep only what the next read can reach.
    if (const int drop = static_cast<int>(pos_) - halfWidth_; drop > 0) {
      const auto keep = static_cast<std::size_t>(have_ - drop);
      std::memmove(left_.data(), left_.data() + drop, keep * sizeof(float));
      std::memmove(right_.data(), right_.data() + drop, keep * sizeof(float));
      have_ -= drop;
      pos_ -= drop;
    }
    done += n;
  }
}

}  // namespace kwelvox::dsp
