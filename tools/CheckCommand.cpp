// kwelvox-cli check: runs the program's own ReadConfig on ./cfg.ini, so what it reports is
// exactly what kwelvox would do at start-up.
#include <iostream>

#include "config/Config.h"
#include "tools/Command.h"
#include "tools/ReadConfigForCli.h"

namespace kwelvox::cli {

int RunCheck(std::span<const std::string_view> args) {
  if (!args.empty()) {
    std::cerr << "kwelvox-cli check: takes no arguments\n";
    return kExitUsage;
  }
  if (auto message = ReadConfigForCli()) {
    std::cerr << *message << '\n';
    return kExitFailure;
  }
  for (const ConfigKey& key : ConfigKeys()) std::cout << key.name << '=' << Config.*key.field << '\n';
  return kExitOk;
}

}  // namespace kwelvox::cli
