#include "audio/backends/linux/ServerChoice.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include "audio/backends/common/Messages.h"
#include "audio/backends/pipewire/PipeWireBackend.h"
#include "audio/backends/pulse/PulseBackend.h"

namespace kwelvox::backends {

ServerPath chooseServerPath() {
  const char* forced = std::getenv("KWELVOX_AUDIO");
  const std::string choice = forced ? forced : "";
  if (choice == "pipewire") return ServerPath::PipeWire;
  if (choice == "pulse") return ServerPath::Pulse;
  if (!choice.empty()) toStderr("KWELVOX_AUDIO=" + choice + " is neither pulse nor pipewire: choosing by the server");
  // A missing socket fails at once; a server that accepts and never answers is given a second.
  return PipeWireCore::serverAnswers(std::chrono::seconds(1)) ? ServerPath::PipeWire : ServerPath::Pulse;
}

}  // namespace kwelvox::backends

namespace kwelvox::engine {

// The program's backend (see ServerChoice.h for which).
std::unique_ptr<Backend> createPlatformBackend() {
  if (backends::chooseServerPath() == backends::ServerPath::PipeWire)
    return std::make_unique<backends::PipeWireBackend>();
  return std::make_unique<backends::PulseBackend>();
}

}  // namespace kwelvox::engine
