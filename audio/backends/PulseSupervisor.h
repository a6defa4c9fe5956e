#pragma once
// Keeps the program's connection to the server, and every port's stream where it belongs:
//  - the server goes away: every port falls silent, and a new connection is tried after
//    0.25 s, then at doubling intervals up to 3 s, for as long as it takes;
//  - an output's sink goes away: that output falls silent (never moved); when a sink of the
//    same name appears, on this connection or a later one, the output plays on it again;
//  - the default output changes: capture moves to the new default's monitor, unless that sink
//    is one of our outputs' (feedback), in which case capture waits for a safe default.
// Each of these says one line on stderr, and every 10 s (options.reportEvery) a line counts
// what was dropped, if anything was.
//
// Its thread sleeps between events: the server reports sinks coming and going and changes of
// its default (a subscription), streams report their loss, and the connection its failure. It
// also reads the server's state again 0.3 s after each event and every 2 s, since a server may
// announce a change before it serves it, and an event can be missed.
// Reopening a stream the server refused is tried again after a growing pause, never in a loop.
//
// Threads: the supervisor's thread does the work under mutex(); ports take it for their own
// control calls. Notify is the only call made on the mainloop thread: it takes nothing held long.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "audio/backends/PulseConnection.h"

namespace kwelvox::backends {

class PulsePlaybackPort;
class PulseLoopbackPort;

class PulseSupervisor : public std::enable_shared_from_this<PulseSupervisor> {
 public:
  static constexpr std::chrono::milliseconds kFirstRetry{250};
  static constexpr std::chrono::milliseconds kLongestRetry{3000};

  // Connects once, now. With options.carriesAudio it then keeps the connection (a thread of
  // its own); without, a lost or missing server stays lost.
  static std::shared_ptr<PulseSupervisor> start(const PulseOptions& options);
  ~PulseSupervisor();
  PulseSupervisor(const PulseSupervisor&) = delete;
  PulseSupervisor& operator=(const PulseSupervisor&) = delete;

  // Ends the thread; ports keep working on the connection there is, untended.
  void stop();

  std::mutex& mutex() { return mutex_; }
  // Mutex held: the connection now; null or dead while the server is away.
  const std::shared_ptr<PulseConnection>& connection() const { return connection_; }

  // Mutex held.
  void add(PulsePlaybackPort* port);
  void remove(PulsePlaybackPort* port);
  // `defaultSink`: the default output the port was opened for.
  void add(PulseLoopbackPort* port, const std::string& defaultSink);
  void remove(PulseLoopbackPort* port);
  // True when `sinkName` is played on by one of our outputs: capturing it would loop.
  bool playsOn(const std::string& sinkName) const;

  // Something changed; any thread, the mainloop's included.
  void notify();

  // The lines on stderr, one per event, for the ports' first opening and the supervisor's own.
  static void say(const std::string& line);
  // `name "description"`, as every line names a sink.
  static std::string describe(const std::string& name, const std::string& description);
  static std::string describe(const PulseSink& sink) { return describe(sink.name, sink.description); }
  static void sayCapturing(const PulseSink& sink, int periodFrames);
  static void sayCaptureWaits(const std::string& sinkName, const std::string& description);
  static void sayCaptureRefused(const PulseSink& sink);

 private:
  struct Baseline {  // a port's counts at the last report
    std::uint64_t dropped = 0, underflows = 0;
    bool presentThroughout = true;
  };

  explicit PulseSupervisor(const PulseOptions& options);
  PulseOptions connectionOptions();
  void run();
  // Mutex held, for the rest.
  bool connectionAlive() const;
  void lose();
  // False when the server did not answer.
  bool reconcile(std::chrono::steady_clock::time_point now);
  // Leaves a sink it may no longer capture; with `open`, captures where it now may.
  void reconcileCapture(const PulseServerState& server, std::chrono::steady_clock::time_point now, bool open);
  void reconcileOutput(PulsePlaybackPort& port, const PulseServerState& server,
                       std::chrono::steady_clock::time_point now);
  void report();
  std::chrono::steady_clock::time_point nextAttempt() const;

  PulseOptions options_;
  std::mutex mutex_;
  std::shared_ptr<PulseConnection> connection_;
  std::set<PulsePlaybackPort*> outputs_;
  PulseLoopbackPort* capture_ = nullptr;
  std::string lastDefault_;  // as last seen, for the "default changed" line
  bool captureWaitSaid_ = false;
  std::map<PulsePlaybackPort*, Baseline> baselines_;
  std::uint64_t captureLostBaseline_ = 0;
  std::chrono::steady_clock::time_point captureNextAttempt_{};
  std::chrono::milliseconds captureRetryDelay_{0};

  // Guards only the wake-up flags below, for moments: Notify takes it on the mainloop thread.
  std::mutex signalMutex_;
  std::condition_variable signal_;
  bool changed_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kwelvox::backends
