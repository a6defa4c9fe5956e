/*
 * Gives one stream a thread that makes all the calls on its StreamWork: open, start, service and
 * close. Other threads ask through events: start() and moveTo() signal run() and wait a limited
 * time for its answer, then read the outcome from the atomics running_ and present_. launch()
 * comes before both, and stop() ends the thread before closing the events.
 */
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

// `work` is kept by address and must outlive the thread. `onChange` is called on the stream
// thread.
bool StreamThread::launch(StreamWork& work, std::function<void()> onChange) {
  work_ = &work;
  onChange_ = std::move(onChange);
  stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  startEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  startedEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  moveEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  movedEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!stopEvent_ || !startEvent_ || !startedEvent_ || !moveEvent_ || !movedEvent_) {
    // stop() copes with a half-made set: there is no thread to join yet, and null handles are
    // skipped.
    stop();
    return false;
  }
  thread_ = std::thread([this] { run(); });
  return true;
}

bool StreamThread::start() {
  // Remembered beyond this call: a later move to another endpoint then starts the new stream by
  // itself.
  startWanted_.store(true);
  if (running_.load()) return true;
  SetEvent(startEvent_);
  WaitForSingleObject(startedEvent_, kAnswerMs);
  // A stream that is away for now starts when it is back; only one that refused fails.
  return running_.load() || !present_.load();
}

bool StreamThread::moveTo(std::wstring endpointId) {
  // Held for the whole move, since wanted_ and movedEvent_ carry one request at a time.
  // endpointMutex_ covers only the strings, so endpoint() need not wait for a slow move.
  std::lock_guard move(moveMutex_);
  {
    std::lock_guard lock(endpointMutex_);
    // The ID alone is not enough: after a lost stream current_ still names the endpoint, and
    // asking for it again must reopen it.
    if (endpointId == current_ && present_.load()) return true;
    wanted_ = std::move(endpointId);
  }
  ResetEvent(movedEvent_);  // an answer to a move that timed out is not this one's
  SetEvent(moveEvent_);
  WaitForSingleObject(movedEvent_, kAnswerMs);
  // Also false after a move to an empty ID, which only closes the stream.
  return present_.load();
}

void StreamThread::stop() {
  if (thread_.joinable()) {
    SetEvent(stopEvent_);
    thread_.join();
  }
  for (HANDLE* h : {&stopEvent_, &startEvent_, &startedEvent_, &moveEvent_, &movedEvent_}) {
    // Handles are nulled once closed, so a second stop() does nothing.
    if (*h) CloseHandle(*h);
    *h = nullptr;
  }
}

std::wstring StreamThread::endpoint() const {
  std::lock_guard lock(endpointMutex_);
  return present_.load() ? current_ : std::wstring();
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
  bool running = false;
  for (;;) {
    const bool serviced = running && present_.load();
    HANDLE service = serviced ? work_->serviceEvent() : nullptr;
    HANDLE waits[4] = {stopEvent_, startEvent_, moveEvent_, service};
    // Without a running stream the wait has three handles and no timeout. A running stream whose
    // serviceEvent() is null is serviced by the timeout alone. When several events are set the
    // lowest index wins, so stop comes first.
    const DWORD which =
        WaitForMultipleObjects(service ? 4 : 3, waits, FALSE, serviced ? work_->serviceEveryMs() : INFINITE);
    if (which == WAIT_OBJECT_0 + 1) {
      // A start that finds the stream already running is still answered, but does not start it
      // twice.
      if (!running && present_.load()) running = work_->startStream();
      running_.store(running);
      SetEvent(startedEvent_);
    } else if (which == WAIT_OBJECT_0 + 2) {
      if (present_.load()) closeHere();
      running = false;
      std::wstring wanted;
      {
        std::lock_guard lock(endpointMutex_);
        wanted = wanted_;
        current_ = wanted;
      }
      bool made = comReady && !wanted.empty() && work_->openStream(devices.get(), wanted);
      // Before any start() the new stream stays open but idle: present_ true, running_ false. Once
      // a start is wanted, a stream that opens but will not start is closed again and the move
      // fails.
      if (made && startWanted_.load()) {
        running = work_->startStream();
        if (!running) work_->closeStream();
        made = running;
      }
      // Both flags are stored before the event is set, because moveTo() reads present_ as soon as
      // it wakes.
      running_.store(running);
      present_.store(made);
      SetEvent(movedEvent_);
    } else if (which == WAIT_OBJECT_0 + 3 || which == WAIT_TIMEOUT) {
      if (!work_->service()) {
        // Closed before onChange_ is called, so whoever it wakes already finds the stream absent.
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
