#pragma once
// Keeps a queue between two clocks at its target fill by trimming a resampler's ratio: a PI
// loop on the fill's average over short windows, as a delay-locked loop would. The integral
// learns the clocks' difference; the proportional part brings the fill back after a jump.
//
// With the fill error e in seconds and the trim t a fraction of the rate, the queue follows
// de/dt = drift - t and t = kp e + ki ∫e: a second-order loop with natural frequency sqrt(ki)
// and damping kp / (2 sqrt(ki)). The defaults make it critically damped at 0.21 rad/s: it
// settles in about half a minute, and a sudden 1000 ppm drift moves the fill by under 2 ms.
//
// Real-time safe; one thread.

namespace kwelvox::dsp {

class DriftController {
 public:
  struct Tuning {
    double windowSeconds = 0.1;  // the fill is averaged over this long between updates
    double kp = 0.42;            // per second
    double ki = 0.044;           // per second squared
    double maxTrim = 0.0025;     // 0.25 %: 4.3 cents at most, room for 2500 ppm of drift
  };

  DriftController() = default;
  explicit DriftController(Tuning tuning) : tuning_(tuning) {}

  // One pass of the consumer: `fillSeconds` queued, `targetSeconds` wanted, `elapsedSeconds`
  // played since the last pass. Returns the trim to apply: the source is read 1 + trim times
  // as fast.
  double Observe(double fillSeconds, double targetSeconds, double elapsedSeconds) noexcept;
  // The queue jumped (refilled after running dry, or frames skipped): the window being
  // averaged is dropped; what the loop learnt about the clocks stays.
  void Restart() noexcept;
  // Forget everything, the clocks' difference included.
  void Reset() noexcept;

  double Trim() const noexcept { return trim_; }
  // The last window's average fill minus the target, seconds; 0 before the first window.
  double LastError() const noexcept { return lastError_; }
  const Tuning& Settings() const noexcept { return tuning_; }

 private:
  Tuning tuning_;
  double integral_ = 0.0;  // ∫e dt, seconds squared
  double trim_ = 0.0;
  double lastError_ = 0.0;
  double windowTime_ = 0.0;
  double windowSum_ = 0.0;  // ∫e dt over the window
};

}  // namespace kwelvox::dsp
