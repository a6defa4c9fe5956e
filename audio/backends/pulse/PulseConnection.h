#pragma once
// One connection to the PulseAudio server: a pa_threaded_mainloop and a pa_context on it.
//
// Threads: the mainloop runs a thread of its own ("kwelvox-pulse") that runs every libpulse
// callback, the real-time ones (RenderSource::Render, CaptureSink::Captured) included, with
// the mainloop lock held. Control calls (the engine's thread) take the lock through Lock and
// hold it only to issue requests: every wait releases it (pa_threaded_mainloop_wait), so the
// audio callbacks never wait behind a control call for longer than a request takes to queue.
// No method may be called from a libpulse callback: waiting there would stop the very loop
// that has to deliver the answer. Once connected, Connect asks for real-time scheduling for the
// mainloop thread from the calling thread (see PulseOptions::carriesAudio).
//
// Lifetime: ports keep the connection alive through a shared_ptr, so the server connection
// and the mainloop thread outlive every stream on them, whatever order the owners go in.
// A server that goes away leaves the connection dead for good; PulseSupervisor makes a new one.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/backends/common/Messages.h"

struct pa_context;
struct pa_operation;
struct pa_stream;
struct pa_threaded_mainloop;

namespace kwelvox::backends {

struct PulseOptions {
  std::string server;  // empty: libpulse's own lookup (PULSE_SERVER, the user's socket...)
  std::string clientName = "Kwelvox";
  std::chrono::milliseconds connectTimeout{3000};  // a server that accepts but never answers
  std::chrono::milliseconds requestTimeout{2000};  // any one request once connected
  // A connection that plays and captures: its mainloop thread asks for real-time scheduling
  // once connected (RealtimePriority.h), it says on stderr where it connected and what was
  // granted, and PulseBackend keeps it connected (PulseSupervisor). Off for a look-up.
  bool carriesAudio = true;
  // Called on the mainloop thread when something the supervisor watches changes: the
  // connection fails, a sink comes or goes, the server's default changes (once Subscribe has
  // been called), a stream is lost (PulseConnection::Notify). Must not block.
  std::function<void()> onChange;
  // How often PulseSupervisor says what was dropped, when anything was.
  std::chrono::milliseconds reportEvery{10000};
  // On PipeWire, queryServer reads the default output through a connection of its own: its
  // pulse service (0.3.65 seen) can go on telling a long-standing client an old default, or
  // none, while every new client is told the current one.
  bool freshDefaultOnPipeWire = true;
  // Where the lines for the user go (what it connected to, devices coming and going).
  MessageSink messages = toStderr;
};

struct PulseSink {
  std::uint32_t index = 0;
  std::string name;           // the server's name, e.g. "alsa_output.pci-0000_00_1f.3.analog-stereo"
  std::string description;    // human-readable, UTF-8
  std::string monitorSource;  // the source that carries what the sink plays
  std::uint32_t ownerModule = 0xFFFFFFFFu;  // the module that made it; PA_INVALID_INDEX for none
  std::string previousDefault;              // Kwelvox's own device: the default it took over
};

// The property Kwelvox's own device keeps the default output it took over in, so that a start
// after a crash can still give it back.
inline constexpr const char* kPreviousDefaultProperty = "kwelvox.previous_default";

struct PulseServerState {
  std::string serverName;  // e.g. "pulseaudio", "PulseAudio (on PipeWire 0.3.65)"
  std::string serverVersion;
  std::string defaultSink;       // empty when the server has none
  std::vector<PulseSink> sinks;  // sink index order
};

// Bytes in one stereo float32 frame, the only format the ports use.
inline constexpr std::size_t kFrameBytes = 2 * sizeof(float);

class PulseConnection {
 public:
  // Holds the mainloop lock for a scope. Recursive; never take it on the mainloop thread.
  class Lock {
   public:
    explicit Lock(PulseConnection& connection);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    PulseConnection& connection_;
  };

  // Connects within options.connectTimeout; null when no server answered in time.
  static std::shared_ptr<PulseConnection> connect(const PulseOptions& options);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // Lock held. False once the server has gone away.
  bool alive() const;

  // The default sink and the sinks, or nothing when the server does not answer in time.
  // Takes the lock itself.
  std::optional<PulseServerState> queryServer();

  // Lock held. Waits, releasing the lock, until done() or the timeout or the server going
  // away; returns done(). Anything that changes what done() reads must call wake().
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  // Lock held. Waits for the operation to finish and unrefs it; on timeout it is cancelled
  // (its callback will not run). False on timeout, on a null operation or a lost server.
  bool complete(pa_operation* operation);

  // Wakes waitUntil; any thread (on the mainloop thread from callbacks).
  void wake();

  // Wakes waitUntil and calls options.onChange; any thread.
  void notify();

  // Lock held. Asks the server to report sinks coming and going and changes of its default
  // (they reach options.onChange). False when it refused or did not answer.
  bool subscribe();

  // Takes the lock. Loads a module; its index, or nothing when refused or unanswered.
  std::optional<std::uint32_t> loadModule(const std::string& name, const std::string& arguments);
  // Take the lock. False when refused or unanswered.
  bool unloadModule(std::uint32_t index);
  bool setDefaultSink(const std::string& name);

  // A stream operation's completion callback; `connection` is the PulseConnection to wake.
  static void wakeOnStreamSuccess(pa_stream*, int success, void* connection);

  // --- One stream's life, the same for playback and capture. ---
  // Lock held. Waits until a stream just connected is ready; false when it failed or timed out.
  bool waitUntilReady(pa_stream* stream);
  // Lock held. Uncorks a ready stream and waits for the server to confirm; false otherwise.
  bool uncork(pa_stream* stream);
  // Takes the lock. Clears the stream's callbacks, disconnects and frees it. Callbacks run only
  // on the mainloop thread with the lock held, so once cleared here none runs again, and none
  // is running now.
  void release(pa_stream* stream);
  // A stream's state callback: a stream no longer good is `lost`, and Notify says so; any
  // other change only wakes waiters.
  void streamStateChanged(pa_stream* stream, std::atomic<bool>& lost);
  // The same for a context operation.
  static void wakeOnSuccess(pa_context*, int success, void* connection);
  // Lock held. A new stereo float stream named `name`, as the server's mixers (pavucontrol,
  // the desktop's sound settings) list it, with the media role the server's policies go by.
  // Null when refused.
  pa_stream* newStream(const std::string& name, int rate);

  pa_context* context() const { return context_; }
  pa_threaded_mainloop* mainloop() const { return mainloop_; }
  const PulseOptions& options() const { return options_; }

 private:
  explicit PulseConnection(const PulseOptions& options);
  bool start();
  static void onContextState(pa_context* context, void* self);

  PulseOptions options_;
  pa_threaded_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
  bool threadRunning_ = false;
};

}  // namespace kwelvox::backends
