/*
 * Compares each snapshot with what was last seen or made, and turns the difference into open and
 * close calls and status lines. The add and remove calls only change what is wanted; streams are
 * touched inside look(). Without a server, look() closes what is open and lengthens the reconnect
 * delay; with one, capture leaves first, the outputs follow, and capture opens last. Refused
 * streams carry a growing delay, and the nearest retry is what look() returns. The said flags keep
 * a lasting condition from being announced at every look.
 */
#include "audio/backends/common/DeviceRules.h"

#include <algorithm>

#include "base/StatusLine.h"

namespace kwelvox::backends {

namespace {

const ListedDevice* find(const Snapshot& now, const std::string& id) {
  // An empty id stands for no device, so it is not compared with the list.
  if (id.empty()) return nullptr;
  for (const ListedDevice& device : now.devices)
    if (device.id == id) return &device;
  return nullptr;
}

}  // namespace

DeviceRules::DeviceRules(MessageSink say, Wording wording) : say_(std::move(say)), wording_(std::move(wording)) {}

// Every line the rules say tells how the routing stands now: it is the window's status too, in
// fewer words where the line is long.
void DeviceRules::say(const std::string& line, const std::string& status) {
  say_(line);
  postStatus(status.empty() ? line : status);
}

void DeviceRules::addOutput(PortKey output, std::string label, std::string id, std::string name) {
  outputs_[output] = Output{std::move(label), std::move(id), std::move(name)};
}

void DeviceRules::removeOutput(PortKey output) { outputs_.erase(output); }

// Assumes no stream and an unknown default, so the next look judges the default afresh and may
// open at once.
void DeviceRules::addCapture(CaptureTarget target) {
  capture_ = true;
  target_ = std::move(target);
  capturing_.clear();
  defaultKnown_ = waitSaid_ = pauseSaid_ = refusedSaid_ = false;
  captureDelay_ = std::chrono::milliseconds(0);
  captureNext_ = {};
}

void DeviceRules::removeCapture() {
  capture_ = false;
  capturing_.clear();
}

bool DeviceRules::playsOn(const std::string& id) const {
  return !id.empty() && std::any_of(outputs_.begin(), outputs_.end(),
                                    [&id](const auto& entry) { return entry.second.id == id; });
}

std::string DeviceRules::describe(const std::string& id, const std::string& name) const {
  if (!wording_.showId) return "\"" + (name.empty() ? id : name) + "\"";
  return name.empty() ? id : id + " \"" + name + "\"";
}

// Doubles the wait within the two limits: 0 becomes 250 ms, then 500, 1000, 2000 and 3000, where
// it stays. A delay of zero means that no refusal is outstanding, and the callers test for that.
void DeviceRules::backOff(std::chrono::milliseconds& delay, RulesClock::time_point& next, RulesClock::time_point now) {
  delay = std::clamp(2 * delay, kFirstRetry, kLongestRetry);
  next = now + delay;
}

RulesClock::time_point DeviceRules::look(const Snapshot& now, DeviceActions& act) {
  if (!now.serverUp) {
    serverAway(act);
    RulesClock::time_point next{};
    backOff(connectDelay_, next, now.now);
    return next;
  }
  // Only a server that had been up is reported as back; after Waiting, the lines about opened
  // streams have to do.
  if (server_ == Server::Lost) say("the sound server is back");
  server_ = Server::Up;
  connectDelay_ = std::chrono::milliseconds(0);

  // Capture first: it must leave a device before an output may come back on it.
  lookAtCapture(now, act, false);
  // The map is walked by reference here, so the actions must not add or remove outputs while they
  // run.
  for (auto& [key, output] : outputs_) lookAtOutput(key, output, now, act);
  lookAtCapture(now, act, true);

  // Stays at max() unless a refused stream has a next try; a missing device has a zero delay and
  // so sets no deadline.
  RulesClock::time_point next = RulesClock::time_point::max();
  for (const auto& [key, output] : outputs_)
    if (!output.playing && output.retryDelay.count() > 0) next = std::min(next, output.nextAttempt);
  if (capture_ && capturing_.empty() && captureDelay_.count() > 0) next = std::min(next, captureNext_);
  return next;
}

void DeviceRules::serverAway(DeviceActions& act) {
  if (server_ == Server::Up) {
    say("lost the sound server: every output is silent until it is back; trying to reconnect");
    server_ = Server::Lost;
  } else if (server_ == Server::Unknown) {
    say("waiting for the sound server");
    server_ = Server::Waiting;
  }
  // everPlayed is kept, so the next opening is told as a return. The zeroed delays let it happen
  // at the first look with a server.
  for (auto& [key, output] : outputs_) {
    if (output.playing) act.closeOutput(key);
    output.playing = output.missingSaid = false;
    output.retryDelay = std::chrono::milliseconds(0);
    output.nextAttempt = {};
  }
  if (!capturing_.empty()) act.closeCapture();
  capturing_.clear();
  waitSaid_ = pauseSaid_ = refusedSaid_ = false;
  captureDelay_ = std::chrono::milliseconds(0);
  captureNext_ = {};
}

void DeviceRules::lookAtOutput(PortKey key, Output& output, const Snapshot& now, DeviceActions& act) {
  const ListedDevice* device = find(now, output.id);
  // Keep the latest listed name, so that the lines can still show it once the device has gone.
  if (device) output.name = device->name;
  const std::string who = output.label + " " + describe(output.id, output.name);
  const auto seen = now.outputsPlaying.find(key);
  const bool playing = seen != now.outputsPlaying.end() && seen->second;
  if (output.playing && !playing) {
    act.closeOutput(key);
    output.playing = false;
    output.retryDelay = std::chrono::milliseconds(0);
    output.nextAttempt = {};
    say(who + (device ? " lost its stream" : " is gone") + ": silent until it is back");
    // When the device itself has gone, the line just said covers it, and the branch for missing
    // devices below must stay quiet.
    output.missingSaid = device == nullptr;
  }
  if (playing) {
    output.playing = true;
    return;
  }
  if (!device) {
    if (!output.missingSaid) {
      say(who + (output.everPlayed ? " is missing: silent until it is back" : " is not there: it plays once it appears"));
    }
    output.missingSaid = true;
    output.retryDelay = std::chrono::milliseconds(0);  // its return is an event of its own
    output.nextAttempt = {};
    return;
  }
  if (now.now < output.nextAttempt) return;
  if (act.openOutput(key)) {
    say(who + (output.everPlayed ? " is back: playing on it again" : " opened"));
    output.playing = output.everPlayed = true;
    output.missingSaid = false;
    output.retryDelay = std::chrono::milliseconds(0);
  } else {
    // A zero delay marks the first refusal in a row; later ones lengthen the wait without another
    // line.
    if (output.retryDelay.count() == 0) say(who + ": " + wording_.refuser + " refused the stream; trying again");
    backOff(output.retryDelay, output.nextAttempt, now.now);
  }
}

void DeviceRules::lookAtCapture(const Snapshot& now, DeviceActions& act, bool open) {
  if (!capture_) return;
  const ListedDevice* current = find(now, now.defaultId);
  // Only the closing pass compares defaults, so a change is told once per look. It clears the
  // flags and the delay, because a new default gets its own lines and an immediate try.
  if (!open && (!defaultKnown_ || now.defaultId != lastDefault_)) {
    if (defaultKnown_) {
      say(current ? "the default output is now " + describe(current->id, current->name)
                   : wording_.platform + " has no default output now");
    } else if (!current && target_.fixedId.empty()) {
      say("nothing to capture: " + wording_.platform + " has no default output; capture waits for one");
    }
    lastDefault_ = now.defaultId;
    defaultKnown_ = true;
    waitSaid_ = pauseSaid_ = refusedSaid_ = false;
    captureDelay_ = std::chrono::milliseconds(0);
    captureNext_ = {};
  }
  // Reads current without a check: any_of runs only when current is not null.
  const auto chosen = [&](const std::string& wanted) { return current->id == wanted || current->name == wanted; };
  const bool paused = !target_.whenDefault.empty() &&
                      !(current && std::any_of(target_.whenDefault.begin(), target_.whenDefault.end(), chosen));
  if (paused && current && !pauseSaid_) {
    say("paused: the default output is " + describe(current->id, current->name) +
            ", which when_default does not name; the outputs play silence until it does",
        "paused: the default output is \"" + (current->name.empty() ? current->id : current->name) + "\"");
    pauseSaid_ = true;
  }
  // From here on current is the device to capture, which need not be the default; the pause was
  // decided by the real default above.
  if (!target_.fixedId.empty()) current = find(now, target_.fixedId);
  const bool guarded = current && playsOn(current->id);
  const std::string target = current && !guarded && !paused ? current->id : std::string();
  // Two reasons to leave: the stream no longer runs where it was made, or the wanted device
  // changed. Only the first, with the target unchanged, is told as a loss.
  if (!capturing_.empty() && (now.captureOn != capturing_ || capturing_ != target)) {
    act.closeCapture();
    if (now.captureOn != capturing_ && capturing_ == target)
      say("lost the capture of " + describe(current->id, current->name) + ": waiting for it");
    capturing_.clear();
    captureDelay_ = std::chrono::milliseconds(0);
    captureNext_ = {};
  }
  if (guarded && !waitSaid_) {
    say("not capturing " + describe(current->id, current->name) +
         ": Kwelvox plays on it (feedback); capture waits for another default output");
    waitSaid_ = true;
  }
  if (target.empty()) captureDelay_ = std::chrono::milliseconds(0);  // nothing to retry until the default moves
  // The closing pass ends here. Past this line the target is not empty, which means that current
  // is not null and may be dereferenced.
  if (!open || !capturing_.empty() || target.empty() || now.now < captureNext_) return;
  if (act.openCapture(*current)) {
    say("capturing what " + describe(current->id, current->name) + " plays, in blocks of " +
            std::to_string(act.capturePeriodFrames()) + " frames",
        "routing from \"" + (current->name.empty() ? current->id : current->name) + "\"");
    capturing_ = target;
    captureDelay_ = std::chrono::milliseconds(0);
    refusedSaid_ = false;
  } else {
    if (!refusedSaid_) say("cannot capture " + describe(current->id, current->name) + ": " + wording_.refuser +
                            " refused the stream; trying again");
    refusedSaid_ = true;
    backOff(captureDelay_, captureNext_, now.now);
  }
}

}  // namespace kwelvox::backends
