#pragma once

#include <atomic>

#include <vector>

#include "audio/dsp/OnsetGate.h"
#include "audio/dsp/PitchShifter.h"
#include "audio/engine/Effect.h"
#include "audio/engine/RealtimeSwap.h"

namespace kwelvox::engine {

// Phase-vocoder pitch shifter from a BASS_BFX_PITCHSHIFT record, followed by a gate that keeps
// the shifted sound from starting before the sound it comes from (see OnsetGate). New
// parameters build a new shifter on the control thread (FFT plans and buffers are made there,
// never while playing) and swap it in whole; its signal state starts fresh.
class PitchEffect final : public Effect {
 public:
  PitchEffect(std::uint32_t type, int priority, double sampleRate);
  bool prepare(const void* record) override;
  void process(float* frames, int count) noexcept override;
  void reset() noexcept override;
  int latency() const noexcept override { return latency_.load(std::memory_order_relaxed); }
  // Shifted, the band moves: what follows may hold anything.
  double bandKept() const noexcept override { return kBandAny; }
  // A low-passed input lets the shifter work at a lower rate; it is rebuilt for it.
  void limitBand(double hz) override;
  // The rate the shifter now works at, as a fraction of the stream's: 1, 2, 4 or 8.
  int decimation() const noexcept { return decimation_; }

 private:
  struct Shifting {
    dsp::PitchShifter shifter;  // unprepared: passes through
    dsp::OnsetGate gate;
    std::vector<float> dry;  // the block as it came in, for the gate
  };
  static constexpr int kChunk = 1024;  // frames shifted and gated at a time

  bool rebuild();

  double sampleRate_;
  dsp::PitchShiftParams params_;  // control side: the record last set, and the band
  bool hasParams_ = false;
  int decimation_ = 1;
  RealtimeSwap<Shifting> shifting_;
  std::atomic<int> latency_{0};
};

}  // namespace kwelvox::engine
