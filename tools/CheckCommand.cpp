// kwelvox-cli check: runs the program's own ReadConfig, on the cfg.ini it finds, so what it
// reports is exactly what kwelvox would do at start-up. The settings go to stdout as key=value
// lines; stderr says which file was read, which device each output resolves to on the sound
// server now, with the program's own rules (OutputChoice.h), and warns about an output that
// the feedback guard will keep silent and about a file saved as UTF-16.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "audio/OutputNames.h"
#include "audio/SoundServer.h"
#include "audio/routing/Capture.h"
#include "audio/routing/OutputChoice.h"
#include "audio/routing/RouteSettings.h"
#include "audio/routing/SettingsNotes.h"
#include "audio/routing/StartRouting.h"
#include "audio/engine/Engine.h"
#include "config/Config.h"
#include "config/ConfigError.h"
#include "config/ConfigLocation.h"
#include "tools/Command.h"
#include "tools/ChainLatency.h"
#include "tools/ReadConfigForCli.h"
#include "tools/ServerLookup.h"


namespace kwelvox::cli {

namespace {

void PrintHelp() {
  const std::vector<std::string> places = ConfigFilePlaces();
  std::cout << "Usage: kwelvox-cli check\n\n"
               "Reads cfg.ini exactly as kwelvox does at start-up: from the working directory, or, when\n"
               "there is none there, from "
            << (places.size() > 1 ? places[1] : "the user's configuration folder (no home folder is known)")
            << ".\n"
               "stdout: every setting as key=value, one per line (device_name and tweeter_name only\n"
               "when given), for scripts.\n"
               "stderr: the file read, the device each output gets on the sound server now, the latency\n"
               "of the channels, and warnings (an output that would feed back, a file saved as UTF-16).\n"
               "Exit code 0; 1 when kwelvox would stop or report an error (its message goes to stderr);\n"
               "2 for a wrong argument.\n";
}

// The number -1 stands for: the device that carries the default flag.
int NumberOfDefault() {
  BASS_DEVICEINFO info{};
  for (int device = 1; BASS_GetDeviceInfo(device, &info); ++device) {
    if (isCaptured(info)) return device;
  }
  return kNoDevice;
}

// "out1: device=2 -> 2 kwelvox_main "Kwelvox Main"", then a warning line when the guard will
// keep the output silent.
void Describe(const OutputSetting& output) {
  std::cerr << output.label << ": ";
  if (output.name.empty())
    std::cerr << output.numberKey << '=' << output.number;
  else
    std::cerr << output.nameKey << '=' << ShortenedForMessage(output.name);
  std::cerr << " -> ";

  const int device = resolveDevice(output.number, output.name);
  if (!AwaitedOutputs::of(device).empty()) {
    std::cerr << "not there now: " << output.label << " plays on it once it appears\n";
    return;
  }
  BASS_DEVICEINFO info{};
  if (!BASS_GetDeviceInfo(device, &info)) {
    std::cerr << "not there: " << output.label << " stays silent\n";
    return;
  }
  std::cerr << (device == -1 ? NumberOfDefault() : device);
  if (info.driver) std::cerr << ' ' << info.driver;
  std::cerr << " \"" << info.name << '"';
  if (!isCaptured(info)) {
    std::cerr << '\n';
    return;
  }
  std::cerr << kCapturedMark << "\nkwelvox-cli check: warning: " << output.label << " is " << capturedDeviceRole()
            << " \"" << info.name
            << "\", which Kwelvox captures: kwelvox will keep it silent, since playing there would feed back. "
            << (RouteOptions.input == InputSource::Virtual ? "Choose" : "Make another device the default output, or choose")
            << " another device for " << output.label << ".\n";
}

// What the capture takes: the default output, or Kwelvox's own device; and while which
// default outputs. False when kwelvox would refuse it.
bool DescribeCapture() {
  if (!chooseCapture(captureChoice())) {
    std::cerr << kNoOwnInputMessage << '\n';
    return false;
  }
  std::cerr << "capture: ";
  if (RouteOptions.input == InputSource::Virtual)
    std::cerr << "the output device " << kOwnInputId << " \"" << kOwnInputName
              << "\", which kwelvox makes and makes the default output while it runs";
  else
    std::cerr << "what the default output plays";
  if (!RouteOptions.when_default.empty()) {
    std::cerr << ", while the default output is ";
    for (std::size_t i = 0; i < RouteOptions.when_default.size(); ++i)
      std::cerr << (i == 0 ? "" : i + 1 == RouteOptions.when_default.size() ? " or " : ", ") << '"'
                << ShortenedForMessage(RouteOptions.when_default[i]) << '"';
    std::cerr << " (silence otherwise)";
  }
  std::cerr << '\n';
  return true;
}

bool DescribeDevices() {
  ServerLookup server = LookUpServer();
  const bool connected = server.connected;
  std::unique_ptr<engine::Backend> backend = std::move(server.backend);
  engine::Engine::install(std::make_unique<engine::Engine>(std::move(backend)));
#if defined(_WIN32) && !KWELVOX_WITH_PULSE
  if (!connected) std::cerr << "kwelvox-cli check: Windows has no active output: only device 0 is there\n";
#else
  if (!connected) std::cerr << "kwelvox-cli check: no sound server reachable: only device 0 is there\n";
#endif

  Describe(mainOutputSetting());
  if (hasSecondDevice())
    Describe(secondOutputSetting());
  else
    std::cerr << "out2: tweeter=" << Config.tweeter << " -> none\n";
  const bool captures = DescribeCapture();
  engine::Engine::install(nullptr);
  return captures;
}

}  // namespace

int RunCheck(std::span<const std::string_view> args) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    PrintHelp();
    return kExitOk;
  }
  if (!args.empty()) {
    std::cerr << "kwelvox-cli check: takes no arguments (see kwelvox-cli check --help)\n";
    return kExitUsage;
  }
  // Said first, so the messages that follow read as being about this file.
  if (const auto found = FindConfigFile()) std::cerr << "kwelvox-cli check: reading " << ShownPath(*found) << '\n';
  if (auto message = ReadConfigForCli()) {
    std::cerr << *message << '\n';
    return kExitFailure;
  }
  if (ConfigFile.utf16)
    std::cerr << "kwelvox-cli check: warning: " << ShownPath(ConfigFile.path)
              << " looks like UTF-16 text. Kwelvox reads the file as plain bytes, so no key was read from it "
                 "and every setting is its default. Save it as UTF-8 (or ANSI) text.\n";
  for (const ConfigKey& key : ConfigKeys()) std::cout << key.name << '=' << Config.*key.field << '\n';
  for (const DeviceNameKey& key : DeviceNameKeys()) {
    if (!(DeviceNames.*key.field).empty()) std::cout << key.name << '=' << DeviceNames.*key.field << '\n';
  }
  std::cout << kAlignKey << '=' << RouteOptions.align << '\n';
  if (!RouteOptions.when_default.empty()) {
    std::cout << kWhenDefaultKey << '=';
    for (std::size_t i = 0; i < RouteOptions.when_default.size(); ++i)
      std::cout << (i ? "," : "") << RouteOptions.when_default[i];
    std::cout << '\n';
  }
  std::cout << kInputKey << '=' << (RouteOptions.input == InputSource::Virtual ? "virtual" : "default") << '\n';
  std::cout.flush();
  for (const std::string& note : settingsNotes()) std::cerr << "kwelvox-cli check: warning: " << note << '\n';
  if (!DescribeDevices()) return kExitFailure;
  std::cerr << DescribeChainLatencies() << '\n';
  return kExitOk;
}

}  // namespace kwelvox::cli
