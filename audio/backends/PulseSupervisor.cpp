/*
 * Keeps one server connection, and the streams of the registered ports, in line with what the
 * server currently reports. A single thread loops in run(): it replaces a dead connection,
 * reconciles the ports with a fresh query, reports losses, then sleeps until the earliest timer or
 * a notify(). Ports, baselines and the connection are guarded by mutex_, the wake-up flags by
 * signalMutex_, so a notification never waits for a reconcile in progress. Ports are held as raw
 * pointers and must remove themselves before they die.
 */
#include "audio/backends/PulseSupervisor.h"

#include <algorithm>
#include <cstdio>

#include "audio/backends/PulseLoopbackPort.h"
#include "audio/backends/PulsePlaybackPort.h"

namespace kwelvox::backends {

namespace {

using Clock = std::chrono::steady_clock;

// After a failed query (a server that accepts but does not answer) the state is read again.
constexpr std::chrono::seconds kQueryRetry{1};

// PipeWire's pulse service can report a new default before it serves it: the state is read
// again a moment after each event, and every few seconds in case an event never came.
constexpr std::chrono::milliseconds kFollowUp{300};
constexpr std::chrono::seconds kPollEvery{2};

// The result points into `server` and is valid only as long as that state. Null also covers a
// default sink that the list does not contain.
const PulseSink* findSink(const PulseServerState& server, const std::string& name) {
  for (const PulseSink& sink : server.sinks)
    if (sink.name == name) return &sink;
  return nullptr;
}

}  // namespace

PulseSupervisor::PulseSupervisor(const PulseOptions& options) : options_(options) {}

void PulseSupervisor::say(const std::string& line) { std::fprintf(stderr, "kwelvox: %s\n", line.c_str()); }

std::string PulseSupervisor::describe(const std::string& name, const std::string& description) {
  return name + " \"" + description + "\"";
}

void PulseSupervisor::sayCapturing(const PulseSink& sink, int periodFrames) {
  say("capturing what " + describe(sink) + " plays, in blocks of " + std::to_string(periodFrames) +
      " frames");
}

void PulseSupervisor::sayCaptureWaits(const std::string& sinkName, const std::string& description) {
  // add() knows only the sink's name and passes no description; the bare name is then printed
  // instead of a name followed by empty quotes.
  const std::string who = description.empty() ? sinkName : describe(sinkName, description);
  say("not capturing " + who + ": Kwelvox plays on it (feedback); capture waits for another default output");
}

void PulseSupervisor::sayCaptureRefused(const PulseSink& sink) {
  say("cannot capture " + describe(sink) + ": the server refused the stream");
}

std::shared_ptr<PulseSupervisor> PulseSupervisor::start(const PulseOptions& options) {
  // The object must exist before connecting, because the connection's onChange captures its
  // address.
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
  // Started last, once connection_ is set. The thread gets a raw pointer: a shared one would keep
  // the supervisor alive for as long as the thread runs, and its destructor, which ends the
  // thread, would never be reached.
  if (options.carriesAudio) supervisor->thread_ = std::thread([s = supervisor.get()] { s->run(); });
  return supervisor;
}

PulseSupervisor::~PulseSupervisor() {
  stop();
  // Before anything else goes: the connection's callbacks reach this object.
  std::lock_guard lock(mutex_);
  connection_.reset();
}

// Never call this with mutex_ held: the thread may need it to finish its round, and join would
// wait forever. It can also take as long as a connection attempt in progress. A second call finds
// nothing to join, so the destructor may follow an explicit stop.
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

// Only sets a flag, so a burst of events during one round is answered by a single further round.
void PulseSupervisor::notify() {
  {
    std::lock_guard lock(signalMutex_);
    changed_ = true;
  }
  signal_.notify_one();
}

void PulseSupervisor::add(PulsePlaybackPort* port) {
  outputs_.insert(port);
  // Starts from the counts as they are now, so the first report covers only what happens after
  // registration.
  baselines_[port] = Baseline{port->source().droppedFrames(), port->getStats().underflows, true};
  // Should the default have moved onto this sink since it was chosen, capture leaves it now.
  if (capture_ && capture_->capturedSink() == port->sinkName()) {
    capture_->closeStream();
    sayCaptureWaits(port->sinkName(), "");
    // The line has just been printed; the next reconcile must not repeat it.
    captureWaitSaid_ = true;
  }
}

void PulseSupervisor::remove(PulsePlaybackPort* port) {
  outputs_.erase(port);
  baselines_.erase(port);
}

void PulseSupervisor::add(PulseLoopbackPort* port, const std::string& defaultSink) {
  capture_ = port;
  captureLostBaseline_ = port->lostFrames();
  // Recorded so that the first reconcile does not announce this sink as a new default. Likewise, a
  // port opened on one of our own sinks has already said that it waits.
  lastDefault_ = defaultSink;
  captureWaitSaid_ = playsOn(defaultSink);
}

void PulseSupervisor::remove(PulseLoopbackPort* port) {
  // A port that was refused in Open was never added, and its destructor still comes here; it must
  // not clear another port's registration.
  if (capture_ == port) capture_ = nullptr;
}

// Counts registered outputs whether or not they have a stream, so a sink stays off limits to
// capture while its output is away.
bool PulseSupervisor::playsOn(const std::string& sinkName) const {
  return std::any_of(outputs_.begin(), outputs_.end(),
                     [&sinkName](const PulsePlaybackPort* port) { return port->sinkName() == sinkName; });
}

bool PulseSupervisor::connectionAlive() const {
  if (!connection_) return false;
  // The connection's lock is taken inside mutex_. Keep that order: taking mutex_ while holding the
  // connection's lock could deadlock.
  PulseConnection::Lock lock(*connection_);
  return connection_->alive();
}

// Streams are closed before the connection is dropped. Clearing the delays and the "said" flags
// makes the next connection start afresh: a sink missing there, or a stream refused, is announced
// again.
void PulseSupervisor::lose() {
  say("lost the sound server: every output is silent until it is back; trying to reconnect");
  for (PulsePlaybackPort* port : outputs_) {
    port->closeStream();
    port->missingSaid = false;
    port->retryDelay = std::chrono::milliseconds(0);
    baselines_[port].presentThroughout = false;
  }
  if (capture_) capture_->closeStream();
  captureRetryDelay_ = std::chrono::milliseconds(0);
  connection_.reset();
  captureWaitSaid_ = false;
}

// When a refused stream is due to be tried again. Every due attempt either opens, moves its
// time on, or is dropped because there is nothing to open on: the wait never spins.
Clock::time_point PulseSupervisor::nextAttempt() const {
  // A zero delay means no retry is scheduled, so that port's old time is ignored. With none
  // scheduled the result is max, which never wins the minimum in run().
  Clock::time_point next = Clock::time_point::max();
  for (const PulsePlaybackPort* port : outputs_)
    if (!port->hasStream() && port->retryDelay.count() > 0) next = std::min(next, port->nextAttempt);
  if (capture_ && !capture_->hasStream() && captureRetryDelay_.count() > 0) next = std::min(next, captureNextAttempt_);
  return next;
}

void PulseSupervisor::run() {
  std::chrono::milliseconds retry = kFirstRetry;
  Clock::time_point nextReport = Clock::now() + options_.reportEvery;
  // Set while a reconcile is owed; it is cleared only by one that the server answered.
  bool pending = true;
  bool lost = false;  // a server we had went away (rather than one never found)
  Clock::time_point followUp = Clock::time_point::max();
  Clock::time_point nextPoll = Clock::now() + kPollEvery;
  for (;;) {
    // Both paths below replace this: without a server by the reconnect time, with one by the
    // earliest timer.
    Clock::time_point deadline = Clock::time_point::max();
    {
      std::unique_lock lock(mutex_);
      if (!connectionAlive()) {
        if (connection_) {
          lose();
          lost = true;
        }
        // Without the mutex: a server that accepts and never answers holds this for the
        // connect timeout, and the ports' control calls must not wait for that.
        lock.unlock();
        std::shared_ptr<PulseConnection> fresh = PulseConnection::connect(connectionOptions());
        if (fresh) {
          PulseConnection::Lock connectionLock(*fresh);
          fresh->subscribe();
        }
        // Ports may have come or gone meanwhile, but connection_ is still null, since only this
        // thread sets it once running.
        lock.lock();
        if (fresh) {
          if (lost) say("the sound server is back");
          lost = false;
          connection_ = std::move(fresh);
          retry = kFirstRetry;
          pending = true;
        } else {
          // The first attempt follows the loss at once. After failures the waits are 250, 500,
          // 1000 and 2000 ms, then 3000 ms, where doubling to 4000 is capped.
          deadline = Clock::now() + retry;
          retry = std::min(2 * retry, kLongestRetry);
        }
      }
      if (connection_) {
        const Clock::time_point now = Clock::now();
        if (now >= followUp || now >= nextPoll) {
          pending = true;
          followUp = Clock::time_point::max();
          nextPoll = now + kPollEvery;
        }
        // An unanswered query leaves pending set, and the deadline below then allows one second
        // before the next try.
        if (pending || now >= nextAttempt()) pending = !reconcile(now);
        if (now >= nextReport) {
          report();
          nextReport = now + options_.reportEvery;
        }
        deadline = std::min(
            {nextReport, nextAttempt(), followUp, nextPoll, pending ? now + kQueryRetry : Clock::time_point::max()});
      }
    }
    std::unique_lock signalLock(signalMutex_);
    // mutex_ is free by now, so ports can work while this sleeps. The flags are tested before
    // waiting, so a notify() made during the round ends the wait immediately.
    signal_.wait_until(signalLock, deadline, [this] { return stopping_ || changed_; });
    if (stopping_) return;
    if (changed_) {
      pending = true;
      // Counted from the latest event, so a steady stream of events keeps moving it; nextPoll is
      // not moved by them.
      followUp = Clock::now() + kFollowUp;
    }
    changed_ = false;
  }
}

bool PulseSupervisor::reconcile(Clock::time_point now) {
  const std::optional<PulseServerState> server = connection_->queryServer();
  if (!server) return false;
  // Capture first: it must leave a sink before an output may come back on it.
  reconcileCapture(*server, now, false);
  for (PulsePlaybackPort* port : outputs_) reconcileOutput(*port, *server, now);
  // The second pass may open a stream, now that the outputs have been dealt with.
  reconcileCapture(*server, now, true);
  return true;
}

// Runs twice per reconcile. The first pass announces a changed default and leaves a sink that is
// no longer the target; the second opens the new one.
void PulseSupervisor::reconcileCapture(const PulseServerState& server, Clock::time_point now, bool open) {
  if (!capture_) return;
  const PulseSink* current = findSink(server, server.defaultSink);
  if (!open && server.defaultSink != lastDefault_) {
    say(current ? "the default output is now " + describe(*current) : "the server has no default output now");
    lastDefault_ = server.defaultSink;
    captureWaitSaid_ = false;
  }
  const bool guarded = current && playsOn(current->name);
  // Empty means capture nowhere. If the default moves from sink A to sink B and an output plays on
  // B, the target is empty: the stream on A is closed and capture waits.
  const std::string target = current && !guarded ? current->name : "";
  if (capture_->hasStream() && (capture_->streamLost() || capture_->capturedSink() != target)) {
    capture_->closeStream();
    captureRetryDelay_ = std::chrono::milliseconds(0);
  }
  if (guarded && !captureWaitSaid_) {
    sayCaptureWaits(current->name, current->description);
    captureWaitSaid_ = true;
  }
  if (target.empty()) captureRetryDelay_ = std::chrono::milliseconds(0);  // nothing to retry until the default moves
  if (!open || capture_->hasStream() || target.empty() || now < captureNextAttempt_) return;
  if (capture_->openStream(connection_, *current)) {
    sayCapturing(*current, capture_->periodFrames());
    captureRetryDelay_ = std::chrono::milliseconds(0);
  } else {
    // A zero delay marks the first refusal in a row, so the line is printed once and not at every
    // retry.
    if (captureRetryDelay_.count() == 0) sayCaptureRefused(*current);
    // Twice zero is raised to 250 ms; further refusals give 500, 1000, 2000 and then 3000 ms.
    captureRetryDelay_ = std::clamp(2 * captureRetryDelay_, kFirstRetry, kLongestRetry);
    captureNextAttempt_ = now + captureRetryDelay_;
  }
}

void PulseSupervisor::reconcileOutput(PulsePlaybackPort& port, const PulseServerState& server,
                                      Clock::time_point now) {
  const PulseSink* sink = findSink(server, port.sinkName());
  // Refreshed while the sink exists, so that its description can still be printed once it is gone.
  if (sink) port.description = sink->description;
  const std::string who = port.label() + " " + describe(port.sinkName(), port.description);
  // A lost stream whose sink is still listed prints nothing here and goes on to the reopening
  // below.
  if (port.streamLost()) {
    port.closeStream();
    baselines_[&port].presentThroughout = false;
    port.retryDelay = std::chrono::milliseconds(0);
    if (!sink) {
      say(who + " is gone: silent until it is back");
      // Stops the "is missing" line from following "is gone" in the same pass. That other line
      // serves outputs whose stream was closed earlier, as after a lost connection.
      port.missingSaid = true;
    }
  }
  if (port.hasStream()) return;
  if (!sink) {
    if (!port.missingSaid) say(who + " is missing: silent until it is back");
    port.missingSaid = true;
    port.retryDelay = std::chrono::milliseconds(0);  // its return is an event of its own
    return;
  }
  // Other events can bring a reconcile before the pause is over; the refused stream still waits
  // its turn.
  if (now < port.nextAttempt) return;
  if (port.openStream(connection_)) {
    say(who + " is back: playing on it again");
    port.missingSaid = false;
    port.retryDelay = std::chrono::milliseconds(0);
  } else {
    if (port.retryDelay.count() == 0) say(who + ": the server refused the stream; trying again");
    port.retryDelay = std::clamp(2 * port.retryDelay, kFirstRetry, kLongestRetry);
    port.nextAttempt = now + port.retryDelay;
  }
}

void PulseSupervisor::report() {
  std::string line;
  const auto add = [&line](const std::string& part) { line += (line.empty() ? "" : "; ") + part; };
  if (capture_) {
    const std::uint64_t lost = capture_->lostFrames();
    // The comparison also keeps the unsigned subtraction from wrapping.
    if (lost > captureLostBaseline_) {
      add("capture discarded or missed " + std::to_string(lost - captureLostBaseline_) + " frames");
    }
    captureLostBaseline_ = lost;
  }
  for (PulsePlaybackPort* port : outputs_) {
    Baseline& before = baselines_[port];
    // Here presentThroughout only says whether the port has a stream at this moment; a loss in
    // between has already cleared the flag in `before`.
    const Baseline now{port->source().droppedFrames(), port->getStats().underflows, port->present()};
    // What piled up while an output was away says nothing about how it plays.
    if (before.presentThroughout && now.presentThroughout) {
      std::string part;
      // Appended piece by piece: GCC 12 warns (-Wrestrict) on " " + std::to_string(...) here.
      if (now.dropped > before.dropped)
        part.append(" ").append(std::to_string(now.dropped - before.dropped)).append(" frames dropped");
      // With dropped going from 100 to 580 and underflows from 3 to 5, the part reads " 480 frames
      // dropped, ran dry 2 times".
      if (now.underflows > before.underflows) {
        part += std::string(part.empty() ? "" : ",") + " ran dry " +
                std::to_string(now.underflows - before.underflows) + " times";
      }
      if (!part.empty()) add(port->label() + " " + port->sinkName() + ":" + part);
    }
    // Replaces the flag too: an output that has come back is counted again from this report on, so
    // its first figures appear in the next one.
    before = now;
  }
  char every[32];
  // %g drops trailing zeros: ten seconds prints as "10", half a second as "0.5".
  std::snprintf(every, sizeof every, "%g", std::chrono::duration<double>(options_.reportEvery).count());
  if (!line.empty()) say(std::string("in the last ") + every + " s: " + line);
}

}  // namespace kwelvox::backends
