/*
 * Serves the BASS-style calls for devices, streams, effects and loopback capture, over objects
 * that the engine owns and callers mostly know by handle or number. init records a device and
 * selects it for the calling thread, streamCreate puts a stream on the selected device, and the
 * first channelPlay there opens the device's port. Control calls run under control_, while
 * streamPutData and channelSetAttribute reach their stream through an atomic table without it.
 * Teardown drops ports before streams, because ports call into them from other threads.
 */
#include "audio/engine/Engine.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <set>

#include "audio/OutputNames.h"
#include "audio/engine/BiquadEffect.h"
#include "audio/engine/EchoEffect.h"
#include "audio/engine/NoSoundPort.h"
#include "audio/engine/PitchEffect.h"

namespace kwelvox::engine {

namespace {

// A handle is a tag in the top four bits plus an index counted from 1: the second stream is
// 0x10000002, the first effect 0x20000001. An effect handle passed as a stream fails the tag test,
// and 0 is free to mean failure.
constexpr DWORD kStreamTag = 0x10000000;
constexpr DWORD kEffectTag = 0x20000000;
constexpr DWORD kTagMask = 0xF0000000;
constexpr DWORD kMinBufferMs = 10;
constexpr DWORD kStreamEndFlag = 0x80000000;  // marks the last block of a push stream
constexpr int kFrameBytes = 2 * sizeof(float);

std::atomic<Engine*> gEngine{nullptr};
std::mutex gInstallMutex;

// The device the calling thread works on, for the engine that set it.
struct ThreadDevice {
  const Engine* engine = nullptr;
  std::optional<int> device;
};
thread_local ThreadDevice tCurrent;

// Device names handed out stay valid for the whole process.
const char* intern(const std::string& text) {
  // Elements of a std::set do not move when others are added, so a pointer handed out earlier
  // stays good. Equal texts share one entry, so repeated lookups do not grow the set.
  static auto* names = new std::set<std::string>;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  return names->insert(text).first->c_str();
}

// Multiplies in 64 bits, as an int product would overflow beyond about 44 s at 48000 Hz. Rounds
// down: 10 ms at 44100 Hz is 441 frames.
int framesOf(int ms, int rate) { return static_cast<int>(std::int64_t{ms} * rate / 1000); }

}  // namespace

// Carries captured blocks from the backend's thread to the caller's procedure, with the length
// turned from frames into bytes: 480 frames are 3840 bytes. When the procedure returns 0, captured
// returns false and so asks the backend to stop.
class Engine::LoopbackSink final : public CaptureSink {
 public:
  LoopbackSink(WASAPIPROC* proc, void* user) : proc_(proc), user_(user) {}
  bool captured(const float* data, int frames) noexcept override {
    // The procedure only reads the block; the call shape is the library's.
    return proc_(const_cast<float*>(data), static_cast<DWORD>(frames * kFrameBytes), user_) != 0;
  }

 private:
  WASAPIPROC* proc_;
  void* user_;
};

Engine::Engine(std::unique_ptr<Backend> backend, EngineOptions options)
    : backend_(std::move(backend)), options_(options) {}

Engine::~Engine() {
  // Stop every callback before anything they use goes away.
  loopback_.reset();
  // setPort also visits the device's streams, so they must still exist here.
  for (auto& [number, device] : devices_) device->setPort(nullptr);
}

// The first load spares the mutex once an engine exists. The second, under the lock, keeps two
// threads that both saw null from each creating one.
Engine& Engine::instance() {
  if (Engine* e = gEngine.load(std::memory_order_acquire)) return *e;
  std::lock_guard lock(gInstallMutex);
  if (!gEngine.load()) gEngine.store(new Engine(createPlatformBackend()));
  return *gEngine.load();
}

// Takes ownership and deletes the engine it replaces. After a null, the next instance() creates
// one on the platform backend.
void Engine::install(std::unique_ptr<Engine> engine) {
  std::lock_guard lock(gInstallMutex);
  delete gEngine.exchange(engine.release());
}

// Replaces the default device by the number of the output now marked as default. Numbers count
// from 1, so a default at list index 2 gives 3; other numbers come back unchanged, as they all do
// with virtual devices.
int Engine::resolve(int device) {
  if (options_.virtualDevices || device != kDefaultDevice) return device;
  const auto outputs = backend_->outputs();
  for (size_t i = 0; i < outputs.size(); ++i)
    if (outputs[i].isDefault) return static_cast<int>(i) + 1;
  return kDefaultDevice - 1;
}

// A failed call must not leave the thread on the device it had: a stream made next would
// play on a device that was never asked for.
bool Engine::select(std::optional<int> device) {
  tCurrent = {this, device};
  return device.has_value();
}

bool Engine::init(int device, DWORD freq) {
  std::lock_guard lock(control_);
  if (freq == 0 || freq > kMaxSampleRate) return select(std::nullopt);
  const int number = resolve(device);
  OutputInfo info;
  // An awaited output need not be listed: its text serves as both name and id.
  const std::string awaited = AwaitedOutputs::of(number);
  if (!awaited.empty()) {
    info = OutputInfo{awaited, awaited, false};
  } else if (!options_.virtualDevices) {
    if (number < kNoSoundDevice) return select(std::nullopt);
    if (number > kNoSoundDevice) {
      const auto outputs = backend_->outputs();
      if (static_cast<size_t>(number) > outputs.size()) return select(std::nullopt);
      info = outputs[static_cast<size_t>(number - 1)];
    }
  }
  if (devices_.count(number)) return select(std::nullopt);  // already open: the device is unchanged
  devices_[number] = std::make_unique<Device>(number, static_cast<int>(freq), std::move(info));
  // Looked up by the number the caller passed but stored under the resolved one: a default that
  // resolved to 3 takes the default's name and keeps it under 3.
  outputNames_[number] = OutputNames::of(device);
  lastInitialised_ = number;
  return select(number);
}

bool Engine::getDeviceInfo(int device, BASS_DEVICEINFO* info) {
  if (!info) return false;
  std::lock_guard lock(control_);
  if (options_.virtualDevices) {
    info->name = intern("Virtual output " + std::to_string(device));
    info->driver = nullptr;
    info->flags = BASS_DEVICE_ENABLED;
    return true;
  }
  if (device == kNoSoundDevice) {  // never the default output, so never the captured one
    *info = {intern("No sound"), nullptr, BASS_DEVICE_ENABLED};
    return true;
  }
  // An initialised device keeps its number and name, as the server numbered it then; whether it
  // is there now is its port's to say, and asking costs the server nothing.
  if (device > kNoSoundDevice) {
    if (auto it = devices_.find(device); it != devices_.end()) {
      const Device& d = *it->second;
      const DWORD flags = BASS_DEVICE_INIT | (d.present() ? BASS_DEVICE_ENABLED : 0) |
                          (d.info().isDefault ? BASS_DEVICE_DEFAULT : 0);
      *info = {intern(d.info().name), intern(d.info().id), flags};
      return true;
    }
  }
  const auto outputs = backend_->outputs();
  const int number = resolve(device);
  if (number < 1 || static_cast<size_t>(number) > outputs.size()) {
    // No name at all: a caption must not show the device looked up before.
    *info = {intern(""), intern(""), 0};
    return false;
  }
  const OutputInfo& o = outputs[static_cast<size_t>(number - 1)];
  const bool open = devices_.count(number) != 0;  // -1 naming an initialised device
  *info = {intern(o.name), intern(o.id),
           BASS_DEVICE_ENABLED | (o.isDefault ? BASS_DEVICE_DEFAULT : 0) | (open ? BASS_DEVICE_INIT : 0)};
  return true;
}

bool Engine::setDevice(int device) {
  std::lock_guard lock(control_);
  const int number = resolve(device);
  return select(devices_.count(number) ? std::optional(number) : std::nullopt);
}

// A thread that has chosen nothing on this engine gets the device initialised last, by whichever
// thread. A thread whose choice failed gets nothing, because select records the engine even with
// an empty device.
std::optional<int> Engine::currentDevice() const {
  return tCurrent.engine == this ? tCurrent.device : lastInitialised_;
}

bool Engine::setConfig(DWORD option, DWORD value) {
  if (option != BASS_CONFIG_BUFFER) return false;
  std::lock_guard lock(control_);
  // Values out of range are adjusted, not refused: 3 becomes 10. Existing streams are not told;
  // the new length counts for later streams, for a device's first start and for loopbackInit.
  bufferMs_ = std::clamp(value, kMinBufferMs, kMaxBufferMs);
  return true;
}

HSTREAM Engine::streamCreate(DWORD freq, DWORD chans, DWORD flags, STREAMPROC* proc) {
  std::lock_guard lock(control_);
  if (proc != STREAMPROC_PUSH || chans != 2 || !(flags & BASS_SAMPLE_FLOAT) || freq == 0 || freq > kMaxSampleRate) return 0;
  const std::optional<int> current = currentDevice();
  auto it = current ? devices_.find(*current) : devices_.end();
  if (it == devices_.end() || streams_.size() >= static_cast<size_t>(kMaxStreams)) return 0;
  Device& device = *it->second;
  // The stream keeps its own rate up to its device, which converts the mix: its effects and its
  // queue count frames at that rate.
  const int rate = static_cast<int>(freq);
  if (!device.accepts(rate)) return 0;
  auto stream = std::make_unique<Stream>(rate, framesOf(static_cast<int>(bufferMs_), rate), framesOf(kVolumeRampMs, rate),
                                         &backend_->timeSource());
  Stream* s = stream.get();
  // Streams are only appended until free clears them all, so this position stays valid as the
  // index behind the handle.
  const size_t index = streams_.size();
  streams_.push_back(std::move(stream));
  streamDevice_[s] = &device;
  device.addStream(s);
  // Stored last and with release, so a thread that finds the stream without the lock sees it fully
  // built.
  streamTable_[index].store(s, std::memory_order_release);
  return kStreamTag | static_cast<DWORD>(index + 1);
}

// Takes no lock, so feeding a stream does not wait for a control call. An index part of 0 wraps to
// 0xFFFFFFFF when 1 is subtracted and fails the range check; a slot not in use gives null.
Stream* Engine::findStream(DWORD handle) const noexcept {
  if ((handle & kTagMask) != kStreamTag) return nullptr;
  const DWORD index = (handle & ~kTagMask) - 1;
  if (index >= static_cast<DWORD>(kMaxStreams)) return nullptr;
  return streamTable_[index].load(std::memory_order_acquire);
}

// Failure is 0xFFFFFFFF, since 0 is a possible queue length. The end flag is masked off and has no
// other effect. Only whole frames are passed on: of 20 bytes, 16 make two frames and the last 4
// are left out.
DWORD Engine::streamPutData(HSTREAM handle, const void* buffer, DWORD length) noexcept {
  Stream* s = findStream(handle);
  if (!s) return static_cast<DWORD>(-1);
  const DWORD bytes = length & ~kStreamEndFlag;
  if (!buffer && bytes) return static_cast<DWORD>(-1);
  const int queued = s->put(static_cast<const float*>(buffer), static_cast<int>(bytes / kFrameBytes));
  return static_cast<DWORD>(queued * kFrameBytes);
}

bool Engine::startDevice(Device& device, int bufferFrames) {
  if (device.started()) return device.getPort() != nullptr;
  device.markStarted();  // once: a device that fails to open stays silent
  std::unique_ptr<Port> port;
  if (device.number() == kNoSoundDevice && !options_.virtualDevices) {
    port = std::make_unique<NoSoundPort>(device, device.rate());
  } else {
    PlaybackRequest request;
    const bool awaited = !AwaitedOutputs::of(device.number()).empty();
    // Device numbers count from 1 and the backend's indexes from 0, so device 3 asks for index 2.
    // An awaited output has no place in the list: -2 leaves its id alone to name it. Virtual
    // devices pass their number as it is.
    request.outputIndex = options_.virtualDevices ? device.number() : awaited ? -2 : device.number() - 1;
    // Bound to the device by its id, not by a position that shifts as devices come and go.
    if (!options_.virtualDevices) request.outputId = device.info().id;
    request.rate = device.rate();
    request.bufferFrames = bufferFrames;
    request.name = outputNames_[device.number()];
    port = backend_->openPlayback(request, device);
  }
  if (!port) return false;
  // Handed over before it starts, so the streams know its clock from the first pass.
  device.setPort(std::move(port));
  if (device.getPort()->start()) return true;
  device.setPort(nullptr);
  return false;
}

bool Engine::channelPlay(DWORD handle) {
  std::lock_guard lock(control_);
  Stream* s = findStream(handle);
  if (!s) return false;
  // The stream is set playing before the device starts and stays so if that fails: the result
  // tells whether the device has a started port.
  s->play();
  Device& device = *streamDevice_.at(s);
  return startDevice(device, framesOf(static_cast<int>(bufferMs_), device.rate()));
}

bool Engine::channelSetAttribute(DWORD handle, DWORD attrib, float value) {
  Stream* s = findStream(handle);
  if (!s || attrib != BASS_ATTRIB_VOL) return false;
  s->setVolume(value);
  return true;
}

HFX Engine::channelSetFx(DWORD handle, DWORD type, int priority) {
  std::lock_guard lock(control_);
  Stream* s = findStream(handle);
  if (!s || effects_.size() >= static_cast<size_t>(kMaxEffects)) return 0;
  const double rate = s->rate();
  std::unique_ptr<Effect> effect;
  if (type == BASS_FX_BFX_BQF)
    effect = std::make_unique<BiquadEffect>(type, priority, rate);
  else if (type == BASS_FX_BFX_PITCHSHIFT)
    effect = std::make_unique<PitchEffect>(type, priority, rate);
  else if (type == BASS_FX_BFX_ECHO4)
    effect = std::make_unique<EchoEffect>(type, priority, rate);
  else
    return 0;
  // The stream takes the effect over; effects_ keeps what fxSetParameters needs to reach it and
  // its stream again.
  effects_.push_back({s->addEffect(std::move(effect)), s});
  s->updateBands();
  return kEffectTag | static_cast<DWORD>(effects_.size());
}

bool Engine::fxSetParameters(HFX handle, const void* params) {
  std::lock_guard lock(control_);
  if ((handle & kTagMask) != kEffectTag || !params) return false;
  const DWORD index = (handle & ~kTagMask) - 1;
  if (index >= effects_.size()) return false;
  const bool accepted = effects_[index].effect->prepare(params);
  // Needed after a refusal too: prepare may still have changed what bandKept reports, as
  // BiquadEffect does when it drops back to unchanged.
  effects_[index].stream->updateBands();
  return accepted;
}

bool Engine::loopbackInit(int device, DWORD freq, DWORD chans, DWORD flags, float buffer, float period,
                          WASAPIPROC* proc, void* user) {
  std::lock_guard lock(control_);
  if (device != kLoopbackDevice || chans != 2 || !proc || freq == 0 || freq > kMaxSampleRate || loopback_) return false;
  if (!std::isfinite(buffer) || !std::isfinite(period) || buffer < 0 || period < 0) return false;
  // Lengths count samples with the samples flag, seconds without.
  const auto frames = [&](float v) {
    const double f = (flags & BASS_WASAPI_SAMPLES) ? v : double(v) * freq;
    // Keeps a length between one frame and one second: at 48000 Hz, 0.02 s gives 960 frames and 3
    // s gives 48000. NaN has been refused above, as clamping would let it through to lround.
    return static_cast<int>(std::lround(std::clamp(f, 1.0, double(freq))));
  };
  CaptureRequest request;
  request.rate = static_cast<int>(freq);
  // 0 asks for the defaults: a 10 ms period and a buffer of two periods.
  request.periodFrames = period > 0 ? frames(period) : static_cast<int>(freq / 100);
  request.bufferFrames = buffer > 0 ? frames(buffer) : 2 * request.periodFrames;
  // With a 50 ms playback buffer at 48000 Hz, capture may fall 2400 frames behind, or more if its
  // own buffer is longer.
  request.backlogFrames = std::max(framesOf(static_cast<int>(bufferMs_), request.rate), request.bufferFrames);
  request.whenDefault = captureChoice_.whenDefault;
  request.ownDevice = captureChoice_.ownDevice;
  auto sink = std::make_unique<LoopbackSink>(proc, user);
  // The port works with a reference to the sink, so the sink exists first and is kept for as long
  // as the port.
  auto port = backend_->openLoopback(request, *sink);
  if (!port) return false;
  loopbackSink_ = std::move(sink);
  loopback_ = std::move(port);
  return true;
}

bool Engine::loopbackStart() {
  std::lock_guard lock(control_);
  return loopback_ && loopback_->start();
}

bool Engine::chooseCapture(const CaptureChoice& choice) {
  std::lock_guard lock(control_);
  if (choice.ownDevice && !backend_->makesDevices()) return false;
  // Read by the next loopbackInit; a capture already open keeps the request it was opened with.
  captureChoice_ = choice;
  return true;
}

bool Engine::loopbackFree() {
  std::lock_guard lock(control_);
  const bool had = loopback_ != nullptr;
  // The port goes first: its destructor stops the callbacks that use the sink.
  loopback_.reset();
  loopbackSink_.reset();
  return had;
}

bool Engine::free() {
  std::lock_guard lock(control_);
  loopback_.reset();
  loopbackSink_.reset();
  // Has to precede streams_.clear(): dropping a port ends the callbacks that play the streams, and
  // setPort itself still visits them.
  for (auto& [number, device] : devices_) device->setPort(nullptr);
  // From here old handles find no stream. Numbering starts again from 1, so a handle kept across
  // free can later name a new stream.
  for (auto& slot : streamTable_) slot.store(nullptr, std::memory_order_release);
  effects_.clear();
  streamDevice_.clear();
  streams_.clear();
  devices_.clear();
  outputNames_.clear();
  lastInitialised_.reset();
  // Clears the calling thread's choice only; another thread keeps its number, which finds no
  // device until that number is initialised again.
  tCurrent = {};
  return true;
}

// The device stays owned by devices_, so the pointer is good until free or the engine's end.
Device* Engine::findDevice(int number) {
  std::lock_guard lock(control_);
  auto it = devices_.find(resolve(number));
  return it == devices_.end() ? nullptr : it->second.get();
}

}  // namespace kwelvox::engine
