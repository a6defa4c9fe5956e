#include "audio/routing/RoutingHost.h"

#include <iostream>

namespace kwelvox {

void RoutingHost::notice(const std::string& line) { std::cerr << line << std::endl; }

}  // namespace kwelvox
