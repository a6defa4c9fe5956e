#include <gtest/gtest.h>

#include <iterator>
#include <limits>
#include <numeric>
#include <vector>

#include "audio/engine/FrameRing.h"

namespace kwelvox::engine {
namespace {

struct ReadCase {
  int available, wanted, bound, waitingFor;
  ReadPlan expected;
};

TEST(PlanRead, Table) {
  const ReadCase cases[] = {
      {80, 40, 50, 0, {0, 40, 0}},     // steady: play what is asked
      {10, 40, 50, 0, {0, 10, 30}},    // underrun: what there is, then silence
      {0, 40, 50, 0, {0, 0, 40}},      // nothing at all
      {200, 40, 50, 0, {135, 40, 0}},  // too much queued: skip the oldest down to half the bound
      {90, 40, 50, 0, {0, 40, 0}},     // exactly at the bound: nothing skipped
      {20, 40, 50, 30, {0, 0, 40}},    // refilling after an underrun: wait for 30 queued
      {30, 40, 50, 30, {0, 30, 10}},   // refilled: play again
  };
  for (const auto& c : cases) {
    const ReadPlan p = planRead(c.available, c.wanted, c.bound, c.waitingFor);
    EXPECT_EQ(p.skip, c.expected.skip) << c.available << "/" << c.wanted;
    EXPECT_EQ(p.read, c.expected.read) << c.available << "/" << c.wanted;
    EXPECT_EQ(p.silence, c.expected.silence) << c.available << "/" << c.wanted;
  }
}

TEST(PlanWrite, DropsWhatDoesNotFit) {
  EXPECT_EQ(planWrite(100, 40).write, 40);
  EXPECT_EQ(planWrite(100, 40).dropped, 0);
  EXPECT_EQ(planWrite(30, 40).write, 30);
  EXPECT_EQ(planWrite(30, 40).dropped, 10);
  EXPECT_EQ(planWrite(0, 40).dropped, 40);
}

TEST(FrameRing, WrapsAroundAndCountsDrops) {
  FrameRing ring(5);
  std::vector<float> in(16);
  std::iota(in.begin(), in.end(), 0.0f);  // frames (0,1) (2,3) ...
  EXPECT_EQ(ring.write(in.data(), 4), 4);
  std::vector<float> out(8);
  ring.read(out.data(), 3);
  EXPECT_EQ(out[4], 4.0f);
  EXPECT_EQ(ring.write(in.data() + 8, 4), 4);  // wraps
  EXPECT_EQ(ring.available(), 5);
  EXPECT_EQ(ring.write(in.data(), 2), 0);
  EXPECT_EQ(ring.droppedOnWrite(), 2u);
  ring.skip(1);
  ring.read(out.data(), 4);
  EXPECT_EQ(std::vector<float>(out.begin(), out.end()), (std::vector<float>{8, 9, 10, 11, 12, 13, 14, 15}));
}

TEST(FrameRing, QueuesWhatIsNotAudioAsSilence) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    float in, out;
  };
  const Case cases[] = {
      {std::numeric_limits<float>::quiet_NaN(), 0.0f},
      {kInf, 0.0f},
      {-kInf, 0.0f},
      {3.0e38f, 0.0f},
      {-1.0e9f, 0.0f},
      {0.5f, 0.5f},
      {-1.0f, -1.0f},
      {4.0f, 4.0f},  // loud but audio: the device limits it
      {1.0e-42f, 1.0e-42f},
  };
  // Wrapped around the ring's end, so both halves of a split write are covered.
  FrameRing ring(static_cast<int>(std::size(cases)));
  std::vector<float> frames(2 * std::size(cases), 0.25f), out(frames.size());
  ring.write(frames.data(), 3);
  ring.read(out.data(), 3);
  for (size_t i = 0; i < std::size(cases); ++i) frames[2 * i] = frames[2 * i + 1] = cases[i].in;
  ASSERT_EQ(ring.write(frames.data(), static_cast<int>(std::size(cases))), static_cast<int>(std::size(cases)));
  ring.read(out.data(), static_cast<int>(std::size(cases)));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(out[2 * i], cases[i].out) << cases[i].in;
    EXPECT_EQ(out[2 * i + 1], cases[i].out) << cases[i].in;
  }
}

}  // namespace
}  // namespace kwelvox::engine
