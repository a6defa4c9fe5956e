#pragma once
// The thread behind one port: it makes the port's WASAPI stream on an endpoint when told to
// (moveTo), starts it when the port starts, services it, and closes it. COM objects live on
// this thread only.
//
// A stream whose endpoint goes away (AUDCLNT_E_DEVICE_INVALIDATED) is closed and the port is
// no longer present; the thread then waits to be moved again, and tells `onChange` so whoever
// watches the endpoints can look again.
//
// Threads: launch, start and stop on the engine's control thread; moveTo on any other thread
// than the stream's. The thread calls StreamWork's methods; they must not block.

#include <windows.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

struct IMMDeviceEnumerator;

namespace kwelvox::backends {

// What a port does with its stream; called on the stream thread only.
class StreamWork {
 public:
  virtual ~StreamWork() = default;
  // Makes the stream on the endpoint; false when the endpoint refuses it.
  virtual bool openStream(IMMDeviceEnumerator* devices, const std::wstring& endpointId) = 0;
  // Starts the stream made last; false when it would not start.
  virtual bool startStream() = 0;
  virtual void closeStream() = 0;
  // Signalled when the running stream wants service; null to be serviced on a timer instead.
  virtual HANDLE serviceEvent() const = 0;
  virtual DWORD serviceEveryMs() const { return INFINITE; }
  // Services the running stream; false when its endpoint has gone away.
  virtual bool service() = 0;
};

class StreamThread {
 public:
  StreamThread() = default;
  ~StreamThread() { stop(); }
  StreamThread(const StreamThread&) = delete;
  StreamThread& operator=(const StreamThread&) = delete;

  // Starts the thread, with no stream yet; false when it cannot be made. `onChange` is called
  // on the thread after a stream was lost; it must return at once.
  bool launch(StreamWork& work, std::function<void()> onChange);
  // Starts the stream, now and whenever it is made again; false only when the stream there is
  // now would not start.
  bool start();
  // Makes the stream on `endpointId` (empty: none), instead of the one there is, and waits for
  // the thread's answer: true when it plays there. A stream that is made but will not start
  // counts as refused.
  bool moveTo(std::wstring endpointId);
  // Ends the thread and its stream; the work is not called again.
  void stop();

  bool present() const { return present_.load(std::memory_order_relaxed); }
  // The endpoint the stream is on now; empty when there is none.
  std::wstring endpoint() const;

 private:
  void run();
  void closeHere();

  StreamWork* work_ = nullptr;
  std::function<void()> onChange_;
  HANDLE stopEvent_ = nullptr;
  HANDLE startEvent_ = nullptr;
  HANDLE startedEvent_ = nullptr;  // the thread answered start
  HANDLE moveEvent_ = nullptr;
  HANDLE movedEvent_ = nullptr;  // the thread answered moveTo
  std::mutex moveMutex_;         // one move at a time
  mutable std::mutex endpointMutex_;  // held for moments: copies of the strings below
  std::wstring wanted_;
  std::wstring current_;
  std::atomic<bool> startWanted_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> present_{false};
  std::thread thread_;
};

}  // namespace kwelvox::backends
