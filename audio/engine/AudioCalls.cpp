// The audio calls, served by the process's engine.

#include "audio/AudioApi.h"
#include "audio/SoundServer.h"
#include "audio/engine/Engine.h"

using kwelvox::engine::Engine;

extern "C" {

// The flags, window and class id are accepted to fit the signature but have no effect; only device
// and rate reach the engine.
BOOL BASS_Init(int device, DWORD freq, DWORD /*flags*/, void* /*win*/, const void* /*clsid*/) {
  return Engine::instance().init(device, freq);
}
BOOL BASS_GetDeviceInfo(int device, BASS_DEVICEINFO* info) { return Engine::instance().getDeviceInfo(device, info); }
BOOL BASS_SetDevice(int device) { return Engine::instance().setDevice(device); }
BOOL BASS_SetConfig(DWORD option, DWORD value) { return Engine::instance().setConfig(option, value); }

// The user pointer is dropped here, so the engine receives the callback alone; BASS_WASAPI_Init
// does pass its own on.
HSTREAM BASS_StreamCreate(DWORD freq, DWORD chans, DWORD flags, STREAMPROC* proc, void* /*user*/) {
  return Engine::instance().streamCreate(freq, chans, flags, proc);
}
DWORD BASS_StreamPutData(HSTREAM handle, const void* buffer, DWORD length) {
  return Engine::instance().streamPutData(handle, buffer, length);
}
// restart is ignored: TRUE and FALSE make the same engine call.
BOOL BASS_ChannelPlay(DWORD handle, BOOL /*restart*/) { return Engine::instance().channelPlay(handle); }
BOOL BASS_ChannelSetAttribute(DWORD handle, DWORD attrib, float value) {
  return Engine::instance().channelSetAttribute(handle, attrib, value);
}
// The handle returned here is of the type BASS_FXSetParameters takes, not the channel handle.
HFX BASS_ChannelSetFX(DWORD handle, DWORD type, int priority) {
  return Engine::instance().channelSetFx(handle, type, priority);
}
BOOL BASS_FXSetParameters(HFX handle, const void* params) { return Engine::instance().fxSetParameters(handle, params); }

// A constant that never touches the engine, so it can be called before BASS_Init.
DWORD BASS_FX_GetVersion() { return 0x00010000; }  // 0.1: ours, not a vendor's numbering

BOOL BASS_WASAPI_Init(int device, DWORD freq, DWORD chans, DWORD flags, float buffer, float period, WASAPIPROC* proc,
                      void* user) {
  return Engine::instance().loopbackInit(device, freq, chans, flags, buffer, period, proc, user);
}
// Start and free take no handle: they act on the loopback state of the single engine instance, so
// there is nothing to tell two captures apart.
BOOL BASS_WASAPI_Start() { return Engine::instance().loopbackStart(); }
BOOL BASS_WASAPI_Free() { return Engine::instance().loopbackFree(); }
BOOL BASS_Free() { return Engine::instance().free(); }

}  // extern "C"

// Defined outside extern "C", these three have C++ linkage and must match their declarations in
// namespace kwelvox. The presence check and the release go straight to the engine's backend, while
// chooseCapture goes through the engine itself.
bool kwelvox::soundServerPresent() { return Engine::instance().getBackend().serverPresent(); }
bool kwelvox::chooseCapture(const CaptureChoice& choice) { return Engine::instance().chooseCapture(choice); }
// Calls the backend's release alone; it does not go through the engine's free() as BASS_Free does.
void kwelvox::releaseSoundServer() { Engine::instance().getBackend().release(); }
