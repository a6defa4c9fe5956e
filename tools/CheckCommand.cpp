// kwelvox-cli check: runs the program's own ReadConfig on ./cfg.ini, so what it reports is
// exactly what kwelvox would do at start-up.
#include "tools/Command.h"

#include "config/Config.h"

#include <iostream>
#include <string>

namespace kwelvox::cli {

namespace {

// Carries a start-up stop out of ReadConfig instead of ending the process.
struct Stopped {
    std::string message;
};

// The messages use CR LF between lines for the message box; a terminal wants LF.
std::string ForTerminal(std::string text)
{
    for (std::size_t pos; (pos = text.find("\r\n")) != std::string::npos;) text.erase(pos, 1);
    return text;
}

}  // namespace

int RunCheck(std::span<const std::string_view> args)
{
    if (!args.empty()) {
        std::cerr << "kwelvox-cli check: takes no arguments\n";
        return kExitUsage;
    }

    SetStartupStop([](const std::string& message) { throw Stopped{message}; });
    try {
        ReadConfig();
    } catch (const Stopped& stop) {
        std::cerr << ForTerminal(stop.message) << '\n';
        return kExitFailure;
    } catch (const ConfigError& error) {
        std::cerr << ForTerminal(error.what()) << '\n';
        return kExitFailure;
    }

    for (const ConfigKey& key : ConfigKeys()) std::cout << key.name << '=' << Config.*key.field << '\n';
    return kExitOk;
}

}  // namespace kwelvox::cli
