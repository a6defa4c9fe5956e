#include "audio/dsp/OnsetGate.h"

#include <algorithm>
#include <cmath>

namespace kwelvox::dsp {

void OnsetGate::prepare(double sampleRate, int channels, int latency) {
  channels_ = channels >= 1 && channels <= kMaxChannels && latency >= 0 ? channels : 0;
  latency_ = std::max(latency, 0);
  window_ = std::max(1, static_cast<int>(std::lround(kWindowMs / 1000.0 * sampleRate)));
  for (Channel& ch : chans_) {
    ch.source.assign(static_cast<std::size_t>(latency_ + window_ + 1), 0.0f);
    ch.shifted.assign(static_cast<std::size_t>(window_), 0.0f);
  }
  reset();
}

void OnsetGate::reset() noexcept {
  for (Channel& ch : chans_) {
    std::fill(ch.source.begin(), ch.source.end(), 0.0f);
    std::fill(ch.shifted.begin(), ch.shifted.end(), 0.0f);
    ch.sourceSum = ch.shiftedSum = 0.0;
  }
  pos_ = 0;
}

void OnsetGate::process(const float* dry, float* wet, std::size_t frames) noexcept {
  if (!active()) return;
  const std::size_t n = static_cast<std::size_t>(channels_);
  const std::size_t sourceSize = static_cast<std::size_t>(latency_ + window_ + 1);
  const std::size_t window = static_cast<std::size_t>(window_);
  const double margin2 = kMargin * kMargin;
  for (std::size_t i = 0; i < frames; ++i, ++pos_) {
    for (std::size_t c = 0; c < n; ++c) {
      Channel& ch = chans_[c];
      const float d = dry[i * n + c];
      const float w = wet[i * n + c];
      // The source as it lines up with the shifted frame leaving now: `latency` frames ago.
      const std::size_t at = pos_ % sourceSize;
      ch.source[at] = std::isfinite(d) ? d : 0.0f;
      const float entering = ch.source[(pos_ + sourceSize - static_cast<std::size_t>(latency_)) % sourceSize];
      const float leaving = ch.source[(pos_ + sourceSize - static_cast<std::size_t>(latency_) - window) % sourceSize];
      ch.sourceSum += double(entering) * entering - double(leaving) * leaving;
      float& slot = ch.shifted[pos_ % window];
      ch.shiftedSum += double(w) * w - double(slot) * slot;
      slot = w;
      // Sums kept by adding and taking away drift below zero; exact again once per window.
      if (pos_ % window == window - 1) {
        double s = 0.0, t = 0.0;
        for (std::size_t k = 0; k < window; ++k) {
          const float v = ch.source[(pos_ + sourceSize - static_cast<std::size_t>(latency_) - k) % sourceSize];
          s += double(v) * v;
          t += double(ch.shifted[k]) * ch.shifted[k];
        }
        ch.sourceSum = s, ch.shiftedSum = t;
      }
      const double allowed = margin2 * std::max(ch.sourceSum, 0.0);
      if (ch.shiftedSum > allowed) wet[i * n + c] = static_cast<float>(w * std::sqrt(allowed / ch.shiftedSum));
    }
  }
}

}  // namespace kwelvox::dsp
