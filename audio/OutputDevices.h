#pragma once

#include "audio/RoutingHost.h"

namespace kwelvox {

// Opens the main and second devices, names them through the host, makes the four push
// streams and starts them, main-device streams muted. Each output's device is resolved once,
// first (OutputChoice.h): by name when cfg.ini gives one, else by number. An output whose
// device is not there, or is the captured default output, gets streams of handle 0 and stays
// silent; the host gets a notice saying so, and the captured one's caption a " (captured)".
// Window's thread, after ReadConfig.
void OpenOutputDevices(RoutingHost& host);

// "out1:"/"out2:" followed directly by the name; a null name counts as empty.
std::string DeviceCaption(const char* prefix, const char* name);

}  // namespace kwelvox
