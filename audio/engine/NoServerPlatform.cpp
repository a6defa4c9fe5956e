// For builds without a sound-server backend: no outputs and no capture; device 0 ("No sound")
// still works.
#include "audio/engine/MemoryBackend.h"

namespace kwelvox::engine {
std::unique_ptr<Backend> createPlatformBackend() { return std::make_unique<MemoryBackend>(); }
}  // namespace kwelvox::engine
