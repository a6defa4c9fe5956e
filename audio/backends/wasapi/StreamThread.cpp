#include "audio/backends/wasapi/StreamThread.h"

#include <avrt.h>
#include <mmdeviceapi.h>

#include "audio/backends/wasapi/ComThread.h"

namespace kwelvox::backends {
namespace {

// How long the control thread waits for the stream thread to answer; only a stuck audio
// service takes longer.
constexpr DWORD kAnswerMs = 5000;

}  // namespace

bool StreamThread::launch(StreamWork& work, std::wstring endpointId, std::function<void()> onChange) {
  work_ = &work;
  onChange_ = std::move(onChange);
  wanted_ = std::move(endpointId);
  stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  startEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  readyEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  retargetEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!stopEvent_ || !startEvent_ || !readyEvent_ || !retargetEvent_) {
    stop();
    return false;
  }
  thread_ = std::thread([this] { run(); });
  if (WaitForSingleObject(readyEvent_, kAnswerMs) != WAIT_OBJECT_0 || !opened_.load()) {
    stop();
    return false;
  }
  return true;
}

bool StreamThread::start() {
  startWanted_.store(true);
  if (running_.load()) return true;
  SetEvent(startEvent_);
  WaitForSingleObject(readyEvent_, kAnswerMs);
  // A stream that is away for now starts when it is back; only one that refused fails.
  return running_.load() || !present_.load();
}

void StreamThread::retarget(std::wstring endpointId) {
  {
    std::lock_guard lock(endpointMutex_);
    wanted_ = std::move(endpointId);
  }
  if (retargetEvent_) SetEvent(retargetEvent_);
}

void StreamThread::stop() {
  if (thread_.joinable()) {
    SetEvent(stopEvent_);
    thread_.join();
  }
  for (HANDLE* h : {&stopEvent_, &startEvent_, &readyEvent_, &retargetEvent_}) {
    if (*h) CloseHandle(*h);
    *h = nullptr;
  }
}

std::wstring StreamThread::endpoint() const {
  std::lock_guard lock(endpointMutex_);
  return current_;
}

void StreamThread::closeHere() {
  work_->closeStream();
  running_.store(false);
  present_.store(false);
}

void StreamThread::run() {
  ComThread com;
  DWORD taskIndex = 0;
  // Pro Audio priority for the stream's loop; without MMCSS it still runs, only less promptly.
  HANDLE mmcss = AvSetMmThreadCharacteristicsW(L"Pro Audio", &taskIndex);
  ComPtr<IMMDeviceEnumerator> devices;
  const bool comReady = com.usable() && SUCCEEDED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                                                   __uuidof(IMMDeviceEnumerator), devices.putVoid()));
  // Makes the stream on the endpoint wanted now; the thread's only way onto an endpoint.
  const auto openWanted = [&] {
    std::wstring wanted;
    {
      std::lock_guard lock(endpointMutex_);
      wanted = wanted_;
      current_ = wanted;
    }
    const bool made = comReady && !wanted.empty() && work_->openStream(devices.get(), wanted);
    present_.store(made);
    return made;
  };

  opened_.store(openWanted());
  SetEvent(readyEvent_);
  bool running = false;
  while (opened_.load()) {
    const bool serviced = running && present_.load();
    HANDLE service = serviced ? work_->serviceEvent() : nullptr;
    HANDLE waits[4] = {stopEvent_, startEvent_, retargetEvent_, service};
    const DWORD which =
        WaitForMultipleObjects(service ? 4 : 3, waits, FALSE, serviced ? work_->serviceEveryMs() : INFINITE);
    if (which == WAIT_OBJECT_0 + 1) {
      if (!running && present_.load()) running = work_->startStream();
      running_.store(running);
      SetEvent(readyEvent_);
    } else if (which == WAIT_OBJECT_0 + 2) {
      bool same;
      {
        std::lock_guard lock(endpointMutex_);
        same = wanted_ == current_;
      }
      if (same && present_.load()) continue;
      if (present_.load()) closeHere();
      running = false;
      if (openWanted()) {
        if (startWanted_.load()) running = work_->startStream();
        running_.store(running);
        if (onChange_) onChange_();  // now it can be said where the stream is
      }
    } else if (which == WAIT_OBJECT_0 + 3 || which == WAIT_TIMEOUT) {
      if (!work_->service()) {
        closeHere();
        running = false;
        if (onChange_) onChange_();
      }
    } else {
      break;  // stop, or the wait itself failed
    }
  }
  if (present_.load()) closeHere();
  devices.reset();
  if (mmcss) AvRevertMmThreadCharacteristics(mmcss);
}

}  // namespace kwelvox::backends
