#pragma once
// Carries out on Windows' endpoints what the device rules (audio/backends/common/DeviceRules.h)
// decide: every output on its own endpoint (silent while it is away or refuses the stream,
// playing there again once it can), the capture on the default render endpoint unless one of
// our outputs plays there (feedback).
//
// Its thread sleeps between events: Windows' endpoint notifications (IMMNotificationClient)
// and the ports' own word when a stream is lost wake it; it also looks every 2 s, since a
// driver may change its endpoints without a word (wine's does), and when a refused stream is
// due to be tried again.
//
// Threads: add and remove on the engine's control thread; wake from any thread. Looks run
// under the watch's mutex, on its thread or in add(); they wait for a port's stream thread to
// make its stream, never for anything that waits for the mutex.

#include <windows.h>

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "audio/backends/common/DeviceRules.h"

struct IMMDeviceEnumerator;

namespace kwelvox::backends {

class WasapiLoopbackPort;
class WasapiPlaybackPort;

class EndpointWatch : private DeviceActions {
 public:
  // Null when the thread cannot be made.
  static std::shared_ptr<EndpointWatch> start(MessageSink messages);
  ~EndpointWatch() override;
  EndpointWatch(const EndpointWatch&) = delete;
  EndpointWatch& operator=(const EndpointWatch&) = delete;

  // A port added is looked at at once: opened, or said to wait.
  void add(WasapiPlaybackPort* port);
  void remove(WasapiPlaybackPort* port);
  void add(WasapiLoopbackPort* port);
  void remove(WasapiLoopbackPort* port);
  // Something may have changed: look again now. Any thread; returns at once.
  void wake() { SetEvent(wakeEvent_); }
  // What a port's stream thread calls when its stream was lost: wakes `watch`, if any.
  static std::function<void()> waker(EndpointWatch* watch) {
    if (!watch) return {};
    return [watch] { watch->wake(); };
  }

  const MessageSink& messages() const { return messages_; }

 private:
  explicit EndpointWatch(MessageSink messages);
  void run();
  // One look by the rules at what `devices` lists now; returns when to look again at the latest.
  RulesClock::time_point look(IMMDeviceEnumerator* devices);
  // The same from a thread that has no enumerator of its own.
  void lookFromHere();
  WasapiPlaybackPort* findOutput(PortKey key) const;

  bool openOutput(PortKey output) override;
  void closeOutput(PortKey output) override;
  bool openCapture(const ListedDevice& device) override;
  void closeCapture() override;
  int capturePeriodFrames() override;

  MessageSink messages_;
  std::mutex mutex_;
  DeviceRules rules_;
  std::set<WasapiPlaybackPort*> outputs_;
  WasapiLoopbackPort* capture_ = nullptr;

  HANDLE wakeEvent_ = nullptr;
  HANDLE stopEvent_ = nullptr;
  std::thread thread_;
};

}  // namespace kwelvox::backends
