/*
 * Runs playback and capture ports over a PipeWire connection that may drop and come back. A
 * supervisor, shared by the backend and its ports, reads the server's state, packs it into a
 * snapshot for the device rules, and opens or closes the ports' streams as they decide. Its thread
 * looks again after events, at retry times and at regular polls, and reconnects when the
 * connection is gone. One mutex covers the connection, the rules and the streams; another covers
 * only the wake-up flags. Ports unregister in their destructors, which keeps the supervisor's raw
 * pointers valid.
 */
#include "audio/backends/pipewire/PipeWireBackend.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "audio/SoundServer.h"
#include "audio/backends/common/DeviceRules.h"
#include "audio/backends/pipewire/PipeWireStream.h"

namespace kwelvox::backends {

namespace {

using Clock = std::chrono::steady_clock;

// The wait before asking again when the server's state could not be read.
constexpr std::chrono::seconds kQueryRetry{1};
// The state is read again a moment after each event (a sink is announced before its ports
// are), and every few seconds in case an event was missed.
constexpr std::chrono::milliseconds kFollowUp{300};
constexpr std::chrono::seconds kPollEvery{2};
// Kwelvox's own device is made, and made the default, once the server has settled: no sink
// came or went and the default stayed for this long. A server that starts (or restarts) brings
// its devices up and has its default restored over a moment; taken before that, the default
// would go to whatever the restore names right after.
constexpr std::chrono::seconds kSettleFor{1};
constexpr const char* kDefaultPlaybackName = "Kwelvox Playback";
constexpr const char* kCaptureStreamName = "Kwelvox Capture";

// The pointer leads into state.sinks, so it is valid only until that state is changed or replaced.
const PipeWireSink* findSink(const PipeWireState& state, const std::string& name) {
  const auto found = std::find_if(state.sinks.begin(), state.sinks.end(), [&](const PipeWireSink& s) { return s.name == name; });
  return found == state.sinks.end() ? nullptr : &*found;
}

}  // namespace

// The supervisor and the ports refer to each other, so the supervisor's methods that call into a
// port are defined after both port classes.
class PipeWireOutputPort;
class PipeWireCapturePort;

// Keeps the connection and carries out what the device rules decide (see PulseSupervisor for
// the same on the PulseAudio backend). Its thread does the work under mutex(); ports take it for
// their own control calls; notify() is the only call made on the loop's thread.
class PipeWireSupervisor : public std::enable_shared_from_this<PipeWireSupervisor>, private DeviceActions {
 public:
  // Connects once before the thread exists, so a server that is already up can be used as soon as
  // this returns. A failed connection leaves core_ empty for run() to try again. Without
  // carriesAudio there is no thread, and so no polling or reconnecting.
  static std::shared_ptr<PipeWireSupervisor> start(const PipeWireOptions& options) {
    std::shared_ptr<PipeWireSupervisor> s(new PipeWireSupervisor(options));
    std::shared_ptr<PipeWireCore> core = PipeWireCore::connect(s->coreOptions());
    {
      std::lock_guard lock(s->mutex_);
      s->core_ = std::move(core);
    }
    // The thread gets a raw pointer: a shared one would keep the supervisor alive while the thread
    // runs, and the destructor that ends the thread would not be reached.
    if (options.carriesAudio) s->thread_ = std::thread([raw = s.get()] { raw->run(); });
    return s;
  }
  // The thread is joined first, so run() no longer uses core_ when it is dropped.
  ~PipeWireSupervisor() override {
    stop();
    std::lock_guard lock(mutex_);
    core_.reset();
  }

  // May be called twice, by the backend and again by the destructor; the second call finds no
  // joinable thread. The flag is set under signalMutex_ so that run() cannot miss it between
  // testing its predicate and going to sleep.
  void stop() {
    {
      std::lock_guard lock(signalMutex_);
      stopping_ = true;
    }
    signal_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  std::mutex& mutex() { return mutex_; }
  const std::shared_ptr<PipeWireCore>& core() const { return core_; }
  const MessageSink& messages() const { return options_.messages; }
  bool alive() const { return core_ && core_->alive(); }

  void add(PipeWireOutputPort* port);
  void remove(PipeWireOutputPort* port);
  void add(PipeWireCapturePort* port);
  void remove(PipeWireCapturePort* port);

  // Takes only signalMutex_, so the loop's thread does not have to wait for control work done
  // under mutex_. Events that arrive close together collapse into one flag and one look.
  void notify() {
    {
      std::lock_guard lock(signalMutex_);
      changed_ = true;
    }
    signal_.notify_one();
  }

  void releaseOwnInput() {
    std::lock_guard lock(mutex_);
    giveBackOwnInput();
  }

 private:
  // An output's counters as the last report left them; report() tells the growth since then, not
  // the totals.
  struct Baseline {
    std::uint64_t dropped = 0, underflows = 0, streams = 0;
    bool present = true;
  };

  explicit PipeWireSupervisor(const PipeWireOptions& options)
      : options_(options), rules_(options.messages, Wording{"the server", "the server", true}) {}

  // Used for every connection, the first and the later ones, so that each new one reports its
  // changes here too. The callback is set only when there is a thread to wake.
  PipeWireOptions coreOptions() {
    PipeWireOptions o = options_;
    if (o.carriesAudio) o.onChange = [this] { notify(); };
    return o;
  }

  void run();
  bool look(Clock::time_point now);
  Clock::time_point lookWithoutServer(Clock::time_point now);
  bool keepOwnInput(const PipeWireState& state);
  void giveBackOwnInput();
  void report();
  PipeWireOutputPort* findOutput(PortKey key) const;

  bool openOutput(PortKey output) override;
  void closeOutput(PortKey output) override;
  bool openCapture(const ListedDevice& device) override;
  void closeCapture() override;
  int capturePeriodFrames() override;

  PipeWireOptions options_;
  std::mutex mutex_;
  std::shared_ptr<PipeWireCore> core_;
  DeviceRules rules_;
  // Neither the outputs nor the capture are owned: a port takes itself out in its destructor.
  std::set<PipeWireOutputPort*> outputs_;
  PipeWireCapturePort* capture_ = nullptr;
  // ownInput_ says that the capture wants the program's own device. The other two say that making
  // or adopting it, and making it the default, were already tried on this server; they are cleared
  // when the server goes, while ownInput_ stays.
  bool ownInput_ = false, ownInputMade_ = false, defaultTaken_ = false;
  // The default to restore when the own device is given up; empty when there is none to go back
  // to.
  std::string defaultBefore_;
  std::vector<std::string> lastSinks_;  // names, and the default last: as the last look saw them
  Clock::time_point lastServerChange_{};
  // When a refused stream or the settling time calls for another look; max() when only an event or
  // the poll does.
  Clock::time_point nextAttempt_ = Clock::time_point::max();
  std::map<PipeWireOutputPort*, Baseline> baselines_;

  std::mutex signalMutex_;
  std::condition_variable signal_;
  bool changed_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// An output: a port that stays valid while its stream comes and goes, on one sink only.
class PipeWireOutputPort final : public engine::Port {
 public:
  PipeWireOutputPort(std::shared_ptr<PipeWireSupervisor> supervisor, std::string label, std::string streamName,
                     std::string sinkName, std::string description, int rate, int bufferFrames,
                     engine::RenderSource& source)
      : supervisor_(std::move(supervisor)),
        label_(std::move(label)),
        streamName_(streamName.empty() ? kDefaultPlaybackName : std::move(streamName)),
        sinkName_(std::move(sinkName)),
        description_(std::move(description)),
        rate_(rate),
        bufferFrames_(bufferFrames),
        source_(source) {}
  // Unregisters and closes under one lock, so no look can reopen the stream in between. The lock
  // ends with this body, before the member supervisor_ gives up what may be the last reference to
  // the mutex's owner.
  ~PipeWireOutputPort() override {
    std::lock_guard lock(supervisor_->mutex());
    supervisor_->remove(this);
    closeStream();
  }

  // Succeeds without a stream too: started_ is remembered, and openStream() starts whatever is
  // opened later.
  bool start() override {
    std::lock_guard lock(supervisor_->mutex());
    started_ = true;
    if (stream_) stream_->start();
    return true;
  }
  // Read without the mutex, hence the atomic; no other data is published through it, so relaxed
  // order is enough.
  bool present() const override { return present_.load(std::memory_order_relaxed); }
  // A sound card's clock, never quite the captured one's.
  bool ownClock() const noexcept override { return true; }

  // The supervisor's side, its mutex held.
  const std::string& label() const { return label_; }
  const std::string& sinkName() const { return sinkName_; }
  const std::string& description() const { return description_; }
  engine::RenderSource& source() const { return source_; }
  std::uint64_t underflows() const { return counters_.underflows.load(std::memory_order_relaxed); }
  bool hasStream() const { return stream_ != nullptr; }
  bool streamLost() const { return stream_ && stream_->lost(); }
  std::uint64_t streamsMade() const { return streamsMade_; }
  // Asks for half of bufferFrames_, so 480 gives 240, and for one frame at least, since 1 / 2
  // would give 0. If opening fails, the old stream is already gone and present_ stays false.
  bool openStream(const std::shared_ptr<PipeWireCore>& core) {
    closeStream();  // one stream at a time: Render is never called from two at once
    // Half the buffer a cycle: the graph hands out the next block while one still plays.
    std::unique_ptr<PipeWireStream> stream =
        PipeWireStream::open(core, PipeWireStream::Direction::Playback, streamName_, sinkName_, rate_,
                             std::max(bufferFrames_ / 2, 1), &source_, nullptr, counters_);
    if (!stream) return false;
    if (started_) stream->start();
    stream_ = std::move(stream);
    ++streamsMade_;
    present_.store(true, std::memory_order_relaxed);
    return true;
  }
  void closeStream() {
    present_.store(false, std::memory_order_relaxed);
    stream_.reset();
  }

 private:
  std::shared_ptr<PipeWireSupervisor> supervisor_;
  std::string label_, streamName_, sinkName_, description_;
  int rate_, bufferFrames_;
  engine::RenderSource& source_;
  StreamCounters counters_;
  std::unique_ptr<PipeWireStream> stream_;
  bool started_ = false;
  std::uint64_t streamsMade_ = 0;
  std::atomic<bool> present_{false};
};

// The loopback capture: what the default output plays (or Kwelvox's own device), moved by the
// rules when the default changes, never onto one of our outputs.
class PipeWireCapturePort final : public engine::Port {
 public:
  PipeWireCapturePort(std::shared_ptr<PipeWireSupervisor> supervisor, const engine::CaptureRequest& request,
                      engine::CaptureSink& sink)
      : supervisor_(std::move(supervisor)), request_(request), sink_(sink) {}
  ~PipeWireCapturePort() override {
    std::lock_guard lock(supervisor_->mutex());
    supervisor_->remove(this);
    closeStream();
  }

  bool start() override {
    std::lock_guard lock(supervisor_->mutex());
    started_ = true;
    if (stream_) stream_->start();
    return true;
  }
  bool present() const override { return present_.load(std::memory_order_relaxed); }

  const engine::CaptureRequest& request() const { return request_; }
  const std::string& capturedSink() const { return capturedSink_; }
  bool hasStream() const { return stream_ != nullptr; }
  bool streamLost() const { return stream_ && stream_->lost(); }
  // Frames per captured block: the graph's cycle once it runs, the one asked for till then.
  int periodFrames() const {
    // Before the first cycle is known, the requested size stands in: a period of 48 frames at
    // 48000 Hz gives max(48, 480) = 480.
    if (!stream_) return 0;
    const int cycle = stream_->cycleFrames();
    return cycle > 0 ? cycle : cycleFrames();
  }
  // sinkName must not refer to capturedSink_, because closeStream() empties that before the name
  // is used.
  bool openStream(const std::shared_ptr<PipeWireCore>& core, const std::string& sinkName) {
    closeStream();
    std::unique_ptr<PipeWireStream> stream =
        PipeWireStream::open(core, PipeWireStream::Direction::Capture, kCaptureStreamName, sinkName, request_.rate,
                             cycleFrames(), nullptr, &sink_, counters_);
    if (!stream) return false;
    if (started_) stream->start();
    stream_ = std::move(stream);
    capturedSink_ = sinkName;
    present_.store(true, std::memory_order_relaxed);
    return true;
  }
  void closeStream() {
    present_.store(false, std::memory_order_relaxed);
    stream_.reset();
    capturedSink_.clear();
  }

 private:
  // The cycle the capture asks the graph for: its period, but 10 ms at least. The graph runs
  // every node it links at the shortest cycle any of them asks for: a 1 ms period would wake
  // every stream of ours and the sinks' a thousand times a second, and a busy machine would
  // leave gaps.
  int cycleFrames() const { return std::max(request_.periodFrames, request_.rate / 100); }

  std::shared_ptr<PipeWireSupervisor> supervisor_;
  engine::CaptureRequest request_;
  engine::CaptureSink& sink_;
  StreamCounters counters_;
  std::unique_ptr<PipeWireStream> stream_;
  std::string capturedSink_;
  bool started_ = false;
  std::atomic<bool> present_{false};
};

// Compares addresses only, so a key that is no longer registered is not dereferenced; it gives
// null and the callers leave the streams alone.
PipeWireOutputPort* PipeWireSupervisor::findOutput(PortKey key) const {
  const auto found = std::find(outputs_.begin(), outputs_.end(), key);
  return found == outputs_.end() ? nullptr : *found;
}

// Call with mutex() held. The baseline starts at the port's present counts, so the first report
// leaves out what came earlier. With a live connection the look is made here, so opening is tried
// before the caller goes on.
void PipeWireSupervisor::add(PipeWireOutputPort* port) {
  outputs_.insert(port);
  baselines_[port] = Baseline{port->source().droppedFrames(), port->underflows(), port->streamsMade(), true};
  rules_.addOutput(port, port->label(), port->sinkName(), port->description());
  if (alive()) look(Clock::now());
}

void PipeWireSupervisor::remove(PipeWireOutputPort* port) {
  rules_.removeOutput(port);
  outputs_.erase(port);
  baselines_.erase(port);
}

// Call with mutex() held. A capture that does not want the own device gives it back first, while
// ownInput_ still tells that it was in use. For one that does, the fixed id makes the rules
// capture that device whatever the default is.
void PipeWireSupervisor::add(PipeWireCapturePort* port) {
  capture_ = port;
  if (ownInput_ && !port->request().ownDevice) giveBackOwnInput();
  ownInput_ = port->request().ownDevice;
  rules_.addCapture({port->request().whenDefault, ownInput_ ? kOwnInputId : ""});
  if (alive()) look(Clock::now());
}

// Ignores a port that a newer one has already replaced. The own device is left in place, so a
// following capture can go on using it.
void PipeWireSupervisor::remove(PipeWireCapturePort* port) {
  if (capture_ != port) return;
  rules_.removeCapture();
  capture_ = nullptr;
}

// Each round reconnects if that is due, looks if something is pending or due, and sleeps until the
// nearest deadline or a signal. An event at time t brings one look at once and another about 300
// ms later.
void PipeWireSupervisor::run() {
  Clock::time_point nextReport = Clock::now() + options_.reportEvery;
  Clock::time_point nextConnect{};
  bool pending = true;
  Clock::time_point followUp = Clock::time_point::max();
  Clock::time_point nextPoll = Clock::now() + kPollEvery;
  for (;;) {
    Clock::time_point deadline = Clock::time_point::max();
    {
      std::unique_lock lock(mutex_);
      if (!alive() && Clock::now() >= nextConnect) {
        // Without the mutex: connecting may wait for the timeout, and the ports' control
        // calls must not.
        lock.unlock();
        std::shared_ptr<PipeWireCore> fresh = PipeWireCore::connect(coreOptions());
        lock.lock();
        if (fresh) {
          // Streams of the old connection must be closed before core_ is replaced; this does it
          // and lets the rules announce the loss.
          if (core_) lookWithoutServer(Clock::now());  // the old one's streams go first
          core_ = std::move(fresh);
          pending = true;
        }
      }
      const Clock::time_point now = Clock::now();
      if (!alive()) {
        nextConnect = lookWithoutServer(now);
        deadline = nextConnect;
      } else {
        if (now >= followUp || now >= nextPoll) {
          pending = true;
          followUp = Clock::time_point::max();
          nextPoll = now + kPollEvery;
        }
        // look() returns false when the state could not be read. pending then stays set, which
        // puts the deadline below at most kQueryRetry away.
        if (pending || now >= nextAttempt_) pending = !look(now);
        if (now >= nextReport) {
          report();
          nextReport = now + options_.reportEvery;
        }
        deadline = std::min(
            {nextReport, nextAttempt_, followUp, nextPoll, pending ? now + kQueryRetry : Clock::time_point::max()});
      }
    }
    std::unique_lock signalLock(signalMutex_);
    // The predicate is tested before sleeping, so an event that came during the look above ends
    // the wait at once.
    signal_.wait_until(signalLock, deadline, [this] { return stopping_ || changed_; });
    if (stopping_) return;
    if (changed_) {
      pending = true;
      followUp = Clock::now() + kFollowUp;
    }
    changed_ = false;
  }
}

// Needs core_ set and mutex_ held. Returns false, with the rules not consulted, when the server's
// state cannot be read.
bool PipeWireSupervisor::look(Clock::time_point now) {
  std::optional<PipeWireState> server = core_->state();
  if (!server) return false;
  std::vector<std::string> seen;
  for (const PipeWireSink& sink : server->sinks) seen.push_back(sink.name);
  seen.push_back(server->defaultSink);
  // seen holds at least the default's entry, so it differs from an empty lastSinks_: the first
  // look at a connection counts as a change and starts the settling time.
  if (seen != lastSinks_) {
    lastSinks_ = std::move(seen);
    lastServerChange_ = now;
  }
  const bool settled = now - lastServerChange_ >= kSettleFor;
  // keepOwnInput() returns true after changing the server, and two steps are enough: one makes the
  // device, the other makes it the default. The state is read again after each, so that the
  // snapshot is not built from what held before.
  for (int step = 0; ownInput_ && settled && step < 2 && keepOwnInput(*server); ++step)
    if (!(server = core_->state())) return false;
  Snapshot snapshot;
  snapshot.now = now;
  for (const PipeWireSink& sink : server->sinks) snapshot.devices.push_back({sink.name, sink.description});
  snapshot.defaultId = server->defaultSink;
  // A stream whose sink is no longer listed plays nowhere, whatever state it reports.
  const auto listed = [&](const std::string& name) { return findSink(*server, name) != nullptr; };
  for (PipeWireOutputPort* port : outputs_)
    snapshot.outputsPlaying[port] = port->hasStream() && !port->streamLost() && listed(port->sinkName());
  if (capture_ && capture_->hasStream() && !capture_->streamLost() && listed(capture_->capturedSink()))
    snapshot.captureOn = capture_->capturedSink();
  // The rules call openOutput(), closeCapture() and the like from inside this call, with mutex_
  // already held, so those must not lock it again.
  nextAttempt_ = rules_.look(snapshot, *this);
  // No event marks the end of the settling time, so a look is booked for it: after a change 0.4 s
  // ago, that is 0.6 s from now.
  if (ownInput_ && !settled) nextAttempt_ = std::min(nextAttempt_, lastServerChange_ + kSettleFor);
  return true;
}

// Lets the rules close the streams and time the next connection attempt, which is the value
// returned. Also works when core_ is already empty, as it is between attempts.
Clock::time_point PipeWireSupervisor::lookWithoutServer(Clock::time_point now) {
  Snapshot snapshot;
  snapshot.now = now;
  snapshot.serverUp = false;
  const Clock::time_point next = rules_.look(snapshot, *this);
  core_.reset();  // after its streams: they were closed above
  // The next server needs the device made and the default taken anew, and its sinks have to settle
  // again.
  ownInputMade_ = defaultTaken_ = false;
  lastSinks_.clear();
  nextAttempt_ = Clock::time_point::max();
  return next;
}

bool PipeWireSupervisor::openOutput(PortKey output) {
  PipeWireOutputPort* port = findOutput(output);
  return port && core_ && port->openStream(core_);
}

void PipeWireSupervisor::closeOutput(PortKey output) {
  if (PipeWireOutputPort* port = findOutput(output)) port->closeStream();
}

bool PipeWireSupervisor::openCapture(const ListedDevice& device) {
  return capture_ && core_ && capture_->openStream(core_, device.id);
}

void PipeWireSupervisor::closeCapture() {
  if (capture_) capture_->closeStream();
}

int PipeWireSupervisor::capturePeriodFrames() { return capture_ ? capture_->periodFrames() : 0; }

// Returns true when it changed the server, which tells look() to read the state again. Making the
// device and making it the default are separate steps, because the second needs the device to be
// listed.
bool PipeWireSupervisor::keepOwnInput(const PipeWireState& state) {
  const PipeWireSink* own = findSink(state, kOwnInputId);
  const std::string shown = std::string(kOwnInputId) + " \"" + kOwnInputName + "\"";
  if (!ownInputMade_) {
    ownInputMade_ = true;  // once: a server that refuses is not asked again and again
    // A device left from an earlier run brings along the default that was noted for it; otherwise
    // the present default is noted. The own device is no default to go back to, so its name is
    // cleared.
    defaultBefore_ = own ? own->previousDefault : state.defaultSink;
    if (defaultBefore_ == kOwnInputId) defaultBefore_.clear();
    if (own) {
      options_.messages("capturing the output device " + shown + ", left from an earlier run");
    } else {
      if (!core_->makeOwnSink(kOwnInputId, kOwnInputName, defaultBefore_)) {
        options_.messages("cannot make the output device " + shown +
                          ": the server refused a null sink; nothing is captured (input=default captures the "
                          "default output)");
        return false;
      }
      options_.messages("made the output device " + shown + ": what programs play there goes through Kwelvox");
      return true;
    }
  }
  // A device that is not listed yet leaves defaultTaken_ false, so a later look tries again. After
  // the one attempt, a default that someone then changes is left as they chose.
  if (!own || defaultTaken_) return false;
  defaultTaken_ = true;
  if (state.defaultSink == kOwnInputId || !core_->setDefaultSink(kOwnInputId)) return false;
  options_.messages("made " + shown + " the default output" +
                    (defaultBefore_.empty() ? std::string() : "; " + defaultBefore_ + " is again when Kwelvox exits"));
  return true;
}

// Call with mutex_ held. The flags are cleared even when the server cannot be reached, so their
// old value is copied first to tell whether there is anything to undo.
void PipeWireSupervisor::giveBackOwnInput() {
  const bool made = ownInputMade_;
  ownInput_ = false;
  ownInputMade_ = defaultTaken_ = false;
  if (!made || !alive()) return;
  const std::optional<PipeWireState> state = core_->state();
  if (!state) return;
  // The default moves back only if it is still the own device and the earlier sink is still
  // listed. This comes before the device is destroyed, so the default has somewhere to go first.
  if (state->defaultSink == kOwnInputId && findSink(*state, defaultBefore_) && core_->setDefaultSink(defaultBefore_))
    options_.messages("gave the default output back to " + defaultBefore_);
  if (const PipeWireSink* own = findSink(*state, kOwnInputId); own && core_->destroyNode(own->id))
    options_.messages(std::string("removed the output device ") + kOwnInputId);
}

// An output is reported only if it was present at both ends of the interval with the same stream.
// With 100 dropped frames before and 148 now, and 3 more underflows, its part reads " 48 frames
// dropped, ran dry 3 times".
void PipeWireSupervisor::report() {
  std::string line;
  for (PipeWireOutputPort* port : outputs_) {
    Baseline& before = baselines_[port];
    const Baseline now{port->source().droppedFrames(), port->underflows(), port->streamsMade(), port->present()};
    // What piled up while an output was away says nothing about how it plays.
    if (before.present && now.present && before.streams == now.streams) {
      std::string part;
      if (now.dropped > before.dropped)
        part.append(" ").append(std::to_string(now.dropped - before.dropped)).append(" frames dropped");
      if (now.underflows > before.underflows)
        part.append(part.empty() ? "" : ",").append(" ran dry ").append(std::to_string(now.underflows - before.underflows)).append(" times");
      if (!part.empty()) line += (line.empty() ? "" : "; ") + port->label() + " " + port->sinkName() + ":" + part;
    }
    // The baseline moves on for skipped outputs too, so what gathered during an absence does not
    // turn up in a later report.
    before = now;
  }
  char every[32];
  std::snprintf(every, sizeof every, "%g", std::chrono::duration<double>(options_.reportEvery).count());
  if (!line.empty()) options_.messages(std::string("in the last ") + every + " s: " + line);
}

PipeWireBackend::PipeWireBackend(const PipeWireOptions& options) : supervisor_(PipeWireSupervisor::start(options)) {}

// A port that is still held keeps the supervisor alive, so the thread is ended here and not left
// to the supervisor's destructor.
PipeWireBackend::~PipeWireBackend() { supervisor_->stop(); }

bool PipeWireBackend::serverPresent() const {
  std::lock_guard lock(supervisor_->mutex());
  return supervisor_->alive();
}

namespace {

// Copies the pointer under the mutex and asks the server without it, so ports are not held up by
// the query. The copy keeps the connection object alive if run() replaces core_ meanwhile.
std::optional<PipeWireState> stateOf(PipeWireSupervisor& supervisor) {
  std::shared_ptr<PipeWireCore> core;
  {
    std::lock_guard lock(supervisor.mutex());
    core = supervisor.core();
  }
  if (!core) return std::nullopt;
  return core->state();
}

}  // namespace

// Lists the sinks in the order of the server's state, the same order in which openPlayback()
// counts outputIndex. The list is empty when the state cannot be read.
std::vector<engine::OutputInfo> PipeWireBackend::outputs() {
  std::vector<engine::OutputInfo> outputs;
  const std::optional<PipeWireState> state = stateOf(*supervisor_);
  if (!state) return outputs;
  for (const PipeWireSink& sink : state->sinks)
    outputs.push_back(engine::OutputInfo{sink.description, sink.name, sink.name == state->defaultSink});
  return outputs;
}

// A given id is taken as it is, even with no server or no such sink, and the port then waits for
// it. An index needs the server's state: -1 becomes the name of the present default, so the port
// stays on that sink when the default moves later. An index outside the list gives null.
std::unique_ptr<engine::Port> PipeWireBackend::openPlayback(const engine::PlaybackRequest& request,
                                                            engine::RenderSource& source) {
  const std::optional<PipeWireState> state = stateOf(*supervisor_);
  std::string sinkName = request.outputId;
  if (sinkName.empty() && state) {
    if (request.outputIndex == -1) {
      sinkName = state->defaultSink;
    } else if (request.outputIndex >= 0 && static_cast<std::size_t>(request.outputIndex) < state->sinks.size()) {
      sinkName = state->sinks[static_cast<std::size_t>(request.outputIndex)].name;
    }
  }
  const std::string label = engine::outputLabel(request);
  if (sinkName.empty()) {
    supervisor_->messages()(label + ": the server has no such output");
    return nullptr;
  }
  std::string description;
  if (state)
    if (const PipeWireSink* s = findSink(*state, sinkName)) description = s->description;
  auto port = std::make_unique<PipeWireOutputPort>(supervisor_, label, request.name, sinkName, description, request.rate,
                                                   request.bufferFrames, source);
  // Taken after the port is made: if add() throws, the lock is released before the port's
  // destructor takes the same mutex.
  std::lock_guard lock(supervisor_->mutex());
  supervisor_->add(port.get());
  return port;
}

std::unique_ptr<engine::Port> PipeWireBackend::openLoopback(const engine::CaptureRequest& request,
                                                            engine::CaptureSink& sink) {
  // Returns a port even when nothing can be captured yet; the rules open its stream once there is
  // a device to take.
  auto port = std::make_unique<PipeWireCapturePort>(supervisor_, request, sink);
  std::lock_guard lock(supervisor_->mutex());
  supervisor_->add(port.get());
  return port;
}

// Gives back the default output and removes the own device if the server can be reached; does
// little when no own device was made.
void PipeWireBackend::release() { supervisor_->releaseOwnInput(); }

}  // namespace kwelvox::backends
