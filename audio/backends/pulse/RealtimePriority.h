#pragma once
// Real-time scheduling for a thread that moves audio, asked for the way desktop audio programs
// do: RealtimeKit over the system bus where it runs, else the kernel directly, else a high nice
// level, else nothing. Every refusal is quiet; the caller reports the outcome in one line.
//
// Threads: control thread only, never an audio thread. The thread to promote is named by its
// kernel thread id (gettid()), so one thread promotes another. Without a system bus or without
// RealtimeKit the D-Bus steps fail at once; a bus that is there but slow costs up to 500 ms
// per call, a few calls in all.

#include <sched.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kwelvox::backends {

// What the thread has after a request was granted, as the kernel reports it.
struct PriorityGrant {
  int policy = SCHED_OTHER;  // SCHED_OTHER, SCHED_FIFO or SCHED_RR, without SCHED_RESET_ON_FORK
  int level = 0;             // the real-time priority under SCHED_FIFO/SCHED_RR, else the nice level
};

// One way of asking: what was granted, or nothing when refused.
using PriorityAttempt = std::function<std::optional<PriorityGrant>()>;

// The ways of asking for one thread; an empty one counts as refused.
struct PriorityAttempts {
  PriorityAttempt realtimeKitRealtime;
  PriorityAttempt kernelRealtime;
  PriorityAttempt realtimeKitNice;
  PriorityAttempt kernelNice;
};

struct ThreadPriority {
  enum class Kind { Normal, Realtime, Nice };
  enum class Via { Kernel, RealtimeKit };

  Kind kind = Kind::Normal;
  int policy = SCHED_OTHER;  // as in PriorityGrant
  int level = 0;             // Realtime: the real-time priority; Nice: the nice level; Normal: 0
  Via via = Via::Kernel;     // who granted it
};

// Tries the attempts in the order of PriorityAttempts and keeps the first grant. An attempt that
// throws counts as refused: a thread left at normal priority still plays.
ThreadPriority chooseThreadPriority(const PriorityAttempts& attempts) noexcept;

// The line for the user, e.g. "audio thread kwelvox-pulse: real-time priority 5 (SCHED_FIFO)".
std::string describeThreadPriority(std::string_view threadName, const ThreadPriority& priority);

// The real attempts for thread `tid` of this process. The RealtimeKit ones share one private
// system-bus connection, opened on first use and closed with the last copy of the attempts.
// The RealtimeKit real-time one lowers this process's RLIMIT_RTTIME to RealtimeKit's maximum
// first, as RealtimeKit requires.
PriorityAttempts systemPriorityAttempts(pid_t tid);

// chooseThreadPriority(systemPriorityAttempts(tid)).
ThreadPriority promoteThread(pid_t tid);

}  // namespace kwelvox::backends
