#pragma once
// The thirteen audio calls the router makes, with the records and constants they take.
// The routing library leaves these symbols unresolved: the program links our engine
// (audio/engine), the routing tests link a recording double.

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
// <windows.h>'s own type (32 bits there), so files may include both.
using DWORD = unsigned long;
#else
using DWORD = std::uint32_t;
#endif
static_assert(sizeof(DWORD) == 4);
using BOOL = std::int32_t;
using HSTREAM = DWORD;  // 0 = no stream; calls on it do nothing
using HFX = DWORD;      // 0 = no effect

// Capture procedure: block address, length in bytes, user value. Non-zero keeps capturing.
using WASAPIPROC = DWORD(void* buffer, DWORD length, void* user);
// Only the push marker is ever passed; the engine has no pull streams.
using STREAMPROC = DWORD(HSTREAM handle, void* buffer, DWORD length, void* user);

inline STREAMPROC* const STREAMPROC_PUSH = reinterpret_cast<STREAMPROC*>(static_cast<std::intptr_t>(-1));

constexpr DWORD BASS_CONFIG_BUFFER = 0;
constexpr DWORD BASS_SAMPLE_FLOAT = 256;
constexpr DWORD BASS_ATTRIB_VOL = 2;
constexpr DWORD BASS_FX_BFX_BQF = 0x10013;
constexpr DWORD BASS_FX_BFX_PITCHSHIFT = 0x10015;
constexpr DWORD BASS_FX_BFX_ECHO4 = 0x1000E;
constexpr std::int32_t BASS_BFX_CHANALL = -1;
constexpr std::int32_t BASS_BFX_BQF_LOWPASS = 0;
constexpr std::int32_t BASS_BFX_BQF_HIGHPASS = 1;
constexpr std::int32_t BASS_BFX_BQF_LOWSHELF = 7;
constexpr DWORD BASS_WASAPI_SAMPLES = 0x20;
// The library's limits: the highest rate a device or stream takes, and the longest playback
// buffer BASS_CONFIG_BUFFER sets (longer asks are cut to it).
constexpr DWORD kMaxSampleRate = 384000;
constexpr DWORD kMaxBufferMs = 5000;
// BASS_DEVICEINFO flags.
constexpr DWORD BASS_DEVICE_ENABLED = 1;  // the device is there now
constexpr DWORD BASS_DEVICE_DEFAULT = 2;  // the server's default output
constexpr DWORD BASS_DEVICE_INIT = 4;     // initialised (its name and default flag are as they were then)
constexpr int kLoopbackDevice = -3;       // the default output's loopback

struct BASS_DEVICEINFO {
  const char* name;    // device description; stays valid for the whole process
  const char* driver;  // the server's own name for the device (sink name); null for "No sound"
  DWORD flags;         // BASS_DEVICE_* bits
};

struct BASS_BFX_BQF {
  std::int32_t lFilter;
  float fCenter;     // Hz
  float fGain;       // dB
  float fBandwidth;  // octaves; used when > 0
  float fQ;          // used when bandwidth is 0
  float fS;          // shelf slope; used when bandwidth and Q are 0
  std::int32_t lChannel;
};
static_assert(sizeof(BASS_BFX_BQF) == 28);
static_assert(offsetof(BASS_BFX_BQF, lFilter) == 0 && offsetof(BASS_BFX_BQF, fCenter) == 4 &&
              offsetof(BASS_BFX_BQF, fGain) == 8 && offsetof(BASS_BFX_BQF, fBandwidth) == 12 &&
              offsetof(BASS_BFX_BQF, fQ) == 16 && offsetof(BASS_BFX_BQF, fS) == 20 &&
              offsetof(BASS_BFX_BQF, lChannel) == 24);

struct BASS_BFX_PITCHSHIFT {
  float fPitchShift;
  float fSemitones;
  std::int32_t lFFTsize;
  std::int32_t lOsamp;
  std::int32_t lChannel;
};
static_assert(sizeof(BASS_BFX_PITCHSHIFT) == 20);
static_assert(offsetof(BASS_BFX_PITCHSHIFT, fPitchShift) == 0 && offsetof(BASS_BFX_PITCHSHIFT, fSemitones) == 4 &&
              offsetof(BASS_BFX_PITCHSHIFT, lFFTsize) == 8 && offsetof(BASS_BFX_PITCHSHIFT, lOsamp) == 12 &&
              offsetof(BASS_BFX_PITCHSHIFT, lChannel) == 16);

// An echo: out = fDryMix * in + fWetMix * (the signal fDelay seconds ago); what enters the
// delay line is in + fFeedback * (what leaves it). fDryMix 0, fWetMix 1, fFeedback 0 is a pure
// delay. fDelay in (0, 6] s; fDryMix, fWetMix in [-2, 2]; fFeedback in [-1, 1]. bStereo: each
// channel echoes the other.
struct BASS_BFX_ECHO4 {
  float fDryMix;
  float fWetMix;
  float fFeedback;
  float fDelay;
  BOOL bStereo;
  std::int32_t lChannel;
};
static_assert(sizeof(BASS_BFX_ECHO4) == 24);

extern "C" {
// Output devices: -1 the server's default output, 0 "No sound", 1..N the server's outputs.
// Init and SetDevice make the device the calling thread's current one; when either fails
// (already open included), the thread has no current device until one succeeds, so streams
// made meanwhile get handle 0.
BOOL BASS_Init(int device, DWORD freq, DWORD flags, void* win, const void* clsid);
// False for a number with no device; the record then holds an empty name and driver.
BOOL BASS_GetDeviceInfo(int device, BASS_DEVICEINFO* info);
BOOL BASS_SetDevice(int device);  // per calling thread
BOOL BASS_SetConfig(DWORD option, DWORD value);

HSTREAM BASS_StreamCreate(DWORD freq, DWORD chans, DWORD flags, STREAMPROC* proc, void* user);
// Safe from the capture thread: copies, never blocks, never allocates.
DWORD BASS_StreamPutData(HSTREAM handle, const void* buffer, DWORD length);
BOOL BASS_ChannelPlay(DWORD handle, BOOL restart);
BOOL BASS_ChannelSetAttribute(DWORD handle, DWORD attrib, float value);
HFX BASS_ChannelSetFX(DWORD handle, DWORD type, int priority);
BOOL BASS_FXSetParameters(HFX handle, const void* params);

DWORD BASS_FX_GetVersion();

BOOL BASS_WASAPI_Init(int device, DWORD freq, DWORD chans, DWORD flags, float buffer, float period, WASAPIPROC* proc,
                      void* user);
BOOL BASS_WASAPI_Start();

// Beyond the library's calls, for settings that change while Kwelvox runs: stop the loopback
// capture and forget it; then every output device with its streams and effects (their
// handles mean nothing afterwards). Init and the rest start over as after start-up.
BOOL BASS_WASAPI_Free();
BOOL BASS_Free();
}
