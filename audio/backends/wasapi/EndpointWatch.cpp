/*
 * Matches output and capture ports to the render endpoints that exist. Each look, run by the
 * watch's thread or by add(), lists the endpoints, then takes mutex_, adds the state of the ports
 * and hands the snapshot to rules_ together with this object, through whose DeviceActions methods
 * the rules open and close ports. Ports are held as bare pointers in outputs_ and capture_, so a
 * port must be removed before it dies. start() makes both events before the thread that waits on
 * them, and the destructor joins that thread before closing them.
 */
#include "audio/backends/wasapi/EndpointWatch.h"

#include <mmdeviceapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "audio/backends/wasapi/ComThread.h"
#include "audio/backends/wasapi/Endpoints.h"
#include "audio/backends/wasapi/WasapiLoopbackPort.h"
#include "audio/backends/wasapi/WasapiPlaybackPort.h"
#include "base/Utf16.h"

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
  // The count is kept in a local because refs_ no longer exists once the object has deleted
  // itself.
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
  // Only the render default for the console role matters, since that is the one
  // defaultRenderEndpoint() asks for.
  HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR) override {
    return flow == eRender && role == eConsole ? wake() : S_OK;
  }
  // Ignored because every look reads the names afresh, so a renamed endpoint is picked up by the
  // next periodic one.
  HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }

 private:
  HRESULT wake() {
    SetEvent(wake_);
    return S_OK;
  }
  // Starts at 1 for the reference run() holds from `new` and gives back with its own Release().
  std::atomic<ULONG> refs_{1};
  HANDLE wake_;
};
#pragma GCC diagnostic pop

}  // namespace

// rules_ is given the member, not the parameter, which has been moved from by then; this relies on
// messages_ being declared before rules_.
EndpointWatch::EndpointWatch(MessageSink messages)
    : messages_(std::move(messages)), rules_(messages_, Wording{"Windows", "the endpoint", false}) {}

std::shared_ptr<EndpointWatch> EndpointWatch::start(MessageSink messages) {
  std::shared_ptr<EndpointWatch> watch(new EndpointWatch(std::move(messages)));
  // Auto-reset: several wakes during one look merge into a single further look. The stop event is
  // manual-reset, so it stays set once signalled.
  watch->wakeEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  watch->stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!watch->wakeEvent_ || !watch->stopEvent_) return nullptr;
  // The thread gets a plain pointer; a shared_ptr would keep the watch alive and its destructor,
  // which stops the thread, would never run.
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
    // The lock ends before lookFromHere(), because look() takes the same non-recursive mutex.
    std::lock_guard lock(mutex_);
    outputs_.insert(port);
    rules_.addOutput(port, port->label(), Narrow(port->endpointId()), port->name());
  }
  lookFromHere();
}

void EndpointWatch::remove(WasapiPlaybackPort* port) {
  // Taking the mutex waits for a look in progress to finish, so no look uses the port after this
  // returns.
  std::lock_guard lock(mutex_);
  rules_.removeOutput(port);
  outputs_.erase(port);
}

void EndpointWatch::add(WasapiLoopbackPort* port) {
  {
    std::lock_guard lock(mutex_);
    capture_ = port;
    rules_.addCapture({port->whenDefault(), ""});
  }
  lookFromHere();
}

void EndpointWatch::remove(WasapiLoopbackPort* port) {
  std::lock_guard lock(mutex_);
  // A port that has been replaced must not take its successor away: after add(A) and add(B),
  // remove(A) leaves B capturing.
  if (capture_ != port) return;
  rules_.removeCapture();
  capture_ = nullptr;
}

// Called with mutex_ held, from within look(). A key that is no longer in outputs_ gives null.
WasapiPlaybackPort* EndpointWatch::findOutput(PortKey key) const {
  for (WasapiPlaybackPort* port : outputs_)
    if (port == key) return port;
  return nullptr;
}

void EndpointWatch::lookFromHere() {
  ComThread com;
  ComPtr<IMMDeviceEnumerator> devices;
  if (com.usable() && makeEnumerator(devices)) {
    look(devices.get());
  } else {
    wake();  // the watch's thread has one
  }
}

void EndpointWatch::run() {
  ComThread com;
  // Declared after `com`, so the enumerator is released before COM is uninitialised.
  ComPtr<IMMDeviceEnumerator> devices;
  if (!com.usable() || !makeEnumerator(devices)) return;
  auto* notifications = new Notifications(wakeEvent_);
  // Registered before the first look: a change during that look leaves wakeEvent_ set, and the
  // wait below returns at once.
  const bool registered = SUCCEEDED(devices->RegisterEndpointNotificationCallback(notifications));
  for (;;) {
    const RulesClock::time_point next = look(devices.get());
    DWORD waitMs = kLookEveryMs;
    if (next != RulesClock::time_point::max()) {
      // Rounded up so that the thread does not wake just before the retry is due. With 300.2 ms
      // left it waits 301 ms, with 10 s left the clamp gives 2000, and a time already past gives
      // 0.
      const auto due = std::chrono::ceil<std::chrono::milliseconds>(next - RulesClock::now()).count();
      waitMs = static_cast<DWORD>(std::clamp<long long>(due, 0, kLookEveryMs));
    }
    HANDLE waits[2] = {stopEvent_, wakeEvent_};
    if (WaitForMultipleObjects(2, waits, FALSE, waitMs) == WAIT_OBJECT_0) break;
  }
  // Unregistered before the last reference is dropped, so that no callback reaches a deleted
  // object.
  if (registered) devices->UnregisterEndpointNotificationCallback(notifications);
  notifications->Release();
}

RulesClock::time_point EndpointWatch::look(IMMDeviceEnumerator* devices) {
  Snapshot snapshot;
  // Windows is asked before the mutex is taken, so a slow enumeration does not hold up add() or
  // remove(). The time is read after it, so that waiting for the lock does not make it stale.
  for (Endpoint& e : activeRenderEndpoints(devices)) snapshot.devices.push_back({Narrow(e.id), std::move(e.name)});
  snapshot.defaultId = Narrow(defaultRenderEndpoint(devices));
  std::lock_guard lock(mutex_);
  snapshot.now = RulesClock::now();
  for (WasapiPlaybackPort* port : outputs_) snapshot.outputsPlaying[port] = port->present();
  if (capture_) snapshot.captureOn = Narrow(capture_->endpoint());
  return rules_.look(snapshot, *this);
}

bool EndpointWatch::openOutput(PortKey output) {
  // An output that is not in the set counts as a failed open, just like one whose play() returns
  // false.
  WasapiPlaybackPort* port = findOutput(output);
  return port && port->play();
}

void EndpointWatch::closeOutput(PortKey output) {
  if (WasapiPlaybackPort* port = findOutput(output)) port->silence();
}

bool EndpointWatch::openCapture(const ListedDevice& device) { return capture_ && capture_->captureFrom(Widen(device.id)); }

void EndpointWatch::closeCapture() {
  if (capture_) capture_->captureFrom(std::wstring());
}

int EndpointWatch::capturePeriodFrames() { return capture_ ? capture_->periodFrames() : 0; }

}  // namespace kwelvox::backends
