#include "audio/backends/common/Messages.h"

#include <cstdio>

namespace kwelvox::backends {

void toStderr(const std::string& line) {
  const std::string whole = "kwelvox: " + line + "\n";
  // One write: lines from two threads never interleave.
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

}  // namespace kwelvox::backends
