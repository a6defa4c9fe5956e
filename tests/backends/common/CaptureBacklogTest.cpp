#include <gtest/gtest.h>

#include "audio/backends/common/CaptureBacklog.h"

namespace kwelvox::backends {
namespace {

TEST(CaptureBacklog, DrainsOnceOverTheBoundDownToTheTarget) {
  struct Step {
    int backlog;
    int fragment;
    int skip;
    bool draining;  // after the step
  };
  // bound 1440, target 480: a 10 ms period at 48 kHz with a 10 ms buffer.
  CaptureBacklog gate(1440, 480);
  const Step steps[] = {
      {480, 480, 0, false},     // steady state
      {1440, 480, 0, false},    // at the bound is still fine
      {1441, 480, 480, true},   // over it: the whole oldest fragment goes
      {1000, 480, 480, true},   // below the bound, but the drain runs to the target
      {600, 480, 120, false},   // the part of this fragment beyond the target, then done
      {1000, 480, 0, false},    // between target and bound: left alone again
      {14400, 0, 0, false},     // an empty fragment changes nothing
      {14400, 480, 480, true},  // a 300 ms backlog
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "backlog " << s.backlog << " fragment " << s.fragment);
    EXPECT_EQ(gate.skip(s.backlog, s.fragment), s.skip);
    EXPECT_EQ(gate.draining(), s.draining);
  }
}

TEST(CaptureBacklog, TargetIsClampedToTheBound) {
  const CaptureBacklog gate(100, 500);
  EXPECT_EQ(gate.bound(), 100);
  EXPECT_EQ(gate.target(), 100);
}

}  // namespace
}  // namespace kwelvox::backends
