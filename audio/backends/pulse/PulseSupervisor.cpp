#include "audio/backends/pulse/PulseSupervisor.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "audio/SoundServer.h"

#include "audio/backends/pulse/PulseLoopbackPort.h"
#include "audio/backends/pulse/PulsePlaybackPort.h"

namespace kwelvox::backends {

namespace {

using Clock = std::chrono::steady_clock;

// After a failed query (a server that accepts but does not answer) the state is read again.
constexpr std::chrono::seconds kQueryRetry{1};

// PipeWire's pulse service can report a new default before it serves it: the state is read
// again a moment after each event, and every few seconds in case an event never came.
constexpr std::chrono::milliseconds kFollowUp{300};
constexpr std::chrono::seconds kPollEvery{2};

}  // namespace

PulseSupervisor::PulseSupervisor(const PulseOptions& options)
    : options_(options), rules_(options.messages, Wording{"the server", "the server", true}) {}

std::shared_ptr<PulseSupervisor> PulseSupervisor::start(const PulseOptions& options) {
  std::shared_ptr<PulseSupervisor> supervisor(new PulseSupervisor(options));
  std::shared_ptr<PulseConnection> connection = PulseConnection::connect(supervisor->connectionOptions());
  if (connection && options.carriesAudio) {
    PulseConnection::Lock lock(*connection);
    connection->subscribe();
  }
  {
    std::lock_guard lock(supervisor->mutex_);
    supervisor->connection_ = std::move(connection);
  }
  if (options.carriesAudio) supervisor->thread_ = std::thread([s = supervisor.get()] { s->run(); });
  return supervisor;
}

PulseSupervisor::~PulseSupervisor() {
  stop();
  // Before anything else goes: the connection's callbacks reach this object.
  std::lock_guard lock(mutex_);
  connection_.reset();
}

void PulseSupervisor::stop() {
  {
    std::lock_guard lock(signalMutex_);
    stopping_ = true;
  }
  signal_.notify_all();
  if (thread_.joinable()) thread_.join();
}

PulseOptions PulseSupervisor::connectionOptions() {
  PulseOptions options = options_;
  // Raw: the supervisor outlives every connection it makes (ports hold it, streams hold those).
  if (options.carriesAudio) options.onChange = [this] { notify(); };
  return options;
}

void PulseSupervisor::notify() {
  {
    std::lock_guard lock(signalMutex_);
    changed_ = true;
  }
  signal_.notify_one();
}

PulsePlaybackPort* PulseSupervisor::findOutput(PortKey key) const {
  const auto found = std::find(outputs_.begin(), outputs_.end(), key);
  return found == outputs_.end() ? nullptr : *found;
}

void PulseSupervisor::add(PulsePlaybackPort* port) {
  outputs_.insert(port);
  baselines_[port] = Baseline{port->source().droppedFrames(), port->getStats().underflows, port->streamsMade(), true};
  rules_.addOutput(port, port->label(), port->sinkName(), port->initialDescription());
  if (connectionAlive()) look(Clock::now());
}

void PulseSupervisor::remove(PulsePlaybackPort* port) {
  rules_.removeOutput(port);
  outputs_.erase(port);
  baselines_.erase(port);
}

void PulseSupervisor::add(PulseLoopbackPort* port) {
  capture_ = port;
  captureLostBaseline_ = port->lostFrames();
  // Settings changed to capture the default again: the person's default comes back now.
  if (ownInput_ && !port->request().ownDevice) giveBackOwnInput();
  ownInput_ = port->request().ownDevice;
  rules_.addCapture({port->request().whenDefault, ownInput_ ? kOwnInputId : ""});
  if (connectionAlive()) look(Clock::now());
}

void PulseSupervisor::remove(PulseLoopbackPort* port) {
  if (capture_ != port) return;
  rules_.removeCapture();
  capture_ = nullptr;
}

bool PulseSupervisor::connectionAlive() const {
  if (!connection_) return false;
  PulseConnection::Lock lock(*connection_);
  return connection_->alive();
}

void PulseSupervisor::run() {
  Clock::time_point nextReport = Clock::now() + options_.reportEvery;
  Clock::time_point nextConnect{};
  bool pending = true;
  Clock::time_point followUp = Clock::time_point::max();
  Clock::time_point nextPoll = Clock::now() + kPollEvery;
  for (;;) {
    Clock::time_point deadline = Clock::time_point::max();
    {
      std::unique_lock lock(mutex_);
      if (!connectionAlive() && Clock::now() >= nextConnect) {
        // Without the mutex: a server that accepts and never answers holds this for the
        // connect timeout, and the ports' control calls must not wait for that.
        lock.unlock();
        std::shared_ptr<PulseConnection> fresh = PulseConnection::connect(connectionOptions());
        if (fresh) {
          PulseConnection::Lock connectionLock(*fresh);
          fresh->subscribe();
        }
        lock.lock();
        if (fresh) {
          if (connection_) lookWithoutServer(Clock::now());  // the old one's streams go first
          connection_ = std::move(fresh);
          pending = true;
        }
      }
      const Clock::time_point now = Clock::now();
      if (!connectionAlive()) {
        nextConnect = lookWithoutServer(now);
        deadline = nextConnect;
      } else {
        if (now >= followUp || now >= nextPoll) {
          pending = true;
          followUp = Clock::time_point::max();
          nextPoll = now + kPollEvery;
        }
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
    signal_.wait_until(signalLock, deadline, [this] { return stopping_ || changed_; });
    if (stopping_) return;
    if (changed_) {
      pending = true;
      followUp = Clock::now() + kFollowUp;
    }
    changed_ = false;
  }
}

bool PulseSupervisor::look(Clock::time_point now) {
  std::optional<PulseServerState> server = connection_->queryServer();
  if (!server) return false;
  // Made, then made the default: each changes what the server says.
  for (int step = 0; ownInput_ && step < 2 && keepOwnInput(*server); ++step)
    if (!(server = connection_->queryServer())) return false;
  sinks_ = server->sinks;
  Snapshot snapshot;
  snapshot.now = now;
  for (const PulseSink& sink : sinks_) snapshot.devices.push_back({sink.name, sink.description});
  snapshot.defaultId = server->defaultSink;
  for (PulsePlaybackPort* port : outputs_) snapshot.outputsPlaying[port] = port->hasStream() && !port->streamLost();
  if (capture_ && capture_->hasStream() && !capture_->streamLost()) snapshot.captureOn = capture_->capturedSink();
  nextAttempt_ = rules_.look(snapshot, *this);
  return true;
}

Clock::time_point PulseSupervisor::lookWithoutServer(Clock::time_point now) {
  Snapshot snapshot;
  snapshot.now = now;
  snapshot.serverUp = false;
  const Clock::time_point next = rules_.look(snapshot, *this);
  connection_.reset();  // after its streams: they were closed above
  // A server that comes back has no device of ours: the next connection makes it again.
  ownInputMade_ = defaultTaken_ = false;
  nextAttempt_ = Clock::time_point::max();
  return next;
}

bool PulseSupervisor::openOutput(PortKey output) {
  PulsePlaybackPort* port = findOutput(output);
  return port && connection_ && port->openStream(connection_);
}

void PulseSupervisor::closeOutput(PortKey output) {
  if (PulsePlaybackPort* port = findOutput(output)) port->closeStream();
}

bool PulseSupervisor::openCapture(const ListedDevice& device) {
  if (!capture_ || !connection_) return false;
  for (const PulseSink& sink : sinks_)
    if (sink.name == device.id) return capture_->openStream(connection_, sink);
  return false;
}

void PulseSupervisor::closeCapture() {
  if (capture_) capture_->closeStream();
}

int PulseSupervisor::capturePeriodFrames() { return capture_ ? capture_->periodFrames() : 0; }

namespace {

const PulseSink* findSink(const PulseServerState& state, const std::string& name) {
  const auto found = std::find_if(state.sinks.begin(), state.sinks.end(), [&](const PulseSink& s) { return s.name == name; });
  return found == state.sinks.end() ? nullptr : &*found;
}

// A sink name goes into the module's arguments only when it cannot change what they say.
bool plainName(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == ':' || c == '@';
  });
}

}  // namespace

bool PulseSupervisor::keepOwnInput(const PulseServerState& state) {
  const PulseSink* own = findSink(state, kOwnInputId);
  const std::string shown = std::string(kOwnInputId) + " \"" + kOwnInputName + "\"";
  if (!ownInputMade_) {
    ownInputMade_ = true;  // once: a server that refuses is not asked again and again
    // A device left by a Kwelvox that did not exit remembers the default it took over.
    defaultBefore_ = own ? own->previousDefault : state.defaultSink;
    if (defaultBefore_ == kOwnInputId) defaultBefore_.clear();
    if (own) {
      options_.messages("capturing the output device " + shown + ", left from an earlier run");
    } else {
      std::string properties = std::string("device.description=") + kOwnInputName;
      if (plainName(defaultBefore_)) properties += std::string(" ") + kPreviousDefaultProperty + "=" + defaultBefore_;
      const std::string arguments = std::string("sink_name=") + kOwnInputId + " sink_properties='" + properties + "'";
      if (!connection_->loadModule("module-null-sink", arguments)) {
        options_.messages("cannot make the output device " + shown +
                          ": the server refused module-null-sink; nothing is captured (input=default captures "
                          "the default output)");
        return false;
      }
      options_.messages("made the output device " + shown + ": what programs play there goes through Kwelvox");
      return true;
    }
  }
  // Once it is listed, and once per connection: a default the person picks later is theirs.
  if (!own || defaultTaken_) return false;
  defaultTaken_ = true;
  if (state.defaultSink == kOwnInputId || !connection_->setDefaultSink(kOwnInputId)) return false;
  options_.messages("made " + shown + " the default output" +
                    (defaultBefore_.empty() ? std::string() : "; " + defaultBefore_ + " is again when Kwelvox exits"));
  return true;
}

void PulseSupervisor::releaseOwnInput() {
  std::lock_guard lock(mutex_);
  giveBackOwnInput();
}

void PulseSupervisor::giveBackOwnInput() {
  const bool made = ownInputMade_;
  ownInput_ = false;  // from here on nothing makes it again
  ownInputMade_ = defaultTaken_ = false;
  if (!made || !connectionAlive()) return;
  const std::optional<PulseServerState> state = connection_->queryServer();
  if (!state) return;
  if (state->defaultSink == kOwnInputId && findSink(*state, defaultBefore_) && connection_->setDefaultSink(defaultBefore_))
    options_.messages("gave the default output back to " + defaultBefore_);
  const PulseSink* own = findSink(*state, kOwnInputId);
  if (own && own->ownerModule != 0xFFFFFFFFu && connection_->unloadModule(own->ownerModule))
    options_.messages(std::string("removed the output device ") + kOwnInputId);
}

void PulseSupervisor::report() {
  std::string line;
  const auto add = [&line](const std::string& part) { line += (line.empty() ? "" : "; ") + part; };
  if (capture_) {
    const std::uint64_t lost = capture_->lostFrames();
    if (lost > captureLostBaseline_) {
      add("capture discarded or missed " + std::to_string(lost - captureLostBaseline_) + " frames");
    }
    captureLostBaseline_ = lost;
  }
  for (PulsePlaybackPort* port : outputs_) {
    Baseline& before = baselines_[port];
    const Baseline now{port->source().droppedFrames(), port->getStats().underflows, port->streamsMade(),
                       port->present()};
    // What piled up while an output was away says nothing about how it plays.
    if (before.present && now.present && before.streams == now.streams) {
      std::string part;
      // Appended piece by piece: GCC 12 warns (-Wrestrict) on " " + std::to_string(...) here.
      if (now.dropped > before.dropped)
        part.append(" ").append(std::to_string(now.dropped - before.dropped)).append(" frames dropped");
      if (now.underflows > before.underflows) {
        part += std::string(part.empty() ? "" : ",") + " ran dry " +
                std::to_string(now.underflows - before.underflows) + " times";
      }
      if (!part.empty()) add(port->label() + " " + port->sinkName() + ":" + part);
    }
    before = now;
  }
  char every[32];
  std::snprintf(every, sizeof every, "%g", std::chrono::duration<double>(options_.reportEvery).count());
  if (!line.empty()) options_.messages(std::string("in the last ") + every + " s: " + line);
}

}  // namespace kwelvox::backends
