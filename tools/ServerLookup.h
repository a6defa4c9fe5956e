#pragma once
// The sound server as a look-up sees it: the platform's backend, made to play nothing and say
// nothing (no "connected to" line), on the path the program would take.

#include <memory>

#include "audio/engine/Backend.h"

namespace kwelvox::cli {

struct ServerLookup {
  std::unique_ptr<engine::Backend> backend;  // never null
  bool connected = false;  // a server answered (on Windows: an active output is there)
};

ServerLookup LookUpServer();

}  // namespace kwelvox::cli
