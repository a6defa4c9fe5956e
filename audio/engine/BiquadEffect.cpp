/*
 * Turns a BASS filter record into biquad coefficients on the control thread and hands them to the
 * playback thread in a swapped Setting, where process compares version numbers to notice a change.
 * A refused record travels the same way, with empty coefficients, which pass audio through.
 */
#include "audio/engine/BiquadEffect.h"

#include <cmath>

#include "audio/AudioApi.h"
#include "audio/BiquadRecord.h"

namespace kwelvox::engine {

BiquadEffect::BiquadEffect(std::uint32_t type, int priority, double sampleRate)
    : Effect(type, priority), sampleRate_(sampleRate), setting_(std::make_unique<Setting>()) {
  filter_.prepare(2);
}

bool BiquadEffect::prepare(const void* record) {
  const auto& r = *static_cast<const BASS_BFX_BQF*>(record);
  auto next = std::make_unique<Setting>();
  // Versions start at 1 and applied_ at 0, so the first record is always picked up.
  next->version = nextVersion_++;
  const auto params = biquadParamsOf(r, sampleRate_);
  const bool channelOk = r.lChannel == BASS_BFX_CHANALL || r.lChannel == 0 || r.lChannel == 1;
  if (params && channelOk) {
    next->coefficients = dsp::designBiquad(*params);
    next->channel = r.lChannel;
  }
  const bool accepted = next->coefficients.has_value();
  // A low-pass on one channel leaves this at 0, as the other channel still carries its highs.
  lowPassHz_ = accepted && params->type == dsp::BiquadType::LowPass && r.lChannel == BASS_BFX_CHANALL ? r.fCenter : 0.0;
  setting_.replace(std::move(next));
  return accepted;
}

void BiquadEffect::process(float* frames, int count) noexcept {
  {
    Borrowed<Setting> s(setting_);
    if (s->version != applied_) {
      // A new design keeps the filter's state, so a change mid-stream does not click.
      filter_.setCoefficients(s->coefficients, s->channel);
      applied_ = s->version;
    }
  }
  if (filter_.active()) filter_.process(frames, frames, static_cast<std::size_t>(count));
}

}  // namespace kwelvox::engine
