// The program's backend on PulseAudio: the kwelvox_platform_pulse object library.
#include "audio/backends/pulse/PulseBackend.h"

namespace kwelvox::engine {

std::unique_ptr<Backend> createPlatformBackend() { return std::make_unique<backends::PulseBackend>(); }

}  // namespace kwelvox::engine
