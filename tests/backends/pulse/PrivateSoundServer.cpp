/*
 * Gives each test a sound server of its own and takes it away again. SetUp looks for the needed
 * programs, has the script start a daemon in a fresh directory under /tmp, and copies the
 * variables the script prints into this process, where its children inherit them. TearDown stops
 * the daemon and removes those variables. The methods between drive the daemon through the script
 * or pactl and judge by the exit code, so they need a SetUp that succeeded; running_ says whether
 * there is a server to stop.
 */
#include "PrivateSoundServer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace kwelvox::test {

namespace {

bool OnPath(const char* program) { return RunProgram({"/bin/sh", "-c", std::string("command -v ") + program}) == 0; }

// A hung test must not hang ctest: the alarm ends the process, and the watchdog of the
// script (owned by this process) then stops the daemon.
constexpr unsigned kTestAlarmSeconds = 90;

}  // namespace

// The condition is tested once more after the deadline, so one that came true during the last
// sleep still counts.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void Sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }



bool ServerRequired() {
  const char* v = std::getenv("KWELVOX_REQUIRE_SERVER");
  return v != nullptr && std::string(v) == "1";
}

void PrivateSoundServer::SetUp() {
  const char* kind = std::getenv("KWELVOX_SOUND_SERVER");
  kind_ = kind && *kind ? kind : "pulseaudio";
  // The program's path to the server: on PulseAudio and natively on PipeWire its own choice,
  // through PipeWire's pulse service forced.
  if (kind_ == "pipewire") {
    ::setenv("KWELVOX_AUDIO", "pulse", 1);
  } else {
    ::unsetenv("KWELVOX_AUDIO");
  }
  // Both PipeWire kinds start the same server; KWELVOX_AUDIO above is what tells them apart.
  const std::string server = OnPipeWire() ? "pipewire" : kind_;
  const std::vector<const char*> programs =
      OnPipeWire() ? std::vector{"pipewire", "pipewire-pulse", "wireplumber", "dbus-daemon"}
                   : std::vector{"pulseaudio"};
  // The macro returns from SetUp itself, before there is an alarm, a directory or a server to
  // undo.
  for (const char* program : programs) KWELVOX_REQUIRE_TOOL(OnPath(program), program << " is not installed");
  KWELVOX_REQUIRE_TOOL(OnPath("pactl") && OnPath("pacat"), "pulseaudio-utils (pactl, pacat, parec) is not installed");
  ::alarm(kTestAlarmSeconds);
  char pattern[] = "/tmp/kwss.XXXXXX";  // short: the socket path must fit in 108 bytes
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  dir_ = pattern;

  std::string out, err;
  const int code = RunProgram({KWELVOX_SERVER_SCRIPT, "start", dir_, std::to_string(::getpid())}, &out, &err,
                              {{"KWELVOX_SOUND_SERVER", server}});
  ASSERT_EQ(code, 0) << err;
  running_ = true;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const std::string prefix = "export ";
    // In "export PULSE_SERVER=unix:/x" the '=' is at 19, so the key is the 12 characters after the
    // 7 of the prefix. The value is the rest of the line and may hold further '='.
    const auto eq = line.find('=');
    if (line.rfind(prefix, 0) != 0 || eq == std::string::npos) continue;
    const std::string key = line.substr(prefix.size(), eq - prefix.size());
    ::setenv(key.c_str(), line.substr(eq + 1).c_str(), 1);
    exported_.push_back(key);
  }
  ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << out;
}

void PrivateSoundServer::TearDown() {
  StopServer();
  for (const std::string& key : exported_) ::unsetenv(key.c_str());
  exported_.clear();
  ::alarm(0);
}

void PrivateSoundServer::StopServer() {
  if (!running_) return;
  // Cleared before the script runs: a stop that fails is reported once, and TearDown does not try
  // again.
  running_ = false;
  std::string err;
  EXPECT_EQ(RunProgram({KWELVOX_SERVER_SCRIPT, "stop", dir_}, nullptr, &err), 0) << err;
}

void PrivateSoundServer::RunScript(const char* command) {
  ASSERT_TRUE(running_);
  std::string err;
  ASSERT_EQ(RunProgram({KWELVOX_SERVER_SCRIPT, command, dir_}, nullptr, &err), 0) << err;
}

void PrivateSoundServer::LoadSink(const std::string& name, const std::string& description) {
  std::string err;
  ASSERT_EQ(RunProgram({"pactl", "load-module", "module-null-sink", "sink_name=" + name, "rate=48000",
                        "format=float32le", "channels=2", "sink_properties='device.description=\"" + description + "\"'"},
                       nullptr, &err),
            0)
      << err;
}

void PrivateSoundServer::SetDefaultSink(const std::string& name) {
  ASSERT_EQ(RunProgram({"pactl", "set-default-sink", name}), 0);
  // PipeWire's session manager applies it a moment after pactl returns.
  const bool taken = WaitFor(
      [&name] {
        std::string out;
        // The newline makes this a match of the whole name: kwelvox_main does not pass for
        // kwelvox_main2.
        return RunProgram({"pactl", "get-default-sink"}, &out) == 0 && out.rfind(name + "\n", 0) == 0;
      },
      kPatience);
  ASSERT_TRUE(taken) << name << " never became the default";
}

std::string PrivateSoundServer::Path(const std::string& name) const { return dir_ + "/" + name; }

int PrivateSoundServer::ModuleOfSink(const std::string& sinkName) const {
  std::string out;
  if (RunProgram({"pactl", "list", "short", "modules"}, &out) != 0) return -1;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // pactl prints the module number first, and atoi stops at the tab after it. The space after
    // the name needs another argument behind it, such as the rate LoadSink passes.
    if (line.find("sink_name=" + sinkName + " ") != std::string::npos) return std::atoi(line.c_str());
  }
  return -1;
}

}  // namespace kwelvox::test
