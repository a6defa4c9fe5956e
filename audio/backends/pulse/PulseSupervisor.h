#pragma once
// Keeps the program's connection to the server, and carries out for it what the device rules
// (audio/backends/common/DeviceRules.h) decide: every output on its own sink, the capture on
// the default output's monitor, across the server going away and coming back, sinks unplugged
// and plugged again, and changes of the default. Every 10 s (options.reportEvery) a line counts
// what was dropped, if anything was.
//
// Its thread sleeps between events: the server reports sinks coming and going and changes of
// its default (a subscription), streams report their loss, and the connection its failure. It
// also reads the server's state again 0.3 s after each event and every 2 s, since a server may
// announce a change before it serves it, and an event can be missed. While there is no server
// it tries to connect as often as the rules say.
//
// Threads: the supervisor's thread does the work under mutex(); ports take it for their own
// control calls. Notify is the only call made on the mainloop thread: it takes nothing held long.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/backends/common/DeviceRules.h"
#include "audio/backends/pulse/PulseConnection.h"

namespace kwelvox::backends {

class PulsePlaybackPort;
class PulseLoopbackPort;

class PulseSupervisor : public std::enable_shared_from_this<PulseSupervisor>, private DeviceActions {
 public:
  // Connects once, now. With options.carriesAudio it then keeps the connection (a thread of
  // its own); without, a lost or missing server stays lost.
  static std::shared_ptr<PulseSupervisor> start(const PulseOptions& options);
  ~PulseSupervisor() override;
  PulseSupervisor(const PulseSupervisor&) = delete;
  PulseSupervisor& operator=(const PulseSupervisor&) = delete;

  // Ends the thread; ports keep working on the connection there is, untended.
  void stop();

  std::mutex& mutex() { return mutex_; }
  // Mutex held: the connection now; null or dead while the server is away.
  const std::shared_ptr<PulseConnection>& connection() const { return connection_; }
  const MessageSink& messages() const { return options_.messages; }

  // Mutex held. A port added is opened (or said to wait) at once, if the server is there.
  void add(PulsePlaybackPort* port);
  void remove(PulsePlaybackPort* port);
  void add(PulseLoopbackPort* port);
  void remove(PulseLoopbackPort* port);

  // Something changed; any thread, the mainloop's included.
  void notify();

  // At exit: gives the default output back to the device Kwelvox's own device took it from,
  // if that is still there, and removes Kwelvox's device. Takes the mutex.
  void releaseOwnInput();

 private:
  struct Baseline {  // a port's counts at the last report
    std::uint64_t dropped = 0, underflows = 0, streams = 0;
    bool present = true;
  };

  explicit PulseSupervisor(const PulseOptions& options);
  PulseOptions connectionOptions();
  void run();
  // Mutex held, for the rest.
  bool connectionAlive() const;
  // One look by the rules at the server as it is now; false when the server did not answer.
  bool look(std::chrono::steady_clock::time_point now);
  // The rules' look while there is no server: every port falls silent; returns when to try again.
  std::chrono::steady_clock::time_point lookWithoutServer(std::chrono::steady_clock::time_point now);
  void report();
  PulsePlaybackPort* findOutput(PortKey key) const;
  // Makes Kwelvox's own device where the server has none, and makes it the default output:
  // each once per connection. True when the state it was given changed.
  bool keepOwnInput(const PulseServerState& state);
  void giveBackOwnInput();

  bool openOutput(PortKey output) override;
  void closeOutput(PortKey output) override;
  bool openCapture(const ListedDevice& device) override;
  void closeCapture() override;
  int capturePeriodFrames() override;

  PulseOptions options_;
  std::mutex mutex_;
  std::shared_ptr<PulseConnection> connection_;
  DeviceRules rules_;
  std::set<PulsePlaybackPort*> outputs_;
  PulseLoopbackPort* capture_ = nullptr;
  // The capture takes Kwelvox's own device (input=virtual): whether it was made (or found) and
  // made the default on the connection there is (both forgotten with the server), and the
  // default it took over.
  bool ownInput_ = false;
  bool ownInputMade_ = false;
  bool defaultTaken_ = false;
  std::string defaultBefore_;
  std::vector<PulseSink> sinks_;  // as the last look saw them
  std::chrono::steady_clock::time_point nextAttempt_ = std::chrono::steady_clock::time_point::max();
  std::map<PulsePlaybackPort*, Baseline> baselines_;
  std::uint64_t captureLostBaseline_ = 0;

  // Guards only the wake-up flags below, for moments: Notify takes it on the mainloop thread.
  std::mutex signalMutex_;
  std::condition_variable signal_;
  bool changed_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kwelvox::backends
