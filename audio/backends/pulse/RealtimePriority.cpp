#include "audio/backends/pulse/RealtimePriority.h"

#include <dbus/dbus.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>

namespace kwelvox::backends {

namespace {

// Above every normal thread, and not above the sound server's own real-time threads (PulseAudio
// runs at 5 by default, PipeWire higher): the server must never wait behind one of its clients.
constexpr int kRealtimePriority = 5;
// PulseAudio's own default nice level for its threads when it may not have real-time.
constexpr int kNiceLevel = -11;

constexpr const char* kRtkitService = "org.freedesktop.RealtimeKit1";
constexpr const char* kRtkitPath = "/org/freedesktop/RealtimeKit1";
constexpr const char* kRtkitInterface = "org.freedesktop.RealtimeKit1";
// Per call; RealtimeKit answers in well under a millisecond when it runs at all.
constexpr int kBusTimeoutMs = 500;

std::optional<PriorityGrant> realtimeNow(pid_t tid) {
  const int policy = sched_getscheduler(tid);
  if (policy < 0) return std::nullopt;
  const int base = policy & ~SCHED_RESET_ON_FORK;
  sched_param param{};
  if ((base != SCHED_FIFO && base != SCHED_RR) || sched_getparam(tid, &param) != 0) return std::nullopt;
  return PriorityGrant{base, param.sched_priority};
}

std::optional<int> niceNow(pid_t tid) {
  errno = 0;  // -1 is a valid nice level: only errno tells a failure
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (errno != 0) return std::nullopt;
  return nice;
}

// A grant only when the thread's nice level went down from `before`.
std::optional<PriorityGrant> niceLoweredFrom(pid_t tid, int before) {
  const std::optional<int> after = niceNow(tid);
  if (!after || *after >= before) return std::nullopt;
  return PriorityGrant{SCHED_OTHER, *after};
}

// RealtimeKit gives real-time only to a process that cannot run a real-time thread longer
// than RTTimeUSecMax without blocking (its hard RLIMIT_RTTIME). Lowers only, never raises.
void capRealtimeCpuTime(std::int64_t usecMax) {
  rlimit limit{};
  if (usecMax <= 0 || getrlimit(RLIMIT_RTTIME, &limit) != 0) return;
  const auto cap = static_cast<rlim_t>(usecMax);
  if (limit.rlim_cur <= cap && limit.rlim_max <= cap) return;
  limit.rlim_cur = std::min(limit.rlim_cur, cap);
  limit.rlim_max = std::min(limit.rlim_max, cap);
  setrlimit(RLIMIT_RTTIME, &limit);  // refused: RealtimeKit refuses in turn
}

// A private connection to the system bus for one promotion: private, so that closing it
// cannot take a shared connection away from anything else in the process.
class RealtimeKit {
 public:
  RealtimeKit() = default;
  ~RealtimeKit() {
    if (!connection_) return;
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
  }
  RealtimeKit(const RealtimeKit&) = delete;
  RealtimeKit& operator=(const RealtimeKit&) = delete;

  // An int32 or int64 property of RealtimeKit; nothing without the bus or the service.
  std::optional<std::int64_t> property(const char* name) {
    DBusMessage* call =
        dbus_message_new_method_call(kRtkitService, kRtkitPath, "org.freedesktop.DBus.Properties", "Get");
    if (!call) return std::nullopt;
    const char* interface = kRtkitInterface;
    if (!dbus_message_append_args(call, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
      dbus_message_unref(call);
      return std::nullopt;
    }
    DBusMessage* reply = send(call);
    if (!reply) return std::nullopt;
    std::optional<std::int64_t> value;
    DBusMessageIter args;
    DBusMessageIter variant;
    if (dbus_message_iter_init(reply, &args) && dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_VARIANT) {
      dbus_message_iter_recurse(&args, &variant);
      if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_INT32) {
        dbus_int32_t v = 0;
        dbus_message_iter_get_basic(&variant, &v);
        value = v;
      } else if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_INT64) {
        dbus_int64_t v = 0;
        dbus_message_iter_get_basic(&variant, &v);
        value = v;
      }
    }
    dbus_message_unref(reply);
    return value;
  }

  // MakeThreadRealtime(t, u) or MakeThreadHighPriority(t, i): `type` and `value` are the second argument.
  bool call(const char* method, pid_t tid, int type, const void* value) {
    DBusMessage* call = dbus_message_new_method_call(kRtkitService, kRtkitPath, kRtkitInterface, method);
    if (!call) return false;
    const auto thread = static_cast<dbus_uint64_t>(tid);
    if (!dbus_message_append_args(call, DBUS_TYPE_UINT64, &thread, type, value, DBUS_TYPE_INVALID)) {
      dbus_message_unref(call);
      return false;
    }
    DBusMessage* reply = send(call);
    if (!reply) return false;
    dbus_message_unref(reply);
    return true;
  }

 private:
  // Takes `call`; the reply, or null on any error (no bus, no RealtimeKit, refusal, timeout).
  DBusMessage* send(DBusMessage* call) {
    DBusConnection* bus = connection();
    DBusMessage* reply = nullptr;
    if (bus) {
      DBusError error;
      dbus_error_init(&error);
      reply = dbus_connection_send_with_reply_and_block(bus, call, kBusTimeoutMs, &error);
      dbus_error_free(&error);
    }
    dbus_message_unref(call);
    return reply;
  }

  // Opened once: a missing bus is not asked for again by the next attempt. Weak spot: the
  // bus's Hello inside dbus_bus_get_private has libdbus's default timeout (25 s), so a bus
  // daemon that accepts the connection and then hangs would hold the caller that long.
  DBusConnection* connection() {
    if (opened_) return connection_;
    opened_ = true;
    dbus_threads_init_default();
    DBusError error;
    dbus_error_init(&error);
    connection_ = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
    dbus_error_free(&error);
    // Bus connections end the process when the bus goes away unless told otherwise.
    if (connection_) dbus_connection_set_exit_on_disconnect(connection_, FALSE);
    return connection_;
  }

  DBusConnection* connection_ = nullptr;
  bool opened_ = false;
};

std::optional<PriorityGrant> realtimeKitRealtime(RealtimeKit& rtkit, pid_t tid) {
  const std::optional<std::int64_t> rttimeMax = rtkit.property("RTTimeUSecMax");
  if (!rttimeMax) return std::nullopt;  // no bus or no RealtimeKit
  capRealtimeCpuTime(*rttimeMax);
  std::int64_t priority = kRealtimePriority;
  if (const std::optional<std::int64_t> max = rtkit.property("MaxRealtimePriority")) {
    priority = std::min(priority, *max);
  }
  if (priority < 1) return std::nullopt;
  const auto value = static_cast<dbus_uint32_t>(priority);
  if (!rtkit.call("MakeThreadRealtime", tid, DBUS_TYPE_UINT32, &value)) return std::nullopt;
  return realtimeNow(tid);
}

std::optional<PriorityGrant> realtimeKitNice(RealtimeKit& rtkit, pid_t tid) {
  const std::optional<int> before = niceNow(tid);
  if (!before) return std::nullopt;
  std::int64_t nice = kNiceLevel;
  if (const std::optional<std::int64_t> min = rtkit.property("MinNiceLevel")) nice = std::max(nice, *min);
  if (nice >= *before) return std::nullopt;
  const auto value = static_cast<dbus_int32_t>(nice);
  if (!rtkit.call("MakeThreadHighPriority", tid, DBUS_TYPE_INT32, &value)) return std::nullopt;
  return niceLoweredFrom(tid, *before);
}

std::optional<PriorityGrant> kernelRealtime(pid_t tid) {
  // Reset on fork: a process or thread the audio thread starts must not inherit real-time.
  constexpr int kPolicy = SCHED_FIFO | SCHED_RESET_ON_FORK;
  sched_param param{};
  param.sched_priority = std::min(kRealtimePriority, sched_get_priority_max(SCHED_FIFO));
  if (sched_setscheduler(tid, kPolicy, &param) != 0) {
    // Without CAP_SYS_NICE the ceiling is RLIMIT_RTPRIO; 0 means no real-time at all.
    rlimit limit{};
    if (getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur < 1) return std::nullopt;
    if (limit.rlim_cur >= static_cast<rlim_t>(param.sched_priority)) return std::nullopt;
    param.sched_priority = static_cast<int>(limit.rlim_cur);
    if (sched_setscheduler(tid, kPolicy, &param) != 0) return std::nullopt;
  }
  return realtimeNow(tid);
}

std::optional<PriorityGrant> kernelNice(pid_t tid) {
  const std::optional<int> before = niceNow(tid);
  // Already as high or higher (a process started under nice, say): setting ours would lower it.
  if (!before || *before <= kNiceLevel) return std::nullopt;
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), kNiceLevel) != 0) {
    // Without CAP_SYS_NICE the floor is 20 - RLIMIT_NICE.
    rlimit limit{};
    if (getrlimit(RLIMIT_NICE, &limit) != 0) return std::nullopt;
    const int floor = 20 - static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 40));
    const int nice = std::max(kNiceLevel, floor);
    if (nice >= *before || setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) != 0) return std::nullopt;
  }
  return niceLoweredFrom(tid, *before);
}

const char* policyName(int policy) {
  switch (policy) {
    case SCHED_FIFO:
      return "SCHED_FIFO";
    case SCHED_RR:
      return "SCHED_RR";
    default:
      return "SCHED_OTHER";
  }
}

}  // namespace

ThreadPriority chooseThreadPriority(const PriorityAttempts& attempts) noexcept {
  // RealtimeKit first: on a desktop it is the system's own policy on who gets real-time, and
  // its watchdog demotes real-time threads that starve the machine, a guard a thread we set
  // to SCHED_FIFO ourselves does not have. Where it does not run (no system bus, a container,
  // a root session) the kernel's limits decide. Real-time before nice: only real-time lets the
  // thread pre-empt busy normal threads the moment its data is due; nice merely weighs its
  // share of the CPU. RealtimeKit's nice before our own for the same reason as above, and
  // because it may grant what RLIMIT_NICE does not.
  struct Step {
    const PriorityAttempt& attempt;
    ThreadPriority::Kind kind;
    ThreadPriority::Via via;
  };
  using Kind = ThreadPriority::Kind;
  using Via = ThreadPriority::Via;
  const Step steps[] = {
      {attempts.realtimeKitRealtime, Kind::Realtime, Via::RealtimeKit},
      {attempts.kernelRealtime, Kind::Realtime, Via::Kernel},
      {attempts.realtimeKitNice, Kind::Nice, Via::RealtimeKit},
      {attempts.kernelNice, Kind::Nice, Via::Kernel},
  };
  for (const Step& step : steps) {
    if (!step.attempt) continue;
    std::optional<PriorityGrant> grant;
    try {
      grant = step.attempt();
    } catch (...) {
      continue;
    }
    if (grant) return ThreadPriority{step.kind, grant->policy, grant->level, step.via};
  }
  return ThreadPriority{};
}

std::string describeThreadPriority(std::string_view threadName, const ThreadPriority& priority) {
  std::string line = "audio thread ";
  line += threadName;
  line += ": ";
  const bool rtkit = priority.via == ThreadPriority::Via::RealtimeKit;
  switch (priority.kind) {
    case ThreadPriority::Kind::Realtime:
      line += "real-time priority " + std::to_string(priority.level) + " (" + policyName(priority.policy);
      line += rtkit ? ", RealtimeKit)" : ")";
      break;
    case ThreadPriority::Kind::Nice:
      line += "nice " + std::to_string(priority.level);
      if (rtkit) line += " (RealtimeKit)";
      break;
    case ThreadPriority::Kind::Normal:
      line += "normal priority (real-time and nice refused)";
      break;
  }
  return line;
}

PriorityAttempts systemPriorityAttempts(pid_t tid) {
  auto rtkit = std::make_shared<RealtimeKit>();
  return PriorityAttempts{
      [rtkit, tid] { return realtimeKitRealtime(*rtkit, tid); },
      [tid] { return kernelRealtime(tid); },
      [rtkit, tid] { return realtimeKitNice(*rtkit, tid); },
      [tid] { return kernelNice(tid); },
  };
}

ThreadPriority promoteThread(pid_t tid) { return chooseThreadPriority(systemPriorityAttempts(tid)); }

}  // namespace kwelvox::backends
