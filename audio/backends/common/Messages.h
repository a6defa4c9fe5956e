#pragma once
// Where a backend's lines for the user go: what it connected to, which device it opened, what
// went away and came back. One sink per backend, given when it is made; stderr unless the
// program or a test wants the lines elsewhere.
//
// Threads: a sink is called from the backend's own threads (never a real-time one); it must
// be safe to call from several at once.

#include <functional>
#include <string>

namespace kwelvox::backends {

// One line, without the program's "kwelvox: " in front.
using MessageSink = std::function<void(const std::string& line)>;

// Writes "kwelvox: <line>" on stderr, a whole line at a time.
void toStderr(const std::string& line);

}  // namespace kwelvox::backends
