#include <gtest/gtest.h>

#include "audio/backends/pulse/CaptureLag.h"

namespace kwelvox::backends {
namespace {

constexpr std::int64_t kMs = 1000;  // microseconds

TEST(CaptureLag, CountsWhatIsWaitingFromTheClock) {
  struct Step {
    std::int64_t at;  // microseconds
    int frames;       // 0: the reader goes idle at `at`
    int waiting;
  };
  // 48 kHz, 480-frame (10 ms) fragments.
  const Step steps[] = {
      {0, 480, 480},  // the first fragment is on time by definition
      {0, 0, 0},
      {10 * kMs, 480, 480},  // waited for: fresh
      {10 * kMs, 480, 480},  // a second one in the same callback: the server's jitter
      {10 * kMs, 0, 0},
      {20 * kMs, 480, 480},
      // The reader stalls 300 ms inside its callback; then the server's queue comes in a
      // burst, one fragment per callback with no wait between them.
      // The first piece may be a remnant of a few frames, cut at a memory-block boundary and
      // read a tenth of a millisecond after the stall: as late as the rest.
      {320 * kMs, 0, 0},
      {320 * kMs + 100, 7, 14405},
      {320 * kMs + 100, 0, 0},
      {320 * kMs + 200, 473, 14403},
      {320 * kMs + 200, 0, 0},
      {320 * kMs + 200, 480, 13930},
      {320 * kMs + 200, 0, 0},
      {320 * kMs + 200, 13450, 13450},
      {320 * kMs + 200, 0, 0},
      {330 * kMs, 480, 480},  // waited for again: caught up
      {330 * kMs, 0, 0},
      {331 * kMs, 480, 480},  // early, after a short wait: never less than itself
  };
  CaptureLag lag(48000, 480);
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "at " << s.at << " us");
    if (s.frames == 0) {
      lag.idle(s.at);
    } else {
      EXPECT_EQ(lag.arrive(s.at, s.frames), s.waiting);
    }
  }
}

TEST(CaptureLag, DataTheServerDroppedIsNotABacklogForLong) {
  CaptureLag lag(48000, 480);
  lag.arrive(0, 480);
  lag.idle(0);
  lag.arrive(10 * kMs, 480);
  lag.idle(310 * kMs);  // that callback stalled for 300 ms
  // Only 120 ms of the stall survived in the server's queue: it all looks late...
  for (int i = 0; i < 12; ++i) EXPECT_EQ(lag.arrive(310 * kMs, 480), 14400 - i * 480);
  lag.idle(310 * kMs);
  // ...until the reader has to wait again: then it is up to date.
  EXPECT_EQ(lag.arrive(320 * kMs, 480), 480);
}

}  // namespace
}  // namespace kwelvox::backends
