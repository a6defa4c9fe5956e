#pragma once

#include "audio/RoutingHost.h"

namespace kwelvox {

// The router's start-up after the settings are in Config: opens the output devices and their
// streams (openOutputDevices), adds each stream's effects (setEffectChains) and starts the
// loopback capture that feeds them (startCapture), in that order. Window's thread, once per
// routing (resetRoutingState before a second one).
void startRouting(RoutingHost& host);

}  // namespace kwelvox
