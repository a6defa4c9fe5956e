// Engine tests install their own engine; should anything ask for the platform's backend, it
// gets a memory backend with no outputs.
#include "audio/engine/MemoryBackend.h"

namespace kwelvox::engine {
std::unique_ptr<Backend> createPlatformBackend() { return std::make_unique<MemoryBackend>(); }
}  // namespace kwelvox::engine
