#pragma once
// One effect in a stream's chain. Parameters are set on the control thread and reach the
// real-time side whole (no torn coefficients); Process runs on the device's playback thread.
// Parameters that make no sense are refused and the effect passes audio through unchanged.

#include <cstdint>

namespace kwelvox::engine {

class Effect {
 public:
  Effect(std::uint32_t type, int priority) : type_(type), priority_(priority) {}
  virtual ~Effect() = default;

  std::uint32_t type() const noexcept { return type_; }
  int priority() const noexcept { return priority_; }

  // Control thread. `record` is the effect type's parameter record. False: refused, bypassed.
  virtual bool prepare(const void* record) = 0;
  // Playback thread: `frames` stereo frames in place.
  virtual void process(float* frames, int count) noexcept = 0;
  // Playback thread: forgets the signal heard so far (filter memory, delay lines), so the next
  // process starts from rest, as right after its parameters were set; parameters are kept.
  // No allocation, no lock: a stream calls it when it wakes from a mute.
  virtual void reset() noexcept = 0;
  // Delay the effect adds, frames, with the parameters last set.
  virtual int latency() const noexcept = 0;
  // Control thread. What the effect leaves above a frequency: bandKept() for an effect that
  // low-passes every channel at that frequency, kBandAny for one that may put anything
  // anywhere, kBandUnchanged for one that adds nothing above what it is given.
  static constexpr double kBandUnchanged = -1.0, kBandAny = 0.0;
  virtual double bandKept() const noexcept { return kBandUnchanged; }
  // Control thread: what reaches this effect holds little above `hz` (0: anything).
  virtual void limitBand(double hz) { (void)hz; }

 private:
  std::uint32_t type_;
  int priority_;
};

}  // namespace kwelvox::engine
