#include "config/Config.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <iostream>
#include <utility>

#include "config/IniFile.h"
#include "config/StrToInt.h"

namespace kwelvox {

TConfig Config{};
TDeviceNames DeviceNames{};
TRouteOptions RouteOptions{};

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

// A directory of that name does not count as the settings file.
bool ConfigFileExists() {
  struct stat st {};
  const std::string name(kConfigFileName);
  return ::stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

std::span<const ConfigKey> ConfigKeys() { return kKeys; }

std::span<const DeviceNameKey> DeviceNameKeys() { return kNameKeys; }

void SetStartupStop(StartupStop stop) { CurrentStop() = stop ? std::move(stop) : StartupStop(DefaultStop); }

void ReadConfig() {
  Config = TConfig{};
  DeviceNames = TDeviceNames{};
  RouteOptions = TRouteOptions{};

  if (!ConfigFileExists()) Stop(kConfigNotFoundMessage);

  const IniFile ini = IniFile::Load(std::string(kConfigFileName));
  const ConfigKey& device = kKeys.front();
  if (ini.ReadString(kConfigSection, device.name, device.defaultText) == kPlaceholderDevice) Stop(kUnconfiguredMessage);

  for (const ConfigKey& key : kKeys)
    Config.*key.field = StrToInt(ini.ReadString(kConfigSection, key.name, key.defaultText));
  // Text, taken as it stands: no name is ever an invalid value.
  for (const DeviceNameKey& key : kNameKeys) DeviceNames.*key.field = ini.ReadString(kConfigSection, key.name, "");
  RouteOptions.align = StrToInt(ini.ReadString(kConfigSection, kAlignKey, "0"));
}

}  // namespace kwelvox
