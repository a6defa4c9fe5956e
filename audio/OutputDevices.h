#pragma once

#include "audio/RoutingHost.h"

namespace kwelvox {

// Opens the main and second devices, names them through the host, makes the four push
// streams and starts them, main-device streams muted. Window's thread, after ReadConfig.
void OpenOutputDevices(RoutingHost& host);

// "out1:"/"out2:" followed directly by the name; a null name counts as empty.
std::string DeviceCaption(const char* prefix, const char* name);

}  // namespace kwelvox
