// The program's backend on Windows: the kwelvox_platform_wasapi object library.
#include "audio/backends/wasapi/WasapiBackend.h"

namespace kwelvox::engine {

std::unique_ptr<Backend> createPlatformBackend() { return std::make_unique<backends::WasapiBackend>(); }

}  // namespace kwelvox::engine
