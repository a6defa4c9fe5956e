#pragma once
// Which sound server path the program takes on a Linux desktop: natively on PipeWire when a
// PipeWire server answers, PulseAudio's protocol otherwise (a PulseAudio server, or PipeWire's
// pulse service when its own socket is not reachable). KWELVOX_AUDIO=pulse or =pipewire
// forces one; any other value says so on stderr and is not heeded.

namespace kwelvox::backends {

enum class ServerPath { Pulse, PipeWire };

ServerPath chooseServerPath();

}  // namespace kwelvox::backends
