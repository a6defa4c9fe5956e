#include "tools/ReadConfigForCli.h"

#include "config/Config.h"

namespace kwelvox::cli {

namespace {

// Carries a start-up stop out of ReadConfig instead of ending the process.
struct Stopped {
  std::string message;
};

// The messages use CR LF between lines for the message box; a terminal wants LF. One pass,
// whatever the message holds.
std::string ForTerminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  }
  return out;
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
