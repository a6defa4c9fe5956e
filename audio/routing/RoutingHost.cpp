/*
 * Prints a notice whole to stderr, then posts it as the status line without a leading "kwelvox: ".
 */
#include "audio/routing/RoutingHost.h"

#include <iostream>
#include <string_view>

#include "base/StatusLine.h"

namespace kwelvox {

void RoutingHost::notice(const std::string& line) {
  std::cerr << line << std::endl;
  constexpr std::string_view kProgram = "kwelvox: ";
  postStatus(line.starts_with(kProgram) ? line.substr(kProgram.size()) : line);
}

}  // namespace kwelvox
