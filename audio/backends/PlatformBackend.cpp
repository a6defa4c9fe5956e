// The program's backend. In a file of its own so that a program linking this library for
// PulseBackend alone can still bring its own createPlatformBackend.
#include "audio/backends/PulseBackend.h"

namespace kwelvox::engine {

std::unique_ptr<Backend> createPlatformBackend() { return std::make_unique<backends::PulseBackend>(); }

}  // namespace kwelvox::engine
