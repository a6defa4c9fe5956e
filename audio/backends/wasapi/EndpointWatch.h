#pragma once
// Keeps every port's stream where it belongs as Windows' endpoints come and go:
//  - an output's endpoint goes away: that output falls silent (never moved); when the same
//    endpoint is active again, the output plays on it again;
//  - the default render endpoint changes: capture moves to it, unless one of our outputs
//    plays there (feedback), in which case capture waits for a safe default.
// Each of these says one line on stderr.
//
// Its thread sleeps between events: Windows' endpoint notifications (IMMNotificationClient)
// and the ports' own word when a stream is lost or moved wake it, and it also looks every
// 2 s, since a driver may change its endpoints without a word (wine's does). A stream an
// endpoint refuses is tried again at those looks, never in a loop.
//
// Threads: add and remove on the engine's control thread; wake from any thread. The watch's
// thread holds its mutex only to compare and to tell ports where to go, never across a call
// into the audio service.

#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kwelvox::backends {

class WasapiLoopbackPort;
class WasapiPlaybackPort;

class EndpointWatch {
 public:
  // Null when the thread cannot be made.
  static std::shared_ptr<EndpointWatch> start();
  ~EndpointWatch();
  EndpointWatch(const EndpointWatch&) = delete;
  EndpointWatch& operator=(const EndpointWatch&) = delete;

  void add(WasapiPlaybackPort* port);
  void remove(WasapiPlaybackPort* port);
  void add(WasapiLoopbackPort* port);
  void remove(WasapiLoopbackPort* port);
  // Something may have changed: look again now. Any thread; returns at once.
  void wake() { SetEvent(wakeEvent_); }
  // What a port's stream thread calls when its stream was lost or moved: wakes `watch`, if any.
  static std::function<void()> waker(EndpointWatch* watch) {
    if (!watch) return {};
    return [watch] { watch->wake(); };
  }

  // The lines on stderr.
  static void say(const std::string& line);

 private:
  struct Endpoints {                             // what Windows has, as one look saw it
    std::map<std::wstring, std::string> active;  // render endpoint ID -> friendly name, UTF-8
    std::wstring defaultId;
  };
  struct OutputSeen {
    bool present = true;
  };

  EndpointWatch() = default;
  void run();
  void reconcile(const Endpoints& now);
  // Mutex held. True when one of our outputs plays on the endpoint: capturing it would loop.
  bool playsOn(const std::wstring& endpointId) const;

  mutable std::mutex mutex_;
  std::map<WasapiPlaybackPort*, OutputSeen> outputs_;
  WasapiLoopbackPort* capture_ = nullptr;
  bool capturePresent_ = false;
  std::wstring captureSaidOn_;  // the endpoint the last "capturing" line named
  std::wstring lastDefault_;
  bool defaultKnown_ = false;
  bool waitSaid_ = false;

  HANDLE wakeEvent_ = nullptr;
  HANDLE stopEvent_ = nullptr;
  std::thread thread_;
};

}  // namespace kwelvox::backends
