#include "audio/engine/PitchEffect.h"

#include "audio/AudioApi.h"

namespace kwelvox::engine {

PitchEffect::PitchEffect(std::uint32_t type, int priority, double sampleRate)
    : Effect(type, priority), sampleRate_(sampleRate), shifter_(std::make_unique<dsp::PitchShifter>()) {}

bool PitchEffect::SetParameters(const void* record) {
  const auto& r = *static_cast<const BASS_BFX_PITCHSHIFT*>(record);
  dsp::PitchShiftParams p;
  p.pitch = r.fPitchShift;
  p.semitones = r.fSemitones;
  p.fftSize = r.lFFTsize;
  p.oversampling = r.lOsamp;
  p.channel = r.lChannel;
  auto next = std::make_unique<dsp::PitchShifter>();
  const bool accepted = next->prepare(sampleRate_, 2, p);
  latency_.store(next->latency(), std::memory_order_relaxed);
  shifter_.Replace(std::move(next));
  return accepted;
}

void PitchEffect::Process(float* frames, int count) noexcept {
  Borrowed<dsp::PitchShifter> s(shifter_);
  if (s->active()) s->process(frames, frames, static_cast<std::size_t>(count));
}

void PitchEffect::Reset() noexcept {
  Borrowed<dsp::PitchShifter> s(shifter_);
  s->reset();
}

}  // namespace kwelvox::engine
