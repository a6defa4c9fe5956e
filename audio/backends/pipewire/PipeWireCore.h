#pragma once
// One connection to the PipeWire server: a pw_thread_loop, a context, a core and its registry.
//
// It keeps what the registry says about the audio sinks (nodes of media.class Audio/Sink) and
// what the "default" metadata says the default sink is, as the server announces them; a
// snapshot of both is one state() call away, read under the loop's lock. sync() makes sure
// every announcement the server made before the call has arrived.
//
// Threads: the loop runs a thread of its own ("kwelvox-pipewire") that runs every PipeWire
// callback except the streams' process callbacks, which run in PipeWire's real-time data
// thread. Control calls take the loop's lock through Lock and hold it only to issue requests:
// waiting releases it. No method may be called from a PipeWire callback.
//
// Lifetime: streams keep the core alive through a shared_ptr. A server that goes away leaves
// the core dead for good; PipeWireSupervisor makes a new one.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/backends/common/Messages.h"

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_registry;
struct pw_metadata;
struct pw_stream;
struct pw_properties;
struct spa_dict;

namespace kwelvox::backends {

struct PipeWireOptions {
  std::string clientName = "Kwelvox";
  std::chrono::milliseconds connectTimeout{3000};
  std::chrono::milliseconds requestTimeout{2000};
  // A connection that plays and captures: it says on stderr where it connected, and
  // PipeWireBackend keeps it connected. Off for a look-up.
  bool carriesAudio = true;
  // Called on the loop's thread when something the supervisor watches changes: the server
  // goes away, a sink comes or goes, the default changes, a stream is lost. Must not block.
  std::function<void()> onChange;
  std::chrono::milliseconds reportEvery{10000};
  MessageSink messages = toStderr;
};

struct PipeWireSink {
  std::uint32_t id = 0;      // the node's global id: pipewire-pulse's sink index, so its order
  std::string name;          // node.name
  std::string description;   // node.description (else node.nick, else node.name)
  std::string previousDefault;  // Kwelvox's own device: the default it took over
};

struct PipeWireState {
  std::string version;           // the server's, e.g. "0.3.65"
  std::string defaultSink;       // node.name; empty when there is none
  std::vector<PipeWireSink> sinks;  // by id
};

class PipeWireCore {
 public:
  class Lock {
   public:
    explicit Lock(PipeWireCore& core);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    PipeWireCore& core_;
  };

  // True when a PipeWire server answers now (for choosing the backend); quiet.
  static bool serverAnswers(std::chrono::milliseconds timeout);

  // Connects within options.connectTimeout; null when no server answered in time.
  static std::shared_ptr<PipeWireCore> connect(const PipeWireOptions& options);
  ~PipeWireCore();
  PipeWireCore(const PipeWireCore&) = delete;
  PipeWireCore& operator=(const PipeWireCore&) = delete;

  // Any thread. False once the server has gone away.
  bool alive() const { return alive_.load(std::memory_order_relaxed); }

  // The sinks and the default, once every announcement made so far has arrived; nothing when
  // the server does not answer in time. Takes the lock itself.
  std::optional<PipeWireState> state();

  // Lock held. Waits, releasing the lock, until done() or the timeout or the server going
  // away; returns done(). Whatever changes what done() reads must call wake().
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Any thread, the loop's included.
  void wake();
  void notify();

  // Take the lock. A null sink of Kwelvox's own that stays after the program (object.linger),
  // remembering `previousDefault`; the default's name to set; a node to remove by id.
  bool makeOwnSink(const std::string& name, const std::string& description, const std::string& previousDefault);
  bool setDefaultSink(const std::string& name);
  bool destroyNode(std::uint32_t id);

  // Lock held. The properties every stream of ours carries (who we are, the media role).
  pw_properties* streamProperties(const std::string& name) const;
  pw_core* core() const { return core_; }
  pw_thread_loop* loop() const { return loop_; }
  const PipeWireOptions& options() const { return options_; }

  // The registry's and the metadata's callbacks; the loop's thread.
  void onGlobal(std::uint32_t id, const char* type, const spa_dict* props);
  void onGlobalRemoved(std::uint32_t id);
  void onDefault(const char* key, const char* value);
  void onDone(std::uint32_t id, int seq);
  void onError(std::uint32_t id, int res, const char* message);
  void onInfo(const char* version, const char* name);

 private:
  explicit PipeWireCore(const PipeWireOptions& options);
  bool start();
  bool sync();

  PipeWireOptions options_;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  pw_metadata* metadata_ = nullptr;  // the "default" metadata, once announced
  std::uint32_t metadataId_ = 0;
  // Listeners' storage (spa_hook), opaque here.
  struct Hooks;
  std::unique_ptr<Hooks> hooks_;
  std::atomic<bool> alive_{false};
  // Loop's lock.
  std::map<std::uint32_t, PipeWireSink> sinks_;
  std::string defaultSink_, configuredSink_;
  std::string version_, serverName_;
  int doneSeq_ = 0;  // the latest answer to a sync
  bool doneSeen_ = false;
};

}  // namespace kwelvox::backends
