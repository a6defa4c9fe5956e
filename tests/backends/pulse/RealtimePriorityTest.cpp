/*
 * Checks the choice and the effect of a thread's scheduling from two sides. One test feeds
 * chooseThreadPriority scripted attempts, so the fallback order and the reported line are checked
 * without touching real scheduling. The other promotes a live thread by its kernel id and compares
 * the returned result with what the kernel then reports. That outcome depends on the machine's
 * rights, so real-time, nice and normal are all accepted, and real-time is demanded only where
 * MaySetRealtime finds the process could set it itself.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "audio/backends/pulse/RealtimePriority.h"

namespace kwelvox::backends {
namespace {

using Kind = ThreadPriority::Kind;

TEST(RealtimePriority, FallsBackInOrderAndSaysWhatItGot) {
  // What each attempt does in one row: grant, refuse, throw, or be missing altogether.
  enum Outcome { kGrant, kRefuse, kThrow, kMissing };
  struct Case {
    Outcome rtkitRealtime, kernelRealtime, rtkitNice, kernelNice;
    std::string asked;  // the attempts made, in order
    Kind kind;
    std::string line;
  };
  // A grant ends the search: with R and K refused and r granted, the log must read "RKr", and k
  // stays unasked although it would grant too.
  const Case cases[] = {
      {kGrant, kGrant, kGrant, kGrant, "R", Kind::Realtime,
       "audio thread kwelvox-pulse: real-time priority 5 (SCHED_RR, RealtimeKit)"},
      {kRefuse, kGrant, kGrant, kGrant, "RK", Kind::Realtime,
       "audio thread kwelvox-pulse: real-time priority 5 (SCHED_FIFO)"},
      {kThrow, kGrant, kGrant, kGrant, "RK", Kind::Realtime,
       "audio thread kwelvox-pulse: real-time priority 5 (SCHED_FIFO)"},
      {kMissing, kGrant, kGrant, kGrant, "K", Kind::Realtime,
       "audio thread kwelvox-pulse: real-time priority 5 (SCHED_FIFO)"},
      {kRefuse, kRefuse, kGrant, kGrant, "RKr", Kind::Nice,
       "audio thread kwelvox-pulse: nice -11 (RealtimeKit)"},
      {kRefuse, kRefuse, kRefuse, kGrant, "RKrk", Kind::Nice, "audio thread kwelvox-pulse: nice -8"},
      {kRefuse, kRefuse, kRefuse, kRefuse, "RKrk", Kind::Normal,
       "audio thread kwelvox-pulse: normal priority (real-time and nice refused)"},
      {kThrow, kThrow, kThrow, kThrow, "RKrk", Kind::Normal,
       "audio thread kwelvox-pulse: normal priority (real-time and nice refused)"},
      {kMissing, kMissing, kMissing, kMissing, "", Kind::Normal,
       "audio thread kwelvox-pulse: normal priority (real-time and nice refused)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string asked;
    const auto attempt = [&asked](Outcome outcome, char name, PriorityGrant grant) -> PriorityAttempt {
      // An empty attempt leaves no letter in the log, so a missing R followed by a granting K
      // gives "K", not "RK".
      if (outcome == kMissing) return {};
      return [&asked, outcome, name, grant]() -> std::optional<PriorityGrant> {
        // Logged before the outcome is acted on, so attempts that throw or refuse still count as
        // made.
        asked += name;
        if (outcome == kThrow) throw std::runtime_error("no");
        if (outcome == kRefuse) return std::nullopt;
        return grant;
      };
    };
    const PriorityAttempts attempts{
        attempt(c.rtkitRealtime, 'R', {SCHED_RR, 5}),
        attempt(c.kernelRealtime, 'K', {SCHED_FIFO, 5}),
        attempt(c.rtkitNice, 'r', {SCHED_OTHER, -11}),
        attempt(c.kernelNice, 'k', {SCHED_OTHER, -8}),
    };
    const ThreadPriority got = chooseThreadPriority(attempts);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(describeThreadPriority("kwelvox-pulse", got), c.line);
  }
}

// True when this process may set real-time scheduling itself: CAP_SYS_NICE or RLIMIT_RTPRIO.
bool MaySetRealtime() {
  rlimit limit{};
  if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur >= 1) return true;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The mask is hexadecimal after a tab, which stoull skips. CAP_SYS_NICE is bit 23, so
    // 0000000000800000 shifts down to 1.
    if (line.rfind("CapEff:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> 23) & 1;  // CAP_SYS_NICE
  }
  return false;
}

TEST(RealtimePriority, PromotesAnotherThreadAndReportsWhatTheKernelSays) {
  std::promise<pid_t> started;
  std::promise<void> finish;
  // The thread sends its id and then blocks, which keeps that id valid while its scheduling is
  // changed and read.
  std::thread audio([&started, done = finish.get_future()] {
    started.set_value(gettid());
    done.wait();
  });
  const pid_t tid = started.get_future().get();
  const int niceBefore = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));

  const ThreadPriority got = promoteThread(tid);
  const std::string line = describeThreadPriority("test", got);
  std::fprintf(stderr, "%s\n", line.c_str());

  const int policy = sched_getscheduler(tid);
  sched_param param{};
  ASSERT_EQ(sched_getparam(tid, &param), 0);
  switch (got.kind) {
    case Kind::Realtime:
      // The kernel reports the reset-on-fork flag inside the policy value, so it is masked off
      // before comparing and checked separately below.
      EXPECT_EQ(policy & ~SCHED_RESET_ON_FORK, got.policy);
      EXPECT_NE(policy & SCHED_RESET_ON_FORK, 0) << "children of the audio thread would inherit real-time";
      EXPECT_EQ(param.sched_priority, got.level);
      EXPECT_GE(got.level, 1);
      EXPECT_LE(got.level, 5);
      break;
    case Kind::Nice:
      EXPECT_EQ(policy, SCHED_OTHER);
      EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(tid)), got.level);
      // A lower nice value means a higher priority.
      EXPECT_LT(got.level, niceBefore);
      break;
    case Kind::Normal:
      EXPECT_EQ(policy, SCHED_OTHER);
      EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(tid)), niceBefore);
      break;
  }
  if (MaySetRealtime()) {
    EXPECT_EQ(got.kind, Kind::Realtime) << line;
  }

  // Only the named thread: the caller keeps its own scheduling.
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
  // A new thread inherits its creator's nice value, so niceBefore, read from the audio thread, is
  // also the caller's own starting value.
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), niceBefore);

  // Releases the waiting thread; without it join would block forever.
  finish.set_value();
  audio.join();
}

}  // namespace
}  // namespace kwelvox::backends
