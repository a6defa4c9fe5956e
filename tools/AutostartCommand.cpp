// kwelvox-cli autostart on|off|status: kwelvox starts at login with its window minimized, or
// no longer does. The platform's part is in Autostart.h.
#include <iostream>

#include "tools/Autostart.h"
#include "tools/Command.h"

namespace kwelvox::cli {

namespace {

// One stream expression runs through both platform branches: each begins and ends with a string
// literal, which joins the literals before the #ifdef and after the #endif, so a new branch has to
// keep that shape. Where() is called while printing, so the help shows this user's actual place;
// on Linux it falls back to the $XDG_CONFIG_HOME form when no home folder is known, and the help
// still prints.
void PrintHelp() {
  std::cout << "Usage: kwelvox-cli autostart on|off|status\n\n"
               "Starts kwelvox at login, its window minimized (kwelvox --minimized).\n"
#ifdef _WIN32
               "  on      sets the value "
            << autostart::Where()
            << "\n"
               "          to \"<this folder>\\kwelvox.exe\" --minimized, the kwelvox.exe beside kwelvox-cli.exe\n"
               "  off     deletes that value; nothing to do when it is not there\n"
               "  status  says whether it is on, and the command it runs\n"
               "Windows picks the folder a program starts in at login; on and status say which cfg.ini\n"
               "kwelvox will read then.\n"
#else
               "  on      writes the desktop entry "
            << autostart::Where()
            << "\n"
               "          that starts the kwelvox beside kwelvox-cli (else the kwelvox on PATH) with\n"
               "          --minimized; when the working directory holds a cfg.ini, kwelvox starts in it\n"
               "          (Path=), so that it reads the same file as here\n"
               "  off     removes that file; nothing to do when it is not there\n"
               "  status  says whether it is on, the file, and its Exec line\n"
               "on and status say which cfg.ini kwelvox will read at login.\n"
#endif
               "Exit code 0; 1 when the entry cannot be written, read or removed; 2 for a wrong argument.\n";
}

}  // namespace

// `args` starts after the word autostart. Each test checks the size before reading args[0], since
// an empty span has no first element.
int RunAutostart(std::span<const std::string_view> args) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    PrintHelp();
    return kExitOk;
  }
  if (args.size() == 1 && args[0] == "on") return autostart::On();
  if (args.size() == 1 && args[0] == "off") return autostart::Off();
  if (args.size() == 1 && args[0] == "status") return autostart::Status();
  // Reached with no argument, an unknown word (matching is exact, so "On" is one) or more than
  // one, as in "on --help"; the entry is left untouched.
  std::cerr << "kwelvox-cli autostart: takes one of on, off or status (see kwelvox-cli autostart --help)\n";
  return kExitUsage;
}

}  // namespace kwelvox::cli
