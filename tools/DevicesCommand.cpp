// kwelvox-cli devices: the device numbers cfg.ini takes, as the program numbers them, and the
// server's own names that device_name= and tweeter_name= take.
//
//   -1<TAB>Default output (<description of the server's default output>)
//   0<TAB>No sound
//   N<TAB><server name><TAB><description>[<TAB>(default)]   one line per output, in server order
//
// The server's current default output carries a trailing "<TAB>(default)". Without a sound
// server only the -1 and 0 lines are printed, a note goes to stderr and the exit code is 1.
#include "tools/Command.h"
#include "tools/ServerLookup.h"


#include <iostream>
#include <string>
#include <vector>

#include "audio/engine/Backend.h"

namespace kwelvox::cli {

namespace {

constexpr const char* kHelp =
    "Usage: kwelvox-cli devices\n\n"
    "Lists the devices for cfg.ini, one per line: the number (device=, tweeter=), then for the\n"
    "server's outputs the server's own name (device_name=, tweeter_name=), then the description:\n"
    "  -1  the sound server's default output, whichever it is when kwelvox starts\n"
    "   0  No sound\n"
    "  1.. the server's outputs; the current default one ends in <TAB>(default)\n"
    "Kwelvox captures the default output and never plays on it (that would feed back), so -1 and\n"
    "the (default) device leave that output silent.\n"
    "A name stays with its device when the numbers shift (a device unplugged, a sink reloaded).\n"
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

  const ServerLookup server = LookUpServer();
  const std::vector<engine::OutputInfo> outputs = server.backend->outputs();
  const bool connected = server.connected;

  std::string defaultName;
  for (const engine::OutputInfo& output : outputs) {
    if (output.isDefault) defaultName = OneLine(output.name);
  }
  std::cout << "-1\tDefault output";
  if (!defaultName.empty()) std::cout << " (" << defaultName << ')';
  std::cout << "\n0\tNo sound\n";
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    std::cout << i + 1 << '\t' << OneLine(outputs[i].id) << '\t' << OneLine(outputs[i].name);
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
