#include "config/Config.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <utility>
#include <vector>

#include "config/ConfigLocation.h"
#include "config/IniFile.h"
#include "config/StrToInt.h"

namespace kwelvox {

TConfig Config{};
TDeviceNames DeviceNames{};
TRouteOptions RouteOptions{};
TConfigFile ConfigFile{};

namespace {

constexpr std::array<ConfigKey, 13> kKeys{{
    {"device", "0", &TConfig::device},
    {"device_is_sub", "0", &TConfig::device_is_sub},
    {"tweeter", "-1", &TConfig::tweeter},
    {"xover", "0", &TConfig::xover},
    {"lshelfgain", "0", &TConfig::lshelfgain},
    {"lshelf", "0", &TConfig::lshelf},
    {"pass1", "0", &TConfig::pass1},
    {"pass1gain", "0", &TConfig::pass1gain},
    {"pass1e", "1", &TConfig::pass1e},
    {"pass2", "0", &TConfig::pass2},
    {"pass2e", "1", &TConfig::pass2e},
    {"freq", "48000", &TConfig::freq},
    {"buffer", "50", &TConfig::buffer},
}};

constexpr std::array<DeviceNameKey, 2> kNameKeys{{
    {"device_name", &TDeviceNames::device_name},
    {"tweeter_name", &TDeviceNames::tweeter_name},
}};

void DefaultStop(const std::string& message) {
  std::cerr << message << std::endl;
  std::exit(0);
}

StartupStop& CurrentStop() {
  static StartupStop stop = DefaultStop;
  return stop;
}

[[noreturn]] void Stop(std::string_view message) {
  CurrentStop()(std::string(message));
  std::exit(0);  // the handler was meant to end the process; make sure start-up ends here
}

// The messages themselves stay as the user knows them; where the file is, or was looked
// for, goes to stderr, on the line before.
void Note(const std::string& text) {
#ifdef __GLIBC__
  const char* program = program_invocation_short_name;
#else
  const char* program = "kwelvox";
#endif
  std::cerr << program << ": " << text << std::endl;
}

IniFile LoadConfigFile(const std::string& path) {
  try {
    return IniFile::Load(path);
  } catch (const FileOpenError& error) {
    Note("cannot read " + ShownPath(path) + ": " + error.reason());
    // The dialog names the file as the user knows it, wherever it was found.
    FileOpenError shown(kConfigFileName, error.reason());
    shown.setDetail(error.reason());
    throw shown;
  }
}

// Where a setting stands, for the lines about it: "/home/u/cfg.ini, line 4, xover".
std::string Where(const IniFile& ini, std::string_view key) {
  const IniFile::Entry* entry = ini.Find(kConfigSection, key);
  return ShownPath(ConfigFile.path) + (entry ? ", line " + std::to_string(entry->line) : std::string()) + ", " +
         std::string(key);
}

// The same, without the file's path: "line 4, xover".
std::string Place(const IniFile& ini, std::string_view key) {
  const IniFile::Entry* entry = ini.Find(kConfigSection, key);
  return (entry ? "line " + std::to_string(entry->line) + ", " : std::string()) + std::string(key);
}

// A number as the conversion makes it; stderr says where a value that fails came from (the
// dialog keeps its own words), and when a value is not the number written.
int32_t ReadNumber(const IniFile& ini, std::string_view key, std::string_view defaultText) {
  const std::string text = ini.ReadString(kConfigSection, key, defaultText);
  try {
    const int32_t value = StrToInt(text);
    if (WrapsToInt32(text)) {
      Note(Where(ini, key) + ": " + ShortenedForMessage(text) +
           " is beyond what a setting holds (-2147483648 to 2147483647) and is read as " + std::to_string(value));
    }
    return value;
  } catch (InvalidIntegerError& error) {
    Note(Where(ini, key) + ": " + error.what());
    error.setDetail(Place(ini, key));
    throw;
  }
}

// Names separated by commas, each trimmed; empty ones (",," or a trailing comma) left out.
std::vector<std::string> NameList(std::string_view text) {
  std::vector<std::string> names;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    std::string_view name = text.substr(0, comma);
    const std::size_t first = name.find_first_not_of(" \t");
    if (first != std::string_view::npos) names.emplace_back(name.substr(first, name.find_last_not_of(" \t") + 1 - first));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return names;
}

InputSource ReadInput(const IniFile& ini) {
  const std::string text = ini.ReadString(kConfigSection, kInputKey, "default");
  if (IniFile::SameName(text, "default")) return InputSource::Default;
  if (IniFile::SameName(text, "virtual")) return InputSource::Virtual;
  InvalidChoiceError error(kInputKey, text, "default or virtual");
  Note(Where(ini, kInputKey) + ": " + error.what());
  error.setDetail(Place(ini, kInputKey));
  throw error;
}

// Every value after the placeholder check, in key-table order; a failing value leaves the
// fields before it converted.
void ReadValues(const IniFile& ini, TConfig& config, TDeviceNames& names, TRouteOptions& options) {
  for (const ConfigKey& key : kKeys) config.*key.field = ReadNumber(ini, key.name, key.defaultText);
  // Text, taken as it stands: no name is ever an invalid value.
  for (const DeviceNameKey& key : kNameKeys) names.*key.field = ini.ReadString(kConfigSection, key.name, "");
  options.align = ReadNumber(ini, kAlignKey, "0");
  options.when_default = NameList(ini.ReadString(kConfigSection, kWhenDefaultKey, ""));
  options.input = ReadInput(ini);
}

// Edit distance, ASCII letters folded: how far a misspelt key is from a known one.
std::size_t Distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const bool same = IniFile::SameName(a.substr(i - 1, 1), b.substr(j - 1, 1));
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// A key of [config] that is none of ours changes nothing; a person who misspelt one should
// hear of it, with the key they likely meant.
void NoteUnknownKeys(const IniFile& ini) {
  const IniFile::Section* section = ini.FindSection(kConfigSection);
  if (!section) return;
  std::vector<std::string_view> known;
  for (const ConfigKey& key : kKeys) known.push_back(key.name);
  for (const DeviceNameKey& key : kNameKeys) known.push_back(key.name);
  for (const char* key : {kAlignKey, kWhenDefaultKey, kInputKey}) known.push_back(key);
  for (const IniFile::Entry& entry : section->entries) {
    if (std::any_of(known.begin(), known.end(), [&](std::string_view k) { return IniFile::SameName(entry.key, k); }))
      continue;
    std::string line = ShownPath(ConfigFile.path) + ": unknown key \"" + ShortenedForMessage(entry.key) + "\" (line " +
                       std::to_string(entry.line) + "), ignored";
    std::string_view nearest;
    std::size_t best = 3;  // more edits than this is another word, not a slip
    for (std::string_view k : known) {
      const std::size_t d = Distance(entry.key, k);
      if (d < best && d < k.size() / 2) best = d, nearest = k;
    }
    if (!nearest.empty()) line += "; did you mean \"" + std::string(nearest) + "\"?";
    Note(line);
  }
}

}  // namespace

std::span<const ConfigKey> ConfigKeys() { return kKeys; }

std::span<const DeviceNameKey> DeviceNameKeys() { return kNameKeys; }

void SetStartupStop(StartupStop stop) { CurrentStop() = stop ? std::move(stop) : StartupStop(DefaultStop); }

void ReadConfig() {
  Config = TConfig{};
  DeviceNames = TDeviceNames{};
  RouteOptions = TRouteOptions{};
  ConfigFile = TConfigFile{};

  const std::optional<std::string> path = FindConfigFile();
  if (!path) {
    Note(DescribeConfigSearch());
    Stop(kConfigNotFoundMessage);
  }
  ConfigFile.path = *path;

  const IniFile ini = LoadConfigFile(*path);
  ConfigFile.utf16 = ini.LooksLikeUtf16();
  const ConfigKey& device = kKeys.front();
  if (ini.ReadString(kConfigSection, device.name, device.defaultText) == kPlaceholderDevice) Stop(kUnconfiguredMessage);

  NoteUnknownKeys(ini);
  ReadValues(ini, Config, DeviceNames, RouteOptions);
}

TSettings ReadSettingsAgain() {
  if (ConfigFile.path.empty()) throw ConfigError(std::string(kConfigNotFoundMessage));
  const IniFile ini = LoadConfigFile(ConfigFile.path);
  const ConfigKey& device = kKeys.front();
  if (ini.ReadString(kConfigSection, device.name, device.defaultText) == kPlaceholderDevice)
    throw ConfigError("device is \"" + std::string(kPlaceholderDevice) + "\": change the Output Sound Device ID");
  NoteUnknownKeys(ini);
  TSettings settings;
  ReadValues(ini, settings.config, settings.names, settings.options);
  return settings;
}

TSettings CurrentSettings() { return {Config, DeviceNames, RouteOptions}; }

void UseSettings(const TSettings& settings) {
  Config = settings.config;
  DeviceNames = settings.names;
  RouteOptions = settings.options;
}

}  // namespace kwelvox
