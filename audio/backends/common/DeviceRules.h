#pragma once
// What happens when devices and the sound server come and go, the same on every platform:
//  - an output plays on the device it was given and on no other: when that device goes away
//    the output falls silent, and when a device of that id is listed again it plays there again;
//  - an output whose device is not listed yet (absent at start, plugged in later) opens once it
//    is; a stream the platform refuses is tried again after a pause that grows from 0.25 s to
//    3 s while it keeps refusing, never in a loop;
//  - capture follows the default output (or stays on the device it was given), except onto a
//    device one of our outputs plays on (feedback): it then waits for a default that is safe;
//  - capture may be limited to some default outputs: while the default is another, it pauses
//    (the outputs play silence) and resumes when the default is one of them again;
//  - while the sound server is away every port is silent, and everything opens again once it
//    is back; a server that is not there at first is waited for in the same way.
// Each change says one line through the message sink, and posts it as the window's status.
//
// No I/O of its own: a backend takes a Snapshot of what its platform says now, calls look(),
// and carries out what the rules ask through DeviceActions. Not thread-safe: one caller at a
// time (the backend's watching thread, under the backend's own lock).

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "audio/backends/common/Messages.h"

namespace kwelvox::backends {

using RulesClock = std::chrono::steady_clock;

// A device as the platform lists it.
struct ListedDevice {
  std::string id;    // the platform's own name for it: a sink name, an endpoint ID
  std::string name;  // what a person reads: a description, a friendly name
};

// A port as the backend knows it: the key it goes by in the rules.
using PortKey = const void*;

struct Snapshot {
  RulesClock::time_point now{};
  bool serverUp = true;
  std::vector<ListedDevice> devices;
  std::string defaultId;  // empty: there is no default output
  // Each output added, and whether its stream plays now (made, and not lost since).
  std::map<PortKey, bool> outputsPlaying;
  // The device the capture's stream runs on now; empty when there is none, or it was lost.
  std::string captureOn;
};

// What the rules ask of the platform. Called inside look(), on its caller's thread.
class DeviceActions {
 public:
  virtual ~DeviceActions() = default;
  // Makes the output's stream on its device; false when the platform refuses it.
  virtual bool openOutput(PortKey output) = 0;
  // Drops the output's stream (lost, or the server gone), if it has one.
  virtual void closeOutput(PortKey output) = 0;
  // Makes the capture's stream on `device`; false when refused.
  virtual bool openCapture(const ListedDevice& device) = 0;
  virtual void closeCapture() = 0;
  // Frames per block of the capture's stream, as made last (for the line that says so).
  virtual int capturePeriodFrames() = 0;
};

// What the capture takes.
struct CaptureTarget {
  // Ids or names of the outputs that may be the default while capture runs; empty: any.
  std::vector<std::string> whenDefault;
  // The device to capture instead of the default (one of Kwelvox's own); empty: the default.
  std::string fixedId;
};

// How a platform's lines name things.
struct Wording {
  std::string platform = "the server";  // who has or has no default output: "Windows"
  std::string refuser = "the server";   // who refuses a stream: "the endpoint"
  // A device in a line: `sink "Description"` on a sound server, `"Speakers"` on Windows.
  bool showId = true;
};

class DeviceRules {
 public:
  static constexpr std::chrono::milliseconds kFirstRetry{250};
  static constexpr std::chrono::milliseconds kLongestRetry{3000};

  DeviceRules(MessageSink say, Wording wording);

  // An output on the device `id` ("output 2", as the lines name it); `name` as last known, for
  // the lines while the device is not listed. It opens at the next look.
  void addOutput(PortKey output, std::string label, std::string id, std::string name);
  void removeOutput(PortKey output);
  // The capture; it follows the default (or takes target.fixedId) from the next look on.
  void addCapture(CaptureTarget target = {});
  void removeCapture();

  // One look at the platform: says what changed, opens, closes and moves through `act`.
  // Returns when to look again at the latest (a refused stream's or the server's next try);
  // time_point::max() when only an event can change anything.
  RulesClock::time_point look(const Snapshot& now, DeviceActions& act);

  // True when one of our outputs plays on (or waits for) the device `id`: capturing it would loop.
  bool playsOn(const std::string& id) const;
  // `sink "Description"`, or `"Friendly name"`, as every line names a device.
  std::string describe(const std::string& id, const std::string& name) const;

 private:
  struct Output {
    std::string label, id, name;
    bool playing = false;     // as made or last seen
    bool everPlayed = false;  // a later opening is a return
    bool missingSaid = false;
    std::chrono::milliseconds retryDelay{0};
    RulesClock::time_point nextAttempt{};
  };
  enum class Server { Unknown, Up, Waiting, Lost };

  void serverAway(DeviceActions& act);
  void lookAtOutput(PortKey key, Output& output, const Snapshot& now, DeviceActions& act);
  // Leaves a device capture may no longer be on; with `open`, captures where it now may.
  void lookAtCapture(const Snapshot& now, DeviceActions& act, bool open);
  static void backOff(std::chrono::milliseconds& delay, RulesClock::time_point& next, RulesClock::time_point now);
  // Says `line`, and posts it (or `status`, when given) as the window's status.
  void say(const std::string& line, const std::string& status = {});

  MessageSink say_;
  Wording wording_;
  std::map<PortKey, Output> outputs_;
  Server server_ = Server::Unknown;
  std::chrono::milliseconds connectDelay_{0};

  bool capture_ = false;
  CaptureTarget target_;
  std::string capturing_;  // the device we made the capture's stream on; empty: none
  std::string lastDefault_;
  bool defaultKnown_ = false;
  bool waitSaid_ = false;
  bool pauseSaid_ = false;
  bool refusedSaid_ = false;
  std::chrono::milliseconds captureDelay_{0};
  RulesClock::time_point captureNext_{};
};

}  // namespace kwelvox::backends
