#pragma once
// A recording double of the audio calls: logs every call with its arguments (and the
// records' contents) and returns scripted handles: streams 101, 102, ... and effects
// 201, 202, ... in order of creation.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio/AudioApi.h"
#include "audio/SoundServer.h"

namespace kwelvox::testing {

struct RecordingAudio {
  // What GetDeviceInfo answers, by number; -1 has an entry of its own when there is a default
  // output. A number absent here fails the look-up with an empty name, as the engine does.
  std::map<int, BASS_DEVICEINFO> devices;
  std::vector<std::string> log;
  std::set<int> refusedStreams;    // 1-based creation index that returns 0
  void* expectedWindow = nullptr;  // logged as "win"
  int streamsMade = 0;
  int effectsMade = 0;
  WASAPIPROC* captureProc = nullptr;
  std::map<HFX, DWORD> effectTypes;  // tells which record FXSetParameters receives
  bool serverPresent = true;         // what soundServerPresent answers
  bool makesDevices = true;          // whether chooseCapture takes an own device
  std::optional<CaptureChoice> captureChoice;  // as chooseCapture took it last
  int releases = 0;                            // releaseSoundServer calls

  void Reset() { *this = RecordingAudio{}; }
};

RecordingAudio& Audio();

}  // namespace kwelvox::testing
