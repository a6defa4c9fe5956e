#pragma once
// Whether the sound server is there for the routing to start on. The window asks before it
// starts the routing and keeps asking until it is: a login start that runs before the server
// routes once the server comes, instead of opening devices on nothing. Not one of the audio
// calls, but answered like them: the routing leaves it unresolved, the engine's calls answer
// from their backend (true where the platform has no server to wait for), the routing tests'
// double as it is told.

#include <string>
#include <vector>

namespace kwelvox {

bool soundServerPresent();

// The device Kwelvox makes for input=virtual: its sink name, and the name people see.
inline constexpr const char* kOwnInputId = "kwelvox_input";
inline constexpr const char* kOwnInputName = "Kwelvox";

// What the next capture takes, told before it starts.
struct CaptureChoice {
  // Ids or names of the outputs that may be the default while capture runs; empty: any.
  std::vector<std::string> whenDefault;
  // Capture a device of Kwelvox's own, made the default output while it runs.
  bool ownDevice = false;
};

// False, and nothing chosen, when the platform cannot make a device of its own.
bool chooseCapture(const CaptureChoice& choice);

// At exit: gives back the default output Kwelvox's own device took, and removes the device.
void releaseSoundServer();

}  // namespace kwelvox
