#pragma once
// Test support: child processes, and a fixture that gives each test its own sound server
// (scripts/private-sound-server.sh) with three null sinks:
//   0 kwelvox_default "Virtual Default" (the default), 1 kwelvox_main "Kwelvox Main",
//   2 kwelvox_tweeter "Kwelvox Tweeter".
// The server is PulseAudio, or PipeWire with its pulse service when KWELVOX_SOUND_SERVER says
// pipewire or pipewire-native (ctest runs every server test once for each; the program's once
// more natively on PipeWire). PULSE_SERVER and friends are set in this process for the test's
// duration, so both the backend under test and the pactl/parec/pacat children talk to that
// server; so is KWELVOX_AUDIO, which path a kwelvox started by the test takes: pulse on
// "pipewire", its own choice otherwise.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/ChildProcess.h"
#include "support/Files.h"

namespace kwelvox::test {

// Long enough for a loaded CI machine; WaitFor returns as soon as the condition holds.
inline constexpr std::chrono::seconds kPatience{20};

// Polls every 10 ms; returns done() at the end.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout);
void Sleep(std::chrono::milliseconds duration);


// True where every sound-server test must run (./test.sh sets KWELVOX_REQUIRE_SERVER=1): there a
// missing program fails the test, since a skip would let the suite pass having tested nothing.
bool ServerRequired();

// Skips the test, or fails it where servers are required, when `present` is false.
#define KWELVOX_REQUIRE_TOOL(present, why)  \
  do {                                      \
    if (!(present)) {                       \
      if (ServerRequired()) FAIL() << why;  \
      GTEST_SKIP() << why;                  \
    }                                       \
  } while (0)

class PrivateSoundServer : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Stops the server now (the server going away under the backend).
  void StopServer();
  // Stops the server and starts it again on the same socket with the same sinks (an update, a
  // crash and the session bringing it back); returns when the sinks are there again.
  void RestartServer() { RunScript("restart"); }
  // Stops the server, and starts it again with the same sinks (a server that comes up after
  // the program, as at a login); ResumeServer returns when the sinks are there.
  void PauseServer() { RunScript("pause"); }
  void ResumeServer() { RunScript("resume"); }
  // Makes a null sink like the fixture's (a device plugged in again).
  void LoadSink(const std::string& name, const std::string& description);
  // Makes `name` the default output and waits until the server has taken it.
  void SetDefaultSink(const std::string& name);
  // "pulseaudio" or "pipewire".
  const std::string& ServerKind() const { return kind_; }
  bool OnPipeWire() const { return kind_ == "pipewire" || kind_ == "pipewire-native"; }
  // A file name inside the test's private directory.
  std::string Path(const std::string& name) const;
  // The module that made the sink, for pactl unload-module; -1 when not found.
  int ModuleOfSink(const std::string& sinkName) const;

 private:
  // private-sound-server.sh COMMAND on the test's server.
  void RunScript(const char* command);

  std::string kind_;
  std::string dir_;
  std::vector<std::string> exported_;
  bool running_ = false;
};

}  // namespace kwelvox::test
