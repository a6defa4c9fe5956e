#include "audio/backends/wasapi/EndpointWatch.h"

#include <mmdeviceapi.h>

#include <atomic>
#include <cstdio>

#include "audio/backends/wasapi/ComThread.h"
#include "audio/backends/wasapi/Endpoints.h"
#include "audio/backends/wasapi/WasapiLoopbackPort.h"
#include "audio/backends/wasapi/WasapiPlaybackPort.h"

namespace kwelvox::backends {
namespace {

// A driver may change its endpoints without a notification: look this often anyway.
constexpr DWORD kLookEveryMs = 2000;

// Windows' word on endpoints: every change that may matter wakes the watch, nothing more (the
// callbacks must return at once and must not call back into the audio service).
// COM interfaces have no virtual destructor; the object deletes itself in Release, as its own type.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class Notifications final : public IMMNotificationClient {
 public:
  explicit Notifications(HANDLE wake) : wake_(wake) {}
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IMMNotificationClient)) {
      *out = static_cast<IMMNotificationClient*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return wake(); }
  HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return wake(); }
  HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return wake(); }
  HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR) override {
    return flow == eRender && role == eConsole ? wake() : S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }

 private:
  HRESULT wake() {
    SetEvent(wake_);
    return S_OK;
  }
  std::atomic<ULONG> refs_{1};
  HANDLE wake_;
};
#pragma GCC diagnostic pop

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

}  // namespace

void EndpointWatch::say(const std::string& line) { std::fprintf(stderr, "kwelvox: %s\n", line.c_str()); }

std::shared_ptr<EndpointWatch> EndpointWatch::start() {
  std::shared_ptr<EndpointWatch> watch(new EndpointWatch);
  watch->wakeEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  watch->stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!watch->wakeEvent_ || !watch->stopEvent_) return nullptr;
  watch->thread_ = std::thread([w = watch.get()] { w->run(); });
  return watch;
}

EndpointWatch::~EndpointWatch() {
  if (thread_.joinable()) {
    SetEvent(stopEvent_);
    thread_.join();
  }
  for (HANDLE h : {wakeEvent_, stopEvent_})
    if (h) CloseHandle(h);
}

void EndpointWatch::add(WasapiPlaybackPort* port) {
  {
    std::lock_guard lock(mutex_);
    outputs_[port] = OutputSeen{port->present()};
  }
  wake();  // should capture be on that endpoint, it leaves it now
}

void EndpointWatch::remove(WasapiPlaybackPort* port) {
  std::lock_guard lock(mutex_);
  outputs_.erase(port);
}

void EndpointWatch::add(WasapiLoopbackPort* port) {
  {
    std::lock_guard lock(mutex_);
    capture_ = port;
    capturePresent_ = false;
    captureSaidOn_.clear();
  }
  wake();
}

void EndpointWatch::remove(WasapiLoopbackPort* port) {
  std::lock_guard lock(mutex_);
  if (capture_ == port) capture_ = nullptr;
}

bool EndpointWatch::playsOn(const std::wstring& endpointId) const {
  for (const auto& [port, seen] : outputs_)
    if (port->endpointId() == endpointId) return true;
  return false;
}

void EndpointWatch::run() {
  ComThread com;
  ComPtr<IMMDeviceEnumerator> devices;
  if (!com.usable() || !makeEnumerator(devices)) return;
  auto* notifications = new Notifications(wakeEvent_);
  const bool registered = SUCCEEDED(devices->RegisterEndpointNotificationCallback(notifications));
  for (;;) {
    Endpoints now;
    for (Endpoint& e : activeRenderEndpoints(devices.get())) now.active.emplace(std::move(e.id), std::move(e.name));
    now.defaultId = defaultRenderEndpoint(devices.get());
    reconcile(now);
    HANDLE waits[2] = {stopEvent_, wakeEvent_};
    if (WaitForMultipleObjects(2, waits, FALSE, kLookEveryMs) == WAIT_OBJECT_0) break;
  }
  if (registered) devices->UnregisterEndpointNotificationCallback(notifications);
  notifications->Release();
}

void EndpointWatch::reconcile(const Endpoints& now) {
  std::lock_guard lock(mutex_);
  const auto nameOf = [&now](const std::wstring& id) {
    const auto it = now.active.find(id);
    return it == now.active.end() ? std::string() : it->second;
  };

  if (capture_) {
    if (!defaultKnown_ || now.defaultId != lastDefault_) {
      if (defaultKnown_) {
        say(now.defaultId.empty() ? std::string("Windows has no default output now")
                                  : "the default output is now " + quoted(nameOf(now.defaultId)));
      }
      lastDefault_ = now.defaultId;
      defaultKnown_ = true;
      waitSaid_ = false;
    }
    std::wstring target = now.defaultId;
    if (!target.empty() && playsOn(target)) {
      if (!waitSaid_) {
        say("not capturing " + quoted(nameOf(target)) +
            ": Kwelvox plays on it (feedback); capture waits for another default output");
      }
      waitSaid_ = true;
      target.clear();
    }
    // Lines only about where capture has settled: a move says its line once it is made.
    const std::wstring on = capture_->endpoint();
    const bool present = capture_->present();
    if (present && on == target && captureSaidOn_ != on) {
      say("capturing what " + quoted(nameOf(on)) + " plays, in blocks of " + std::to_string(capture_->periodFrames()) +
          " frames");
      captureSaidOn_ = on;
    } else if (!present && capturePresent_ && on == target && !target.empty()) {
      say("lost the capture of " + quoted(nameOf(on)) + ": waiting for it");
    }
    if (!present || on != target) captureSaidOn_.clear();
    capturePresent_ = present;
    if (target != on || (!present && !target.empty())) capture_->retarget(target);
  }

  for (auto& [port, seen] : outputs_) {
    const bool present = port->present();
    const bool active = now.active.count(port->endpointId()) != 0;
    const std::string who = port->label() + " " + quoted(port->name());
    if (seen.present && !present) say(who + (active ? " lost its stream" : " is gone") + ": silent until it is back");
    if (!seen.present && present) say(who + " is back: playing on it again");
    seen.present = present;
    if (!present && active) port->reopen();
  }
}

}  // namespace kwelvox::backends
