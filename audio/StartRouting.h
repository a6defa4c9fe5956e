#pragma once

#include "audio/RoutingHost.h"

namespace kwelvox {

// The router's start-up after the settings are in Config: opens the output devices and their
// streams (OpenOutputDevices), adds each stream's effects (SetEffectChains) and starts the
// loopback capture that feeds them (StartCapture), in that order. Window's thread, once per
// routing (ResetRoutingState before a second one).
void StartRouting(RoutingHost& host);

}  // namespace kwelvox
