#pragma once
// Starting kwelvox at login, its window minimized, the platform's own way: on Linux a desktop
// entry in the XDG autostart folder, on Windows a value in the user's Run key
// (AutostartPosix.cpp, AutostartWindows.cpp).

#include <string>

namespace kwelvox::cli::autostart {

// Each says on stdout what it did or found ("autostart is on: ...", "autostart is off: ..."),
// puts a problem on stderr and returns the exit code (tools/Command.h).
int On();
int Off();
int Status();

// Where the entry is kept, as the help shows it: the file, or the registry key and value.
std::string Where();

}  // namespace kwelvox::cli::autostart
