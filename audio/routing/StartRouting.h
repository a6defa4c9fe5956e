#pragma once

#include "audio/routing/RoutingHost.h"

namespace kwelvox {

// The router's start-up after the settings are in Config: opens the output devices and their
// streams (openOutputDevices), adds each stream's effects (setEffectChains) and starts the
// loopback capture that feeds them (startCapture), in that order. Window's thread, once per
// routing (resetRoutingState before a second one).
void startRouting(RoutingHost& host);

// startRouting once the sound server is there: true when the routing started now, false when
// the server is not there yet (the backend says that it waits); the caller asks again later.
// Window's thread.
bool startRoutingWhenServerIsThere(RoutingHost& host);

// Back to all zero (the streams, the effects' records, the devices' state), as at process
// start. For tests and offline renders that set up more than once.
void resetRoutingState();

}  // namespace kwelvox
