#pragma once

#include <optional>

#include "audio/dsp/BiquadDesign.h"
#include "audio/dsp/BiquadFilter.h"
#include "audio/engine/Effect.h"
#include "audio/engine/RealtimeSwap.h"

namespace kwelvox::engine {

// Low-pass, high-pass or low shelf on one channel or all, from a BASS_BFX_BQF record.
class BiquadEffect final : public Effect {
 public:
  BiquadEffect(std::uint32_t type, int priority, double sampleRate);
  bool prepare(const void* record) override;
  void process(float* frames, int count) noexcept override;
  void reset() noexcept override { filter_.reset(); }
  int latency() const noexcept override { return 0; }
  double bandKept() const noexcept override { return lowPassHz_ > 0.0 ? lowPassHz_ : kBandUnchanged; }

 private:
  struct Setting {
    std::optional<dsp::BiquadCoefficients> coefficients;  // empty: pass through
    int channel = -1;
    unsigned version = 0;
  };
  double sampleRate_;
  RealtimeSwap<Setting> setting_;
  unsigned nextVersion_ = 1;  // control side
  double lowPassHz_ = 0.0;    // control side: a low-pass on every channel, accepted
  unsigned applied_ = 0;      // playback side
  dsp::BiquadFilter filter_;  // playback side
};

}  // namespace kwelvox::engine
