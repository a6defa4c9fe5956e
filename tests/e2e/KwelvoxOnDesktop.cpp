/*
 * Runs the real kwelvox program on a private sound server and virtual X display, clicks its
 * switches, and plays test signals to it. SetUp brings up the server, then the display;
 * StartKwelvox then fixes the work directory that SaveConfig, StartAnotherKwelvox and
 * ProgramOutput rely on. Clicks need the geometry WaitForMainWindow returns. The process ids kept
 * here let TearDown end whatever still runs.
 */
#include "KwelvoxOnDesktop.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kwelvox::test {

namespace {

struct SwitchPlace {
  int top, height;
};

// Client coordinates of the check boxes in the window description (all at x = 24, 19 high).
SwitchPlace PlaceOf(Switch which) {
  // There is no default case, so a compiler can warn when a new Switch value has no place here;
  // the return after the switch only satisfies the function's return type.
  switch (which) {
    case Switch::MainChannel:
      return {88, 19};
    case Switch::FxChannel1:
      return {111, 19};
    case Switch::FxChannel2:
      return {135, 19};
  }
  return {0, 0};
}

}  // namespace

void WriteRaw(const std::string& path, const std::vector<float>& stereo) {
  std::ofstream out(path, std::ios::binary);
  // The floats go out in the machine's own byte order, which has to be little-endian to match the
  // float32le that pacat is told to expect.
  out.write(reinterpret_cast<const char*>(stereo.data()), static_cast<std::streamsize>(stereo.size() * sizeof(float)));
}

void KwelvoxOnDesktop::SetUp() {
  PrivateSoundServer::SetUp();
  // A skip or fatal failure inside the base SetUp returns only from that function, so it has to be
  // checked here before anything is started on top of it.
  if (IsSkipped() || HasFatalFailure()) return;
  for (const char* tool : {"Xvfb", "xdotool", "import"})
    KWELVOX_REQUIRE_TOOL(OnPath(tool), tool << " is not installed (packages xvfb, xdotool, imagemagick)");
  std::string error;
  ASSERT_TRUE(display_.Start(Path(""), &error)) << error;
}

void KwelvoxOnDesktop::TearDown() {
  // Programs end before the display and the server they are connected to, the reverse of the order
  // in which they were started.
  Kill(kwelvox_);
  kwelvox_ = -1;
  Kill(another_);
  another_ = -1;
  for (pid_t p : players_) Kill(p);
  players_.clear();
  display_.Stop();
  PrivateSoundServer::TearDown();
}

Env KwelvoxOnDesktop::ProgramEnv() const {
  // The xcb platform even when the test runner asks Qt for its offscreen one: the program has
  // to show real windows that X clients can find and click. The runtime directory is where
  // kwelvox keeps its one-per-user lock: the test's own, so that no other test's kwelvox (nor
  // one the user runs) counts as already running.
  Env env{{"DISPLAY", display_.Name()}, {"QT_QPA_PLATFORM", "xcb"}, {"XDG_RUNTIME_DIR", Path("xdg-runtime")}};
  env.insert(env.end(), extraEnv_.begin(), extraEnv_.end());
  return env;
}

void KwelvoxOnDesktop::StartKwelvox(const std::optional<std::string>& config) {
  workDir_ = Path("work");
  std::filesystem::create_directories(workDir_);
  // The temporary stream closes at the end of this statement, so the whole file is on disk before
  // the program is spawned and can read it.
  if (config) std::ofstream(workDir_ + "/cfg.ini") << *config;
  std::filesystem::create_directories(Path("xdg-runtime"));
  std::filesystem::permissions(Path("xdg-runtime"), std::filesystem::perms::owner_all);  // 0700, as Qt expects
  kwelvox_ = SpawnOwned({KWELVOX_PROGRAM}, workDir_, workDir_ + "/stdout.log", workDir_ + "/stderr.log", ProgramEnv());
  ASSERT_GT(kwelvox_, 0);
}

void KwelvoxOnDesktop::SaveConfig(const std::string& config) {
  ASSERT_FALSE(workDir_.empty()) << "StartKwelvox first";
  std::ofstream(workDir_ + "/cfg.ini") << config;
}

void KwelvoxOnDesktop::StartAnotherKwelvox() {
  ASSERT_FALSE(workDir_.empty()) << "StartKwelvox first";
  another_ = SpawnOwned({KWELVOX_PROGRAM}, workDir_, workDir_ + "/another-stdout.log", workDir_ + "/another-stderr.log",
                        ProgramEnv());
  ASSERT_GT(another_, 0);
}

std::optional<WindowGeometry> KwelvoxOnDesktop::WaitForMainWindow() const {
  std::optional<WindowGeometry> main;
  WaitFor(
      [&] {
        for (const WindowGeometry& w : display_.Windows("Kwelvox")) {
          // Other windows may match the name too, so the exact size picks out the main one; if
          // several fit, the last listed wins.
          if (w.width == 376 && w.height == 194) main = w;
        }
        return main.has_value();
      },
      std::chrono::seconds(20));
  return main;
}

void KwelvoxOnDesktop::Toggle(const WindowGeometry& window, Switch which) const {
  const SwitchPlace place = PlaceOf(which);
  // Aims 6 pixels into the box and at its middle row: FxChannel1 gives x = 24 + 6 = 30 and y = 111
  // + 19 / 2 = 120, relative to the window's corner.
  ASSERT_TRUE(display_.Click(window.x + 24 + 6, window.y + place.top + place.height / 2));
}

void KwelvoxOnDesktop::PlayIntoDefault(const std::vector<float>& stereo, const std::string& name) {
  PlayInto(kDefaultSink, stereo, name);
}

void KwelvoxOnDesktop::PlayInto(const std::string& sink, const std::vector<float>& stereo, const std::string& name) {
  // The name forms both the signal file and the player's log, so sounds that overlap within a test
  // need different names.
  const std::string file = Path(name + ".raw");
  WriteRaw(file, stereo);
  const pid_t player = SpawnOwned({"pacat", "--playback", "--device=" + sink, "--raw",
                                   "--format=float32le", "--channels=2", "--rate=48000", file},
                                  "", "/dev/null", Path(name + ".log"));
  ASSERT_GT(player, 0);
  players_.push_back(player);
}

std::optional<int> KwelvoxOnDesktop::WaitForExit(std::chrono::milliseconds timeout) {
  const std::optional<int> code = WaitExit(kwelvox_, timeout);
  // Once the exit is collected, the id is forgotten so that TearDown does not signal a process
  // that is gone. After a timeout it stays, and TearDown still ends the program.
  if (code) kwelvox_ = -1;
  return code;
}

std::optional<int> KwelvoxOnDesktop::WaitForAnotherExit(std::chrono::milliseconds timeout) {
  const std::optional<int> code = WaitExit(another_, timeout);
  if (code) another_ = -1;
  return code;
}

int KwelvoxOnDesktop::CountStreams(const std::string& kind) const {
  std::string out;
  // -1 keeps a failed pactl apart from a count of 0, which means that no stream is open.
  if (RunProgram({"pactl", "list", kind}, &out) != 0) return -1;
  int count = 0;
  const std::string mark = "application.process.binary = \"kwelvox\"";
  for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) {
    ++count;
  }
  return count;
}

std::string KwelvoxOnDesktop::ProgramOutput() const {
  std::string another;
  // This log exists only after StartAnotherKwelvox, so tests with a single kwelvox get no empty
  // section for it.
  if (std::filesystem::exists(workDir_ + "/another-stderr.log"))
    another = "\nthe other kwelvox's stderr:\n" + Slurp(workDir_ + "/another-stderr.log");
  return "kwelvox stderr:\n" + Slurp(workDir_ + "/stderr.log") + another + "\nXvfb " + display_.Name() + " log:\n" +
         display_.Log();
}

}  // namespace kwelvox::test
