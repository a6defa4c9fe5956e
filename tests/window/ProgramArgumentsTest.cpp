// The kwelvox program's own arguments: help and version are answered before anything needs a
// display, and an argument it does not know is refused instead of ignored.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kwelvox/version.h"
#include "support/ChildProcess.h"
#include "support/TempWorkDir.h"

namespace kwelvox {
namespace {

class ProgramArguments : public test::TempWorkDir {
 protected:
  // No display at all, and Qt told to use the X11 one: a QApplication would abort the run.
  static test::ChildResult RunWithoutDisplay(const char* argument) {
    test::ChildLaunch launch;
    launch.args = {KWELVOX_PROGRAM_PATH, argument};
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
  for (const Case& c :
       {Case{"--help", "Usage: kwelvox [--help | --version]"}, Case{"-h", "Usage: kwelvox [--help | --version]"},
        Case{"--version", std::string(kProductName) + " " + kVersion}}) {
    SCOPED_TRACE(c.argument);
    const test::ChildResult r = RunWithoutDisplay(c.argument);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.firstLine);
  }
  // The help says where the settings are looked for, the user's folder as it is now.
  const test::ChildResult help = RunWithoutDisplay("--help");
  EXPECT_NE(help.out.find((dir() / "user-config" / "kwelvox" / "cfg.ini").string()), std::string::npos) << help.out;
}

// Without a display too: refused with the usage line, before Qt would end the run.
TEST_F(ProgramArguments, AnUnknownArgumentIsRefusedWithoutADisplay) {
  for (const char* argument : {"--bogus", "bogus", "-stylee"}) {
    SCOPED_TRACE(argument);
    const test::ChildResult r = RunWithoutDisplay(argument);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, std::string("kwelvox: unknown argument '") + argument + "' (kwelvox --help lists what it takes)\n");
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

}  // namespace
}  // namespace kwelvox
