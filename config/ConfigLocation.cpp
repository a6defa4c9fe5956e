/*
 * Builds the ordered list of candidate paths for the settings file, probes them, and words a
 * message about them. FindConfigFile and DescribeConfigSearch both walk the list from
 * ConfigFilePlaces, so the search and its description follow the same order. Nothing is cached:
 * the environment, user database and file system are consulted anew on each call.
 */
#include "config/ConfigLocation.h"

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>

#include "config/Config.h"

namespace kwelvox {

namespace {

#ifndef _WIN32
bool IsAbsolute(const char* path) { return path && path[0] == '/'; }
#endif

}  // namespace

#ifndef _WIN32
std::optional<std::string> HomeFolder() {
  if (const char* home = std::getenv("HOME"); IsAbsolute(home)) return std::string(home);
  // No usable $HOME (a service, `env -i`): the user database still knows it.
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  // A result of 0 with found still null means that no entry exists for this user, so both are
  // tested. pw_dir points into buffer, hence the copy before returning. A record too long for the
  // buffer ends as nullopt.
  if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && IsAbsolute(found->pw_dir))
    return std::string(found->pw_dir);
  return std::nullopt;
}

std::optional<std::string> UserConfigHome() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); IsAbsolute(xdg)) return std::string(xdg);
  if (const auto home = HomeFolder()) return (std::filesystem::path(*home) / ".config").string();
  return std::nullopt;
}
#endif

namespace {

#ifndef _WIN32
std::optional<std::string> UserConfigFile() {
  const auto folder = UserConfigHome();
  if (!folder) return std::nullopt;
  // With XDG_CONFIG_HOME unset and HOME=/home/u this gives /home/u/.config/kwelvox/cfg.ini.
  return (std::filesystem::path(*folder) / "kwelvox" / std::string(kConfigFileName)).string();
}
#else
// Windows reads cfg.ini from the working directory only, as the program always has there.
std::optional<std::string> UserConfigFile() { return std::nullopt; }
#endif

enum class Entry { Missing, Directory, Present };

Entry Look(const std::string& path) {
  std::error_code error;
  // The path bytes are taken as UTF-8. status() follows symbolic links, so a dangling link counts
  // as Missing and a link to a folder as Directory.
  const auto status = std::filesystem::status(std::filesystem::path(reinterpret_cast<const char8_t*>(path.c_str())), error);
  // Any failure to look, such as a parent folder without search permission, also counts as
  // Missing, so the search moves on to the next place.
  if (error || !std::filesystem::exists(status)) return Entry::Missing;
  return std::filesystem::is_directory(status) ? Entry::Directory : Entry::Present;
}

}  // namespace

std::vector<std::string> ConfigFilePlaces() {
  std::vector<std::string> places{std::string(kConfigFileName)};
  if (auto user = UserConfigFile()) places.push_back(std::move(*user));
  return places;
}

std::optional<std::string> FindConfigFile() {
  for (const std::string& place : ConfigFilePlaces()) {
    if (Look(place) == Entry::Present) return place;
  }
  return std::nullopt;
}

std::string DescribeConfigSearch() {
  std::string text = "looked for the settings in ";
  const std::vector<std::string> places = ConfigFilePlaces();
  for (std::size_t i = 0; i < places.size(); ++i) {
    // The last place is joined by " and ", earlier ones by a comma: "A and B", or "A, B and C".
    if (i > 0) text += i + 1 == places.size() ? " and " : ", ";
    text += ShownPath(places[i]);
    if (Look(places[i]) == Entry::Directory) text += " (a directory)";
  }
  return text;
}

std::string ShownPath(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.string();
}

}  // namespace kwelvox
