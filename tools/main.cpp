// kwelvox-cli: dispatches to one subcommand; each lives in its own file.
#include <algorithm>
#include <array>
#include <iostream>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kwelvox/version.h"
#include "tools/Command.h"

namespace {

using kwelvox::cli::Command;

// Both the usage text and the dispatch read this table, so a new row makes a command listed and
// callable at once.
constexpr std::array kCommands{
    Command{"autostart", "on|off|status", "start kwelvox at login, its window minimized", &kwelvox::cli::RunAutostart},
    Command{"check", "", "read cfg.ini as kwelvox does, show the settings", &kwelvox::cli::RunCheck},
    Command{"devices", "", "list the output devices that cfg.ini can name", &kwelvox::cli::RunDevices},
    Command{"render", "IN OUT_DIR [--on LIST]", "play IN through the router into WAV files", &kwelvox::cli::RunRender},
};

// Tested on the first argument only; a --help after a command name is passed on to that command.
bool IsHelp(std::string_view arg) { return arg == "--help" || arg == "-h" || arg == "help"; }

void PrintUsage(std::ostream& out) {
  std::vector<std::string> heads;
  std::size_t width = 0;
  for (const Command& c : kCommands) {
    std::string head(c.name);
    if (!c.arguments.empty()) head.append(" ").append(c.arguments);
    // The longest head sets the column: render's 29 characters get 2 spaces behind them,
    // autostart's 23 get 8.
    width = std::max(width, head.size());
    heads.push_back(std::move(head));
  }
  out << "Usage: kwelvox-cli <command> [arguments]\n"
         "       kwelvox-cli <command> --help     what the command does, in full\n"
         "       kwelvox-cli --help | --version\n\n"
         "Commands:\n";
  for (std::size_t i = 0; i < kCommands.size(); ++i)
    out << "  " << heads[i] << std::string(width + 2 - heads[i].size(), ' ') << kCommands[i].summary << '\n';
}

// Exact match only. The pointer leads into the constant table, so it stays valid; null means no
// such command.
const Command* Find(std::string_view name) {
  for (const Command& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kwelvox::cli;
  // Skips the program name, and copes with an argc of 0, where there is none to skip. The views
  // borrow argv's strings.
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Usage printed for a mistake goes to stderr with the usage exit code; usage that was asked for
  // goes to stdout.
  if (args.empty()) {
    PrintUsage(std::cerr);
    return kExitUsage;
  }

  if (args[0] == "--version") {
    std::cout << kwelvox::kProductName << ' ' << kwelvox::kVersion << '\n';
    return kExitOk;
  }
  if (IsHelp(args[0])) {
    if (args.size() == 1) {
      PrintUsage(std::cout);
      return kExitOk;
    }
    // "kwelvox-cli help render" is "kwelvox-cli render --help".
    const Command* c = args.size() == 2 ? Find(args[1]) : nullptr;
    // Null here means an unknown name or too many arguments; the messages below tell them apart,
    // and args[1] exists in both cases.
    if (c) {
      static constexpr std::array<std::string_view, 1> kHelp{"--help"};
      return c->run(std::span<const std::string_view>(kHelp));
    }
    if (args.size() > 2)
      std::cerr << "kwelvox-cli: " << args[0] << " takes one command name at most\n";
    else
      std::cerr << "kwelvox-cli: unknown command '" << args[1] << "'\n";
    PrintUsage(std::cerr);
    return kExitUsage;
  }
  // The command sees only what follows its name: "render a b" hands over a and b.
  if (const Command* c = Find(args[0])) return c->run(std::span(args).subspan(1));
  std::cerr << "kwelvox-cli: unknown command '" << args[0] << "'\n";
  PrintUsage(std::cerr);
  return kExitUsage;
}
