#pragma once
// A recording double of the audio calls: logs every call with its arguments (and the
// records' contents) and returns scripted handles: streams 101, 102, ... and effects
// 201, 202, ... in order of creation.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "audio/AudioApi.h"

namespace kwelvox::testing {

struct RecordingAudio {
  std::vector<std::string> log;
  std::map<int, const char*> deviceNames;  // absent: the lookup leaves a null name
  std::set<int> refusedStreams;            // 1-based creation index that returns 0
  void* expectedWindow = nullptr;          // logged as "win"
  int streamsMade = 0;
  int effectsMade = 0;
  WASAPIPROC* captureProc = nullptr;
  std::map<HFX, DWORD> effectTypes;  // tells which record FXSetParameters receives

  void Reset() { *this = RecordingAudio{}; }
};

RecordingAudio& Audio();

}  // namespace kwelvox::testing
