#pragma once
// Keeps a queue between two clocks at its target fill by trimming a resampler's ratio: a PI
// loop on the fill's average over short windows, as a delay-locked loop would. The integral
// learns the clocks' difference; the proportional part holds the fill.
//
// The target is the fill the queue settles at: the average of the second window after a start
// or a jump (a refill, frames skipped; the first still has the server's start-up requests in
// it), whatever the offsets in how the fill is measured. So a
// start or a refill never makes the loop steer, and the fill stays where it began. A window
// that finds the fill moved by more than a few milliseconds at once sees a step (a burst from
// the server, a late wake-up), not drift: the target moves there, and the pitch stays.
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
    double stepSeconds = 0.002;  // a window this far off moves the target instead
  };

  DriftController() = default;
  explicit DriftController(Tuning tuning) : tuning_(tuning) {}

  // One pass of the consumer: `fillSeconds` queued, `elapsedSeconds` played since the last
  // pass. Returns the trim to apply: the source is read 1 + trim times as fast.
  double observe(double fillSeconds, double elapsedSeconds) noexcept;
  // The queue jumped (refilled after running dry, or frames skipped): the window being
  // averaged is dropped and the next one sets the target; what the loop learnt about the
  // clocks stays.
  void restart() noexcept;
  // Forget everything, the clocks' difference included.
  void reset() noexcept;

  double trim() const noexcept { return trim_; }
  // The last window's average fill minus the target, seconds; 0 before the first window.
  double lastError() const noexcept { return lastError_; }
  double target() const noexcept { return target_; }  // seconds; 0 until the first window
  long steps() const noexcept { return steps_; }        // times the target moved to a step
  const Tuning& settings() const noexcept { return tuning_; }

 private:
  Tuning tuning_;
  double integral_ = 0.0;  // ∫e dt, seconds squared
  double trim_ = 0.0;
  double lastError_ = 0.0;
  double windowTime_ = 0.0;
  double windowSum_ = 0.0;  // ∫fill dt over the window
  double target_ = 0.0;
  int anchorIn_ = 2;  // windows until one sets the target
  long steps_ = 0;
};

}  // namespace kwelvox::dsp
