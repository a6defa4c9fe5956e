#pragma once
// Whether the sound server is there for the routing to start on. The window asks before it
// starts the routing and keeps asking until it is: a login start that runs before the server
// routes once the server comes, instead of opening devices on nothing. Not one of the audio
// calls, but answered like them: the routing leaves it unresolved, the engine's calls answer
// from their backend (true where the platform has no server to wait for), the routing tests'
// double as it is told.

namespace kwelvox {

bool soundServerPresent();

}  // namespace kwelvox
