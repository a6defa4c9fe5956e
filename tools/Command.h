#pragma once

#include <span>
#include <string_view>

namespace kwelvox::cli {

// Exit codes shared by all subcommands.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// A subcommand receives the arguments after its name and returns the exit code. Each answers
// --help (and -h) with its usage on stdout and kExitOk; a misuse gets it on stderr.
using CommandFn = int (*)(std::span<const std::string_view> args);

struct Command {
  std::string_view name;
  std::string_view arguments;  // shown in the usage text, empty when none
  std::string_view summary;
  CommandFn run;
};

int RunAutostart(std::span<const std::string_view> args);  // AutostartCommand.cpp
int RunCheck(std::span<const std::string_view> args);      // CheckCommand.cpp
int RunDevices(std::span<const std::string_view> args);    // DevicesCommand.cpp
int RunRender(std::span<const std::string_view> args);     // RenderCommand.cpp

}  // namespace kwelvox::cli
