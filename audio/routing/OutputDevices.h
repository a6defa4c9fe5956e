#pragma once

#include "audio/routing/RoutingHost.h"

namespace kwelvox {

// Opens the main and second devices, names them through the host, makes the four push
// streams and starts them, main-device streams muted. Each output's device is resolved once,
// first (OutputChoice.h): by name when cfg.ini gives one, else by number. An output whose
// device is not there, or is the captured default output, gets streams of handle 0 and stays
// silent; the host gets a notice saying so, and the captured one's caption a " (captured)".
// Window's thread, after ReadConfig.
void openOutputDevices(RoutingHost& host);

// Window's thread, from time to time once started: an output whose device is away now (unplugged,
// or the sound server gone) gets " (missing)" after its caption, taken off again when the
// device is back. Only outputs that got streams are watched; asking costs no server round trip.
void refreshDeviceCaptions(RoutingHost& host);

// Forgets the outputs watched (resetRoutingState).
void forgetWatchedOutputs();

// "out1:"/"out2:" followed directly by the name; a null name counts as empty.
std::string deviceCaption(const char* prefix, const char* name);

}  // namespace kwelvox
