#pragma once

#include <optional>
#include <string>

namespace kwelvox::cli {

// Runs the program's own ReadConfig, on the cfg.ini it finds (config/ConfigLocation.h).
// Returns the message the program would show (line breaks for a terminal) when it would stop
// or report an error, else nothing.
std::optional<std::string> ReadConfigForCli();

}  // namespace kwelvox::cli
