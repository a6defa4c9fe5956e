#include "config/Config.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <utility>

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
    throw FileOpenError(kConfigFileName, error.reason());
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

  for (const ConfigKey& key : kKeys)
    Config.*key.field = StrToInt(ini.ReadString(kConfigSection, key.name, key.defaultText));
  // Text, taken as it stands: no name is ever an invalid value.
  for (const DeviceNameKey& key : kNameKeys) DeviceNames.*key.field = ini.ReadString(kConfigSection, key.name, "");
  RouteOptions.align = StrToInt(ini.ReadString(kConfigSection, kAlignKey, "0"));
}

}  // namespace kwelvox
