#pragma once
// Where the settings file is looked for, for the window program and kwelvox-cli alike:
//  1. cfg.ini in the current working directory (a relative name, resolved at each look-up);
//  2. when that is not there: cfg.ini in the user's configuration folder,
//     $XDG_CONFIG_HOME/kwelvox/cfg.ini, or ~/.config/kwelvox/cfg.ini when XDG_CONFIG_HOME is
//     unset, empty or not an absolute path (as the XDG base directory rules say).
// A place holds the file when an entry of that name is there and is not a directory.

#include <optional>
#include <string>
#include <vector>

namespace kwelvox {

// The places in the order they are tried; the working directory's "cfg.ini" always comes
// first, the user's file only when a home folder is known (from $HOME, else the user database).
std::vector<std::string> ConfigFilePlaces();

// The first place that holds the file, as ConfigFilePlaces() names it; nullopt when none does.
std::optional<std::string> FindConfigFile();

// One line for stderr when no place holds the file: every place tried, as an absolute path,
// and what is there instead when something is (a directory).
std::string DescribeConfigSearch();

// `path` as a user should see it in a message: absolute when the working directory is known.
std::string ShownPath(const std::string& path);

#ifndef _WIN32
// The user's home folder: $HOME when it is an absolute path, else the user database's.
std::optional<std::string> HomeFolder();
// The user's configuration folder: $XDG_CONFIG_HOME when it is an absolute path, else
// ~/.config; nullopt when no home folder is known.
std::optional<std::string> UserConfigHome();
#endif

}  // namespace kwelvox
