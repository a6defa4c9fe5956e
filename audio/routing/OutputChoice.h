#pragma once
// Which device an output plays on. cfg.ini gives each output a number and, optionally, the
// sound server's own name of its device; a name wins, since numbers are positions in the
// server's list and shift when devices come and go. And the feedback guard: the default
// output is what Kwelvox captures, so no output ever plays on it.

#include <cstdint>
#include <string>
#include <string_view>

#include "audio/AudioApi.h"
#include "audio/SoundServer.h"
#include "config/Config.h"

namespace kwelvox {

// A number no device has: Init and SetDevice fail on it, so an output given it gets streams
// of handle 0 that play nothing, and the look-up for its caption finds no name.
inline constexpr int kNoDevice = -2;

// Follows the name in the caption of an output that the guard keeps silent.
inline constexpr std::string_view kCapturedMark = " (captured)";

// Follows the name in the caption of an output whose device is away for now.
inline constexpr std::string_view kMissingMark = " (missing)";

// One output as cfg.ini sets it: what its caption and the messages about it are made of.
struct OutputSetting {
  const char* label;  // "out1", "out2"
  const char* numberKey;
  std::int32_t number;
  const char* nameKey;
  const std::string& name;
};

// The main and the second output, from Config and DeviceNames as read.
OutputSetting mainOutputSetting();
OutputSetting secondOutputSetting();

// The device number of an output set to `number` and `serverName`. With a name: the first of
// devices 1.. whose BASS_DEVICEINFO::driver it is; when none is, a number of its own that the
// engine opens as that name, to play once the device appears (AwaitedOutputs; a name never
// falls back to the number). Without one: `number`, and no call is made. Window's thread.
int resolveDevice(int number, const std::string& serverName);

// The device Kwelvox captures, as GetDeviceInfo describes it: playing on it would capture the
// playback again, louder each round. The default output, or with input=virtual Kwelvox's own.
inline bool isCaptured(const BASS_DEVICEINFO& info) {
  if (RouteOptions.input == InputSource::Virtual) return info.driver && std::string_view(info.driver) == kOwnInputId;
  return (info.flags & BASS_DEVICE_DEFAULT) != 0;
}

// The captured device, as the lines about it name it.
inline const char* capturedDeviceRole() {
  return RouteOptions.input == InputSource::Virtual ? "Kwelvox's own input device" : "the default output";
}

}  // namespace kwelvox
