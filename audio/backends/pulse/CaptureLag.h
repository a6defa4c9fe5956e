#pragma once
// How far a record stream is behind real time, from the arrival times of its fragments.
//
// After a stall the server does not hand its queue over at once: the old data comes in one
// fragment per read callback, within a fraction of a millisecond, each looking like a normal
// fragment while the readable size stays at one fragment. What gives the backlog away is the
// clock: more time has passed than data has been read.
//
// A fragment that arrives after the reader had been idle for at least half a period is taken
// as fresh: the stream is up to date there, and that moment becomes the reference. The
// period, not the fragment's own length, is the measure: the server cuts its fragments at
// memory-block boundaries, and a remnant of a few frames arriving a tenth of a millisecond
// after a stall is as late as the fragment before it.
// Every fragment that follows without such a wait was already waiting: the backlog is the
// time since the reference, in frames, less what has been read since. Re-anchoring on every
// fresh fragment keeps clock drift and data the server dropped (it discards beyond maxlength)
// from piling up into a phantom backlog.
//
// libpulse's own estimate (pa_stream_get_latency with interpolated timing) was tried first:
// on a monitor it reported hundreds of milliseconds for the first second or two of a stream.
//
// Threads: owned by one capture stream and used only on its callback thread. No allocation.

#include <cstdint>

namespace kwelvox::backends {

class CaptureLag {
 public:
  // rate: frames per second; periodFrames: the fragment size asked of the server.
  CaptureLag(int rate, int periodFrames) noexcept;

  // A fragment of `frames` is read at `nowMicros` (a monotonic clock). Returns the frames
  // waiting at that moment, this fragment included (at least `frames`), and counts the
  // fragment as read.
  int arrive(std::int64_t nowMicros, int frames) noexcept;

  // The reader has read everything there was and waits for the next callback.
  void idle(std::int64_t nowMicros) noexcept;

 private:
  double rate_;
  std::int64_t freshAfterMicros_;  // half a period
  bool anchored_ = false;
  std::int64_t anchorMicros_ = 0;
  double dueAtAnchor_ = 0.0;  // the fresh fragment's frames
  double readSinceAnchor_ = 0.0;
  bool idle_ = false;
  std::int64_t idleSinceMicros_ = 0;
};

}  // namespace kwelvox::backends
