#include "tools/ReadConfigForCli.h"

#include "config/Config.h"

namespace kwelvox::cli {

namespace {

// Carries a start-up stop out of ReadConfig instead of ending the process.
struct Stopped {
  std::string message;
};

// The messages use CR LF between lines for the message box; a terminal wants LF.
std::string ForTerminal(std::string text) {
  for (std::size_t pos; (pos = text.find("\r\n")) != std::string::npos;) text.erase(pos, 1);
  return text;
}

}  // namespace

std::optional<std::string> ReadConfigForCli() {
  SetStartupStop([](const std::string& message) { throw Stopped{message}; });
  try {
    ReadConfig();
  } catch (const Stopped& stop) {
    return ForTerminal(stop.message);
  } catch (const ConfigError& error) {
    return ForTerminal(error.what());
  }
  return std::nullopt;
}

}  // namespace kwelvox::cli
