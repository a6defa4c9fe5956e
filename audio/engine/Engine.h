#pragma once
// The engine behind the audio calls: devices, push streams, effects and loopback capture on
// top of a Backend. One engine serves the process.
//
// Threads: every call but StreamPutData is a control call, serialised by one mutex that no
// real-time thread ever takes. StreamPutData runs on the capture thread without a lock:
// streams are freed only by free(), once the capture has stopped, and their table is fixed at
// construction.

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/AudioApi.h"
#include "audio/SoundServer.h"
#include "audio/engine/Backend.h"
#include "audio/engine/Device.h"
#include "audio/engine/Stream.h"

namespace kwelvox::engine {

struct EngineOptions {
  // Every device number opens as backend output of the same index (offline renders, where
  // each device is a file rather than a speaker).
  bool virtualDevices = false;
};

class Engine {
 public:
  static constexpr int kMaxStreams = 64;
  static constexpr int kMaxEffects = 256;
  static constexpr int kNoSoundDevice = 0;
  static constexpr int kDefaultDevice = -1;
  static constexpr DWORD kDefaultBufferMs = 500;
  static constexpr int kVolumeRampMs = 5;

  explicit Engine(std::unique_ptr<Backend> backend, EngineOptions options = {});
  ~Engine();

  // The process's engine, made with the platform backend on first use and never freed:
  // audio threads may still run while the process exits.
  static Engine& instance();
  // Replaces the process's engine (tests, offline renders). No audio thread may be running.
  static void install(std::unique_ptr<Engine> engine);

  bool init(int device, DWORD freq);
  bool getDeviceInfo(int device, BASS_DEVICEINFO* info);
  bool setDevice(int device);
  bool setConfig(DWORD option, DWORD value);
  HSTREAM streamCreate(DWORD freq, DWORD chans, DWORD flags, STREAMPROC* proc);
  DWORD streamPutData(HSTREAM handle, const void* buffer, DWORD length) noexcept;
  bool channelPlay(DWORD handle);
  bool channelSetAttribute(DWORD handle, DWORD attrib, float value);
  HFX channelSetFx(DWORD handle, DWORD type, int priority);
  bool fxSetParameters(HFX handle, const void* params);
  bool loopbackInit(int device, DWORD freq, DWORD chans, DWORD flags, float buffer, float period, WASAPIPROC* proc,
                    void* user);
  bool loopbackStart();
  // What the next loopbackInit asks of the backend besides its lengths.
  bool chooseCapture(const CaptureChoice& choice);
  // Stops the capture's callbacks and forgets the capture; false when there was none.
  bool loopbackFree();
  // Stops every device's callbacks (the capture's first, since it pushes into the streams
  // without a lock) and forgets devices, streams and effects.
  bool free();

  Backend& getBackend() noexcept { return *backend_; }
  Stream* findStream(DWORD handle) const noexcept;
  Device* findDevice(int number);
  // The calling thread's device; a thread that never called Init or SetDevice works on the
  // device last initialised. None after a failed Init or SetDevice.
  std::optional<int> currentDevice() const;

 private:
  class LoopbackSink;
  struct EffectSlot {
    Effect* effect;
    Stream* stream;
  };
  int resolve(int device);  // -1 to the default output's number; -2 when there is none
  bool startDevice(Device& device, int bufferFrames);
  bool select(std::optional<int> device);  // the calling thread's device; true when there is one

  std::unique_ptr<Backend> backend_;
  EngineOptions options_;
  std::mutex control_;
  std::map<int, std::unique_ptr<Device>> devices_;
  std::map<int, std::string> outputNames_;  // by device: what its stream is called (OutputNames.h)
  std::vector<std::unique_ptr<Stream>> streams_;
  std::array<std::atomic<Stream*>, kMaxStreams> streamTable_{};
  std::map<Stream*, Device*> streamDevice_;
  std::vector<EffectSlot> effects_;
  DWORD bufferMs_ = kDefaultBufferMs;
  std::optional<int> lastInitialised_;
  std::unique_ptr<LoopbackSink> loopbackSink_;
  std::unique_ptr<Port> loopback_;
  CaptureChoice captureChoice_;
};

}  // namespace kwelvox::engine
