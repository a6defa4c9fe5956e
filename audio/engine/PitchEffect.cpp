/*
 * Turns a parameter record into a ready shifter and gate and runs stereo blocks through them.
 * prepare and limitBand edit the same parameters, then rebuild makes a complete new pair and swaps
 * it in. process and reset borrow the current pair, so both belong on the one real-time thread.
 */
#include "audio/engine/PitchEffect.h"

#include <algorithm>

#include "audio/AudioApi.h"

namespace kwelvox::engine {

PitchEffect::PitchEffect(std::uint32_t type, int priority, double sampleRate)
    : Effect(type, priority), sampleRate_(sampleRate), shifting_(std::make_unique<Shifting>()) {}

bool PitchEffect::prepare(const void* record) {
  const auto& r = *static_cast<const BASS_BFX_PITCHSHIFT*>(record);
  params_.pitch = r.fPitchShift;
  params_.semitones = r.fSemitones;
  params_.fftSize = r.lFFTsize;
  params_.oversampling = r.lOsamp;
  params_.channel = r.lChannel;
  // The short grain: the harmonics come 28 to 36 ms after their bass, not 67 to 89 ms.
  params_.grain = dsp::PitchShifter::lowLatencyGrain(r.lFFTsize, r.lOsamp);
  hasParams_ = true;
  return rebuild();
}

void PitchEffect::limitBand(double hz) {
  // An unchanged band must not rebuild, which would throw away the signal state. A band set before
  // the first record is kept for prepare to use.
  if (hz == params_.bandLimitHz) return;
  params_.bandLimitHz = hz;
  if (hasParams_) rebuild();
}

bool PitchEffect::rebuild() {
  auto next = std::make_unique<Shifting>();
  const bool accepted = next->shifter.prepare(sampleRate_, 2, params_);
  if (accepted) {
    next->gate.prepare(sampleRate_, 2, next->shifter.latency());
    next->dry.assign(2 * kChunk, 0.0f);
  }
  decimation_ = accepted ? dsp::PitchShifter::decimationFor(sampleRate_, params_) : 1;
  latency_.store(next->shifter.latency(), std::memory_order_relaxed);
  // Swapped in even when the parameters are rejected, so the previous shift does not keep playing.
  shifting_.replace(std::move(next));
  return accepted;
}

void PitchEffect::process(float* frames, int count) noexcept {
  Borrowed<Shifting> s(shifting_);
  if (!s->shifter.active()) return;
  // dry holds one chunk, so longer calls are split: 2500 frames run as 1024, 1024 and 452.
  for (int done = 0; done < count; done += kChunk) {
    const std::size_t n = static_cast<std::size_t>(std::min(kChunk, count - done));
    float* block = frames + 2 * static_cast<std::ptrdiff_t>(done);
    // The shifter overwrites the block in place, and the gate still needs the input to compare
    // with.
    std::copy(block, block + 2 * n, s->dry.begin());
    s->shifter.process(block, block, n);
    s->gate.process(s->dry.data(), block, n);
  }
}

void PitchEffect::reset() noexcept {
  Borrowed<Shifting> s(shifting_);
  s->shifter.reset();
  s->gate.reset();
}

}  // namespace kwelvox::engine
