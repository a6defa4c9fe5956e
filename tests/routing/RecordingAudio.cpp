/*
 * Stands in for the sound engine's C functions, so that routing code linked against them writes
 * text lines instead of playing sound. Each engine call appends one line to the log of the one
 * recorder that Audio() hands out, and some also keep state there, such as handle counters and
 * effect types. A test fills the recorder with its answers, runs the routing and compares the log.
 * Reset has to come before the answers are set, since it puts every field back, counters included.
 * The sound-server functions log nothing and use fields of the same recorder.
 */
#include "RecordingAudio.h"

#include <cstdio>
#include <string>

#include "audio/SoundServer.h"
#include "audio/routing/Capture.h"

namespace kwelvox::testing {

RecordingAudio& Audio() {
  static RecordingAudio audio;
  return audio;
}

namespace {

std::string Num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// The comparison comes before the null check: while expectedWindow is still null, a null window
// logs as win and a real one as other-window.
std::string Win(void* win) { return win == Audio().expectedWindow ? "win" : win ? "other-window" : "null"; }

void Log(std::string line) { Audio().log.push_back(std::move(line)); }

}  // namespace
}  // namespace kwelvox::testing

using kwelvox::testing::Audio;
using kwelvox::testing::Log;
using kwelvox::testing::Num;

extern "C" {

BOOL BASS_Init(int device, DWORD freq, DWORD flags, void* win, const void* clsid) {
  Log("Init(" + std::to_string(device) + ", " + std::to_string(freq) + ", " + std::to_string(flags) + ", " +
      kwelvox::testing::Win(win) + ", " + (clsid ? "clsid" : "null") + ")");
  return 1;
}

BOOL BASS_GetDeviceInfo(int device, BASS_DEVICEINFO* info) {
  Log("GetDeviceInfo(" + std::to_string(device) + ")");
  // find, not operator[], so that asking for an absent number does not add it and make the next
  // look-up succeed.
  auto it = Audio().devices.find(device);
  const bool found = it != Audio().devices.end();
  *info = found ? it->second : BASS_DEVICEINFO{"", "", 0};
  return found;
}

BOOL BASS_SetDevice(int device) {
  Log("SetDevice(" + std::to_string(device) + ")");
  return 1;
}

BOOL BASS_SetConfig(DWORD option, DWORD value) {
  Log("SetConfig(" + std::to_string(option) + ", " + std::to_string(value) + ")");
  return 1;
}

HSTREAM BASS_StreamCreate(DWORD freq, DWORD chans, DWORD flags, STREAMPROC* proc, void* user) {
  // The count goes up for a refused stream too, so later handles keep their places: with
  // refusedStreams = {2}, three streams get 101, 0 and 103.
  const int index = ++Audio().streamsMade;
  const HSTREAM handle = Audio().refusedStreams.count(index) ? 0 : 100 + index;
  Log("StreamCreate(" + std::to_string(freq) + ", " + std::to_string(chans) + ", " + std::to_string(flags) + ", " +
      (proc == STREAMPROC_PUSH ? "push" : "proc") + ", " + (user ? "user" : "null") + ") -> " + std::to_string(handle));
  return handle;
}

DWORD BASS_StreamPutData(HSTREAM handle, const void* buffer, DWORD length) {
  char addr[32];
  std::snprintf(addr, sizeof addr, "%p", buffer);
  Log("PutData(" + std::to_string(handle) + ", " + addr + ", " + std::to_string(length) + ")");
  return length;
}

BOOL BASS_ChannelPlay(DWORD handle, BOOL restart) {
  Log("Play(" + std::to_string(handle) + ", " + std::to_string(restart) + ")");
  return 1;
}

BOOL BASS_ChannelSetAttribute(DWORD handle, DWORD attrib, float value) {
  Log("SetAttribute(" + std::to_string(handle) + ", " + std::to_string(attrib) + ", " + Num(value) + ")");
  return 1;
}

HFX BASS_ChannelSetFX(DWORD handle, DWORD type, int priority) {
  const HFX fx = 200 + ++Audio().effectsMade;
  Audio().effectTypes[fx] = type;
  char t[16];
  std::snprintf(t, sizeof t, "0x%X", static_cast<unsigned>(type));
  Log("SetFX(" + std::to_string(handle) + ", " + t + ", " + std::to_string(priority) + ") -> " + std::to_string(fx));
  return fx;
}

BOOL BASS_FXSetParameters(HFX handle, const void* params) {
  // The record arrives as void*, so the type stored by BASS_ChannelSetFX picks the cast. A handle
  // without a stored type gets 0 from operator[] and is read as a BQF record.
  const bool pitch = Audio().effectTypes[handle] == BASS_FX_BFX_PITCHSHIFT;
  std::string text;
  if (Audio().effectTypes[handle] == BASS_FX_BFX_ECHO4) {
    const auto* e = static_cast<const BASS_BFX_ECHO4*>(params);
    text = "ECHO4{" + Num(e->fDryMix) + ", " + Num(e->fWetMix) + ", " + Num(e->fFeedback) + ", " + Num(e->fDelay) +
           ", " + std::to_string(e->bStereo) + ", " + std::to_string(e->lChannel) + "}";
  } else if (pitch) {
    const auto* p = static_cast<const BASS_BFX_PITCHSHIFT*>(params);
    text = "PITCH{" + Num(p->fPitchShift) + ", " + Num(p->fSemitones) + ", " + std::to_string(p->lFFTsize) + ", " +
           std::to_string(p->lOsamp) + ", " + std::to_string(p->lChannel) + "}";
  } else {
    const auto* b = static_cast<const BASS_BFX_BQF*>(params);
    text = "BQF{" + std::to_string(b->lFilter) + ", " + Num(b->fCenter) + ", " + Num(b->fGain) + ", " +
           Num(b->fBandwidth) + ", " + Num(b->fQ) + ", " + Num(b->fS) + ", " + std::to_string(b->lChannel) + "}";
  }
  Log("FXSetParameters(" + std::to_string(handle) + ", " + text + ")");
  return 1;
}

DWORD BASS_FX_GetVersion() {
  Log("FX_GetVersion()");
  return 0x02040000;
}

BOOL BASS_WASAPI_Init(int device, DWORD freq, DWORD chans, DWORD flags, float buffer, float period, WASAPIPROC* proc,
                      void* user) {
  char f[16];
  std::snprintf(f, sizeof f, "0x%X", static_cast<unsigned>(flags));
  Audio().captureProc = proc;
  Log("WASAPI_Init(" + std::to_string(device) + ", " + std::to_string(freq) + ", " + std::to_string(chans) + ", " + f +
      ", " + Num(buffer) + ", " + Num(period) + ", " + (proc == &kwelvox::CaptureProc ? "CaptureProc" : "other") +
      ", " + (user ? "user" : "null") + ")");
  return 1;
}

BOOL BASS_WASAPI_Start() {
  Log("WASAPI_Start()");
  return 1;
}

BOOL BASS_WASAPI_Free() {
  Log("WASAPI_Free()");
  return 1;
}

BOOL BASS_Free() {
  Log("Free()");
  return 1;
}

}  // extern "C"

// Not logged: it is no audio call, and the window asks it on a timer.
bool kwelvox::soundServerPresent() { return kwelvox::testing::Audio().serverPresent; }

// Kept rather than logged, like soundServerPresent: they are no audio calls.
bool kwelvox::chooseCapture(const CaptureChoice& choice) {
  // A refusal returns before the assignment, so captureChoice keeps the last accepted choice.
  if (choice.ownDevice && !Audio().makesDevices) return false;
  Audio().captureChoice = choice;
  return true;
}

void kwelvox::releaseSoundServer() { ++Audio().releases; }
