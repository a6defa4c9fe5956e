#include "audio/engine/PitchEffect.h"

#include "audio/AudioApi.h"

namespace kwelvox::engine {

PitchEffect::PitchEffect(std::uint32_t type, int priority, double sampleRate)
    : Effect(type, priority), sampleRate_(sampleRate), shifter_(std::make_unique<dsp::PitchShifter>()) {}

bool PitchEffect::prepare(const void* record) {
  const auto& r = *static_cast<const BASS_BFX_PITCHSHIFT*>(record);
  params_.pitch = r.fPitchShift;
  params_.semitones = r.fSemitones;
  params_.fftSize = r.lFFTsize;
  params_.oversampling = r.lOsamp;
  params_.channel = r.lChannel;
  hasParams_ = true;
  return rebuild();
}

void PitchEffect::limitBand(double hz) {
  if (hz == params_.bandLimitHz) return;
  params_.bandLimitHz = hz;
  if (hasParams_) rebuild();
}

bool PitchEffect::rebuild() {
  auto next = std::make_unique<dsp::PitchShifter>();
  const bool accepted = next->prepare(sampleRate_, 2, params_);
  decimation_ = accepted ? dsp::PitchShifter::decimationFor(sampleRate_, params_) : 1;
  latency_.store(next->latency(), std::memory_order_relaxed);
  shifter_.replace(std::move(next));
  return accepted;
}

void PitchEffect::process(float* frames, int count) noexcept {
  Borrowed<dsp::PitchShifter> s(shifter_);
  if (s->active()) s->process(frames, frames, static_cast<std::size_t>(count));
}

void PitchEffect::reset() noexcept {
  Borrowed<dsp::PitchShifter> s(shifter_);
  s->reset();
}

}  // namespace kwelvox::engine
