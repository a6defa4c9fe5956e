#pragma once
// What Kwelvox is doing now, in one line, for the window's status line: the latest of the lines
// that say how the routing stands (waiting for the server, capturing a device, paused, a
// settings file not applied). Posted from any thread but a real-time one; taken by the window.

#include <optional>
#include <string>

namespace kwelvox {

void postStatus(std::string line);

// The line posted last, once: empty when nothing was posted since the last take.
std::optional<std::string> takeStatus();

}  // namespace kwelvox
