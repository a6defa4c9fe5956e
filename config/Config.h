#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/ConfigError.h"

namespace kwelvox {

// The thirteen settings of cfg.ini, in key-table order. Written only by ReadConfig, on the
// window's thread before capture starts; read-only afterwards, so other threads (the capture
// callback) may read it without a lock.
struct TConfig {
  int32_t device, device_is_sub, tweeter, xover, lshelfgain, lshelf, pass1, pass1gain, pass1e, pass2, pass2e, freq,
      buffer;
  bool operator==(const TConfig&) const = default;
};

extern TConfig Config;

struct ConfigKey {
  const char* name;         // key in section [config], also the field's name
  const char* defaultText;  // converted like a value when the key is missing
  int32_t TConfig::*field;
};

// All keys in the order ReadConfig reads them.
std::span<const ConfigKey> ConfigKeys();

// The two optional device names of cfg.ini: the sound server's own name of the main and the
// second output device (a sink name, as `pactl list short sinks` shows it). A name, when
// given, picks that output's device instead of its number; empty (the key left out) leaves
// the number to decide. Written and read like Config.
struct TDeviceNames {
  std::string device_name, tweeter_name;
  bool operator==(const TDeviceNames&) const = default;
};

extern TDeviceNames DeviceNames;

struct DeviceNameKey {
  const char* name;  // key in section [config], also the field's name
  std::string TDeviceNames::*field;
};

// Both name keys in the order ReadConfig reads them, after the thirteen numbers.
std::span<const DeviceNameKey> DeviceNameKeys();

// Optional settings beyond the thirteen, each with a default that leaves the routing as the
// thirteen alone make it. Written and read like Config.
enum class InputSource {
  Default,  // what the default output plays
  Virtual,  // a device of Kwelvox's own, made the default output while Kwelvox runs
};

struct TRouteOptions {
  // 1: the main and second devices' channels wait for the FX channels' latency (and the
  // quicker FX channel for the slower), so bass, harmonics and treble arrive together.
  int32_t align;
  // Output names (the sound server's own, or the names devices show): Kwelvox routes only
  // while the default output is one of them. Empty: whatever the default is.
  std::vector<std::string> when_default;
  InputSource input;
  bool operator==(const TRouteOptions&) const = default;
};

extern TRouteOptions RouteOptions;

inline constexpr const char* kAlignKey = "align";
inline constexpr const char* kWhenDefaultKey = "when_default";
inline constexpr const char* kInputKey = "input";

// Every setting of the file as one value, for reading it again while Kwelvox runs.
struct TSettings {
  TConfig config{};
  TDeviceNames names;
  TRouteOptions options{};
  bool operator==(const TSettings&) const = default;
};

// The settings Kwelvox runs with now, and putting a new set in their place (window's thread,
// with capture stopped unless only what capture never reads changes).
TSettings CurrentSettings();
void UseSettings(const TSettings& settings);

// The settings file that ReadConfig read or tried to read, for reports (kwelvox-cli check
// names it). Written and read like Config.
struct TConfigFile {
  std::string path;    // as found (ConfigLocation.h); empty when no place held the file
  bool utf16 = false;  // it looked like UTF-16 text, from which no key can be read
};

extern TConfigFile ConfigFile;

inline constexpr std::string_view kConfigFileName = "cfg.ini";
inline constexpr std::string_view kConfigSection = "config";
inline constexpr std::string_view kPlaceholderDevice = "CHANGE_ME";
inline constexpr std::string_view kConfigNotFoundMessage = "cfg.ini not found!";
inline constexpr std::string_view kUnconfiguredMessage =
    "Change the Output Sound Device ID on cfg.ini!\r\n"
    "Read the Readme.TXT for more information on how to configure this software.";

// Shows `message` and ends the process. The window installs a message box; the default
// prints to stderr and exits with code 0. Should a handler return, ReadConfig exits with
// code 0 itself, so start-up never goes on past a stop.
using StartupStop = std::function<void(const std::string& message)>;

// Installs the handler used by ReadConfig's stops; an empty function restores the default.
// Not thread-safe: call on the window's thread before ReadConfig.
void SetStartupStop(StartupStop stop);

// Fills Config, DeviceNames, RouteOptions and ConfigFile from cfg.ini, found as
// ConfigLocation.h says (the working directory's first). Outcomes:
//  - returns with every field set (missing keys take their defaults, missing names are empty);
//  - stops via the StartupStop with kConfigNotFoundMessage (no file, or only directories),
//    after a line on stderr that names every place tried;
//  - stops via the StartupStop with kUnconfiguredMessage (device is "CHANGE_ME");
//  - throws FileOpenError naming "cfg.ini", after a line on stderr with the file's full path
//    and the reason; or throws InvalidIntegerError. Fields converted before a failing value
//    keep their values; the rest stay 0 and the names empty.
void ReadConfig();

// Reads the file ReadConfig read (ConfigFile.path) again, the way ReadConfig reads it, into a
// value; the globals stay as they are and no start-up stop is taken. Throws ConfigError when
// the file does not read cleanly: gone, unreadable, an invalid value (its detail() says where),
// or the device set back to the placeholder.
TSettings ReadSettingsAgain();

}  // namespace kwelvox
