#pragma once

#include <string_view>

#include "audio/routing/RoutingHost.h"

namespace kwelvox {

// The router's start-up after the settings are in Config: opens the output devices and their
// streams (openOutputDevices), adds each stream's effects (setEffectChains) and starts the
// loopback capture that feeds them (startCapture), in that order. Window's thread, once per
// routing (resetRoutingState before a second one).
// Throws ConfigError (kNoOwnInputMessage), opening nothing, when input=virtual asks for a
// device the platform cannot make.
void startRouting(RoutingHost& host);

inline constexpr std::string_view kNoOwnInputMessage =
    "input=virtual: Kwelvox cannot make a device of its own here (on Windows that takes a virtual audio "
    "cable), so it captures nothing. Set input=default to capture what the default output plays.";

// startRouting once the sound server is there: true when the routing started now, false when
// the server is not there yet (the backend says that it waits); the caller asks again later.
// Window's thread.
bool startRoutingWhenServerIsThere(RoutingHost& host);

// Back to all zero (the streams, the effects' records, the devices' state), as at process
// start. For tests and offline renders that set up more than once.
void resetRoutingState();

}  // namespace kwelvox
