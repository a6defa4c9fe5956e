// The kwelvox program's own arguments: help and version are answered before anything needs a
// display, --minimized starts it, and an argument it does not know is refused instead of ignored.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kwelvox/version.h"
#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/TempWorkDir.h"

namespace kwelvox {
namespace {

class ProgramArguments : public test::TempWorkDir {
 protected:
  // No display at all, and Qt told to use the X11 one: a QApplication would abort the run.
  static test::ChildResult RunWithoutDisplay(const std::vector<std::string>& arguments) {
    test::ChildLaunch launch;
    launch.args = {KWELVOX_PROGRAM_PATH};
    launch.args.insert(launch.args.end(), arguments.begin(), arguments.end());
    launch.env = {{"QT_QPA_PLATFORM", "xcb"}};
    launch.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY"};
    return test::Run(launch, std::chrono::seconds(30));
  }
};

TEST_F(ProgramArguments, HelpAndVersionNeedNoDisplay) {
  struct Case {
    const char* argument;
    std::string firstLine;
  };
  for (const Case& c : {Case{"--help", "Usage: kwelvox [--minimized | --help | --version]"},
                        Case{"-h", "Usage: kwelvox [--minimized | --help | --version]"},
                        Case{"--version", std::string(kProductName) + " " + kVersion}}) {
    SCOPED_TRACE(c.argument);
    const test::ChildResult r = RunWithoutDisplay({c.argument});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.firstLine);
  }
  // The help says where the settings are looked for, the user's folder as it is now.
  const test::ChildResult help = RunWithoutDisplay({"--help"});
  EXPECT_NE(help.out.find((dir() / "user-config" / "kwelvox" / "cfg.ini").string()), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("\n  --minimized  start with the window minimized"), std::string::npos) << help.out;
}

// Without a display too: refused with the usage line, before Qt would end the run.
TEST_F(ProgramArguments, AnUnknownArgumentIsRefusedWithoutADisplay) {
  struct Case {
    std::vector<std::string> arguments;
    std::string refused;
  };
  for (const Case& c : {Case{{"--bogus"}, "--bogus"}, Case{{"bogus"}, "bogus"}, Case{{"-stylee"}, "-stylee"},
                        Case{{"--minimized", "--bogus"}, "--bogus"}, Case{{"-minimized"}, "-minimized"}}) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const test::ChildResult r = RunWithoutDisplay(c.arguments);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "kwelvox: unknown argument '" + c.refused + "' (kwelvox --help lists what it takes)\n");
  }
}

TEST_F(ProgramArguments, AnUnknownArgumentIsRefused) {
  std::filesystem::create_directory("runtime");
  std::filesystem::permissions("runtime", std::filesystem::perms::owner_all);
  WriteFile("cfg.ini", "[config]\ndevice=CHANGE_ME\n");  // should it start after all, it stops at once
  test::ChildLaunch launch;
  launch.args = {KWELVOX_PROGRAM_PATH, "--verison"};
  launch.env = {{"QT_QPA_PLATFORM", "offscreen"}, {"XDG_RUNTIME_DIR", (dir() / "runtime").string()}};
  const test::ChildResult r = test::Run(launch, std::chrono::seconds(30));
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("kwelvox: unknown argument '--verison' (kwelvox --help lists what it takes)\n"),
            std::string::npos)
      << r.err;
}

// --minimized, among Qt's own options, starts the router: it gets as far as the one-per-user
// lock, which it makes only once its arguments are taken. (The offscreen platform shows no
// window state to another process.)
TEST_F(ProgramArguments, MinimizedStartsTheProgram) {
  std::filesystem::create_directory("runtime");
  std::filesystem::permissions("runtime", std::filesystem::perms::owner_all);
  WriteFile("cfg.ini", "[config]\ndevice=0\n");  // no device: it runs, waiting for the sound server
  const std::filesystem::path lock = dir() / "runtime" / "kwelvox.lock";
  test::ChildLaunch launch;
  launch.args = {KWELVOX_PROGRAM_PATH, "-platform", "offscreen", "--minimized"};
  launch.env = {{"XDG_RUNTIME_DIR", (dir() / "runtime").string()},
                {"PULSE_SERVER", "unix:/nonexistent/kwelvox/native"}};
  launch.stderrPath = (dir() / "kwelvox.err").string();
  launch.dieWithTest = true;
  const pid_t pid = test::Spawn(launch);
  ASSERT_GT(pid, 0);
  std::optional<int> ended;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(lock) && std::chrono::steady_clock::now() < giveUp &&
         !(ended = test::WaitExit(pid, std::chrono::milliseconds(20)))) {
  }
  EXPECT_TRUE(std::filesystem::exists(lock)) << "exit code " << ended.value_or(-2) << "\n"
                                             << test::Slurp((dir() / "kwelvox.err").string());
  if (!ended) test::Terminate(pid);
}

}  // namespace
}  // namespace kwelvox
