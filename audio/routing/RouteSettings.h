#pragma once
// The settings tests that decide which streams, effects and pushes exist. Conditions are on the
// settings, not on the handles: a 0 handle from a refusing library is used like any other.

#include "audio/SoundServer.h"
#include "config/Config.h"

namespace kwelvox {

// A tweeter name counts as a second device even with a negative number: the name picks it.
inline bool hasSecondDevice() { return Config.tweeter > -1 || !DeviceNames.tweeter_name.empty(); }
inline bool hasFx2Stream() { return Config.pass2e == 1; }
inline bool feedsFx1() { return Config.pass1e == 1; }

// What the capture takes, as the settings say.
inline CaptureChoice captureChoice() {
  return {RouteOptions.when_default, RouteOptions.input == InputSource::Virtual};
}

}  // namespace kwelvox
