#include "tools/ServerLookup.h"

#if KWELVOX_WITH_PIPEWIRE
#include "audio/backends/linux/ServerChoice.h"
#include "audio/backends/pipewire/PipeWireBackend.h"
#endif
#if KWELVOX_WITH_PULSE
#include "audio/backends/pulse/PulseBackend.h"
#elif !defined(_WIN32)
#include "audio/engine/MemoryBackend.h"
#endif

namespace kwelvox::cli {

ServerLookup LookUpServer() {
#if KWELVOX_WITH_PIPEWIRE
  if (backends::chooseServerPath() == backends::ServerPath::PipeWire) {
    backends::PipeWireOptions options;
    options.carriesAudio = false;  // a look-up plays nothing
    auto backend = std::make_unique<backends::PipeWireBackend>(options);
    const bool connected = backend->serverPresent();
    return {std::move(backend), connected};
  }
#endif
#if KWELVOX_WITH_PULSE
  backends::PulseOptions options;
  options.carriesAudio = false;  // a look-up plays nothing
  auto backend = std::make_unique<backends::PulseBackend>(options);
  const bool connected = backend->connected();
  return {std::move(backend), connected};
#elif defined(_WIN32)
  // WASAPI is always there: what can be missing is an active output.
  std::unique_ptr<engine::Backend> backend = engine::createPlatformBackend();
  const bool connected = !backend->outputs().empty();
  return {std::move(backend), connected};
#else
  return {std::make_unique<engine::MemoryBackend>(), false};  // built without a sound-server backend
#endif
}

}  // namespace kwelvox::cli
