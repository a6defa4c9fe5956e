/*
 * Writes a notice to stderr for hosts that don't override it.
 */
#include "audio/RoutingHost.h"

#include <iostream>

namespace kwelvox {

void RoutingHost::Notice(const std::string& line) { std::cerr << line << std::endl; }

}  // namespace kwelvox
