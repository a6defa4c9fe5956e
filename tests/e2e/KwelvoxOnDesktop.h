#pragma once
// A fixture that runs the real kwelvox program as a user would: its own PulseAudio daemon
// (the three null sinks of scripts/private-sound-server.sh), its own virtual X display, a working
// directory with or without cfg.ini, and a test signal played into the default output.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "Desktop.h"
#include "PrivateSoundServer.h"

namespace kwelvox::test {

// Routes to the private daemon's two other sinks: 2 "Kwelvox Main", 3 "Kwelvox Tweeter".
inline constexpr const char* kRoutingConfig =
    "[config]\ndevice=2\ntweeter=3\nxover=1000\npass1=200\npass2=200\nbuffer=50\n";

inline constexpr const char* kDefaultSink = "kwelvox_default";
inline constexpr const char* kMainSink = "kwelvox_main";
inline constexpr const char* kTweeterSink = "kwelvox_tweeter";

enum class Switch { MainChannel, FxChannel1, FxChannel2 };

class KwelvoxOnDesktop : public PrivateSoundServer {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts kwelvox in a fresh working directory, with `config` as its cfg.ini (none when
  // nullopt). Every kwelvox of a test shares a runtime directory (XDG_RUNTIME_DIR) of its
  // own, as one user's programs do, and no other test's.
  void StartKwelvox(const std::optional<std::string>& config);
  // Starts kwelvox once more, in the working directory and environment of the last
  // StartKwelvox, as a user who starts it a second time; it is ended with the test at the latest.
  void StartAnotherKwelvox();
  // Saves `config` over the cfg.ini of the last StartKwelvox, in place, as an editor may.
  void SaveConfig(const std::string& config);
  // The main window (376x194) once it is shown; nullopt when it did not show in time.
  std::optional<WindowGeometry> WaitForMainWindow() const;
  // Clicks the switch's indicator, a few pixels into the box at its vertical centre.
  void Toggle(const WindowGeometry& window, Switch which) const;
  // Plays interleaved stereo float into the default output, in the background, once.
  void PlayIntoDefault(const std::vector<float>& stereo, const std::string& name);
  // The same into a sink of its name.
  void PlayInto(const std::string& sink, const std::vector<float>& stereo, const std::string& name);
  // The program's exit code, or nullopt when it is still running after `timeout`.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout);
  // The same for the one StartAnotherKwelvox started.
  std::optional<int> WaitForAnotherExit(std::chrono::milliseconds timeout);
  // How many streams kwelvox has open on the daemon, of a kind ("sink-inputs", "source-outputs").
  int CountStreams(const std::string& kind) const;
  std::string ProgramOutput() const;

  VirtualDisplay display_;
  Env extraEnv_;  // more for the program's environment, set before StartKwelvox
  pid_t kwelvox_ = -1;
  pid_t another_ = -1;

 private:
  Env ProgramEnv() const;

  std::string workDir_;
  std::vector<pid_t> players_;
};

// Writes interleaved stereo float as raw float32le.
void WriteRaw(const std::string& path, const std::vector<float>& stereo);

}  // namespace kwelvox::test
