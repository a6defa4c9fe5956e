// The audio calls, served by the process's engine.

#include "audio/AudioApi.h"
#include "audio/engine/Engine.h"

using kwelvox::engine::Engine;

extern "C" {

BOOL BASS_Init(int device, DWORD freq, DWORD /*flags*/, void* /*win*/, const void* /*clsid*/) {
  return Engine::Instance().Init(device, freq);
}
BOOL BASS_GetDeviceInfo(int device, BASS_DEVICEINFO* info) { return Engine::Instance().GetDeviceInfo(device, info); }
BOOL BASS_SetDevice(int device) { return Engine::Instance().SetDevice(device); }
BOOL BASS_SetConfig(DWORD option, DWORD value) { return Engine::Instance().SetConfig(option, value); }

HSTREAM BASS_StreamCreate(DWORD freq, DWORD chans, DWORD flags, STREAMPROC* proc, void* /*user*/) {
  return Engine::Instance().StreamCreate(freq, chans, flags, proc);
}
DWORD BASS_StreamPutData(HSTREAM handle, const void* buffer, DWORD length) {
  return Engine::Instance().StreamPutData(handle, buffer, length);
}
BOOL BASS_ChannelPlay(DWORD handle, BOOL /*restart*/) { return Engine::Instance().ChannelPlay(handle); }
BOOL BASS_ChannelSetAttribute(DWORD handle, DWORD attrib, float value) {
  return Engine::Instance().ChannelSetAttribute(handle, attrib, value);
}
HFX BASS_ChannelSetFX(DWORD handle, DWORD type, int priority) {
  return Engine::Instance().ChannelSetFX(handle, type, priority);
}
BOOL BASS_FXSetParameters(HFX handle, const void* params) { return Engine::Instance().FXSetParameters(handle, params); }

DWORD BASS_FX_GetVersion() { return 0x00010000; }  // 0.1: ours, not a vendor's numbering

BOOL BASS_WASAPI_Init(int device, DWORD freq, DWORD chans, DWORD flags, float buffer, float period, WASAPIPROC* proc,
                      void* user) {
  return Engine::Instance().LoopbackInit(device, freq, chans, flags, buffer, period, proc, user);
}
BOOL BASS_WASAPI_Start() { return Engine::Instance().LoopbackStart(); }

}  // extern "C"
