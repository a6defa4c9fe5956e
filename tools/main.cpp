// kwelvox-cli: dispatches to one subcommand; each lives in its own file.
#include <array>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kwelvox/version.h"
#include "tools/Command.h"

namespace {

using kwelvox::cli::Command;

constexpr std::array kCommands{
    Command{"check", "", "read ./cfg.ini as kwelvox does, print the settings, say which devices they pick",
            &kwelvox::cli::RunCheck},
    Command{"devices", "", "list the devices for cfg.ini: number, server name, description (devices --help)",
            &kwelvox::cli::RunDevices},
    Command{"render", "IN OUT_DIR [--on main,fx1,fx2]",
            "play IN through the router offline into OUT_DIR/out1.wav, out2.wav", &kwelvox::cli::RunRender},
};

int Usage() {
  std::cerr << "Usage: kwelvox-cli <command> [arguments]\n"
               "       kwelvox-cli --version\n\n"
               "Commands:\n";
  for (const Command& c : kCommands) {
    std::string head(c.name);
    if (!c.arguments.empty()) head.append(" ").append(c.arguments);
    std::cerr << "  " << head << std::string(head.size() < 16 ? 16 - head.size() : 1, ' ') << c.summary << '\n';
  }
  return kwelvox::cli::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.empty()) return Usage();

  if (args[0] == "--version") {
    std::cout << kwelvox::kProductName << ' ' << kwelvox::kVersion << '\n';
    return kwelvox::cli::kExitOk;
  }
  for (const Command& c : kCommands) {
    if (args[0] == c.name) return c.run(std::span(args).subspan(1));
  }
  std::cerr << "kwelvox-cli: unknown command '" << args[0] << "'\n";
  return Usage();
}
