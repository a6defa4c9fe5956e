// kwelvox-cli devices: the device numbers cfg.ini takes, as the program numbers them.
//
//   -1<TAB>Default output (<description of the server's default output>)
//   0<TAB>No sound
//   N<TAB><description>[<TAB>(default)]   one line per output, in the server's order
//
// The server's current default output carries a trailing "<TAB>(default)". Without a sound
// server only the -1 and 0 lines are printed, a note goes to stderr and the exit code is 1.
#include "tools/Command.h"

#if KWELVOX_WITH_PULSE
#include "audio/backends/PulseBackend.h"
#endif

#include <iostream>
#include <string>
#include <vector>

#include "audio/engine/Backend.h"

namespace kwelvox::cli {

namespace {

constexpr const char* kHelp =
    "Usage: kwelvox-cli devices\n\n"
    "Lists the numbers to put in cfg.ini (device=, tweeter=), one per line as NUMBER<TAB>NAME:\n"
    "  -1  the sound server's default output, whichever it is when kwelvox starts\n"
    "   0  No sound\n"
    "  1.. the server's outputs; the current default one ends in <TAB>(default)\n"
    "Exit code 0; 1 when no sound server was reachable (then only -1 and 0 are listed).\n";

// One device per line, columns split by tabs: a description cannot be allowed to break either.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return text;
}

}  // namespace

int RunDevices(std::span<const std::string_view> args) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << kHelp;
    return kExitOk;
  }
  if (!args.empty()) {
    std::cerr << "kwelvox-cli devices: takes no arguments (see kwelvox-cli devices --help)\n";
    return kExitUsage;
  }

#if KWELVOX_WITH_PULSE
  backends::PulseOptions options;
  options.realtimeThread = false;  // a listing plays nothing
  backends::PulseBackend backend(options);
  const std::vector<engine::OutputInfo> outputs = backend.Outputs();
  const bool connected = backend.Connected();
#else
  const std::vector<engine::OutputInfo> outputs;  // built without a sound-server backend
  const bool connected = false;
#endif

  std::string defaultName;
  for (const engine::OutputInfo& output : outputs) {
    if (output.isDefault) defaultName = OneLine(output.name);
  }
  std::cout << "-1\tDefault output";
  if (!defaultName.empty()) std::cout << " (" << defaultName << ')';
  std::cout << "\n0\tNo sound\n";
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    std::cout << i + 1 << '\t' << OneLine(outputs[i].name);
    if (outputs[i].isDefault) std::cout << "\t(default)";
    std::cout << '\n';
  }

  if (!connected) {
    std::cerr << "kwelvox-cli devices: no sound server reachable; only -1 and 0 are listed\n";
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace kwelvox::cli
