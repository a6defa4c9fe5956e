#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/TempWorkDir.h"
#include "kwelvox/version.h"

namespace kwelvox {
namespace {

using RunResult = test::ChildResult;

class CliTest : public test::TempWorkDir {
 protected:
  // Runs kwelvox-cli in the test's working directory. No sound server is reachable, so what
  // check says about devices does not depend on the machine.
  static RunResult Run(const std::vector<std::string>& args, test::Env env = {},
                       const std::string& program = KWELVOX_CLI_PATH) {
    test::ChildLaunch launch;
    launch.args = {program};
    launch.args.insert(launch.args.end(), args.begin(), args.end());
    launch.env = std::move(env);
    launch.env.emplace_back("PULSE_SERVER", "unix:/nonexistent/kwelvox/native");
    return test::Run(launch, std::chrono::seconds(30));
  }

  // The line check writes before anything else about a file it found here.
  std::string Reading(const std::string& path = "cfg.ini") const {
    return "kwelvox-cli check: reading " + (std::filesystem::current_path() / path).string() + "\n";
  }
};

// The settings on stdout, the name keys only when given; on stderr which device each output
// gets, here with no sound server to look devices up on.
TEST_F(CliTest, CheckPrintsEverySettingInKeyOrder) {
  const std::string numbers =
      "device=3\ndevice_is_sub=0\ntweeter=10\nxover=0\nlshelfgain=0\nlshelf=0\npass1=0\n"
      "pass1gain=0\npass1e=1\npass2=0\npass2e=1\nfreq=44100\nbuffer=50\n";
  const std::string noServer = "kwelvox-cli check: no sound server reachable: only device 0 is there\n";
  // A second device with xover left at 0 gets no crossover.
  const std::string fullBand =
      "kwelvox-cli check: warning: xover=0: no crossover, so the second device plays the full band, bass included; "
      "xover takes 1 to 23999 (Hz)\n";
  // The shifters' latency: 1287 frames at x2, 1695 at x3; the limiter's 89 at 44.1 kHz.
  const std::string asSoonAsTheyCan =
      "capture: what the default output plays\n"
      "latency of the chains, frames: main 0 (0.0 ms), fx1 1287 (26.8 ms), fx2 1695 (35.3 ms), tweeter 0 (0.0 ms); "
      "plus the output limiter, 89 (2.0 ms), and the playback buffer, 50 ms\n";
  struct Case {
    std::string file, out, err;
  };
  for (const Case& c : {
           Case{"[config]\ndevice=3\ntweeter=$A\nfreq=44100\n", numbers + "align=0\ninput=default\n",
                fullBand + noServer + "out1: device=3 -> not there: out1 stays silent\n"
                           "out2: tweeter=10 -> not there: out2 stays silent\n" + asSoonAsTheyCan},
           Case{"[config]\ndevice=3\ntweeter=$A\nfreq=44100\ntweeter_name=kwelvox_tweeter\n",
                numbers + "tweeter_name=kwelvox_tweeter\nalign=0\ninput=default\n",
                fullBand + noServer + "out1: device=3 -> not there: out1 stays silent\n"
                           "out2: tweeter_name=kwelvox_tweeter -> not there now: out2 plays on it once it appears\n" + asSoonAsTheyCan},
           Case{"[config]\ndevice=0\ndevice_name=kwelvox_main\ntweeter_name=kwelvox_tweeter\ntweeter=-1\n",
                "device=0\ndevice_is_sub=0\ntweeter=-1\nxover=0\nlshelfgain=0\nlshelf=0\npass1=0\n"
                "pass1gain=0\npass1e=1\npass2=0\npass2e=1\nfreq=48000\nbuffer=50\n"
                "device_name=kwelvox_main\ntweeter_name=kwelvox_tweeter\nalign=0\ninput=default\n",
                fullBand + noServer + "out1: device_name=kwelvox_main -> not there now: out1 plays on it once it appears\n"
                           "out2: tweeter_name=kwelvox_tweeter -> not there now: out2 plays on it once it appears\n"
                           "capture: what the default output plays\n"
                           "latency of the chains, frames: main 0 (0.0 ms), fx1 1287 (26.8 ms), fx2 1695 (35.3 ms), "
                           "tweeter 0 (0.0 ms); plus the output limiter, 95 (2.0 ms), and the playback buffer, 50 ms\n"},
           Case{"[config]\ndevice=0\npass2e=0\nalign=1\ninput=default\n",
                "device=0\ndevice_is_sub=0\ntweeter=-1\nxover=0\nlshelfgain=0\nlshelf=0\n"
                "pass1=0\npass1gain=0\npass1e=1\npass2=0\npass2e=0\nfreq=48000\nbuffer=50\nalign=1\ninput=default\n",
                noServer + "out1: device=0 -> 0 \"No sound\"\nout2: tweeter=-1 -> none\n"
                           "capture: what the default output plays\n"
                           "latency of the chains, frames: main 1287 (26.8 ms), fx1 1287 (26.8 ms) (aligned); plus the "
                           "output limiter, 95 (2.0 ms), and the playback buffer, 50 ms\n"},
           Case{"[config]\ndevice=0\npass2e=0\nalign=1\nwhen_default=sink.a, Speakers\ninput=virtual\n",
                "device=0\ndevice_is_sub=0\ntweeter=-1\nxover=0\nlshelfgain=0\nlshelf=0\n"
                "pass1=0\npass1gain=0\npass1e=1\npass2=0\npass2e=0\nfreq=48000\nbuffer=50\nalign=1\n"
                "when_default=sink.a,Speakers\ninput=virtual\n",
                noServer + "out1: device=0 -> 0 \"No sound\"\nout2: tweeter=-1 -> none\n"
                           "capture: the output device kwelvox_input \"Kwelvox\", which kwelvox makes and makes the "
                           "default output while it runs, while the default output is \"sink.a\" or \"Speakers\" "
                           "(silence otherwise)\n"
                           "latency of the chains, frames: main 1287 (26.8 ms), fx1 1287 (26.8 ms) (aligned); plus the "
                           "output limiter, 95 (2.0 ms), and the playback buffer, 50 ms\n"},
       }) {
    SCOPED_TRACE(c.file);
    WriteFile("cfg.ini", c.file);
    const RunResult r = Run({"check"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, Reading() + c.err);
  }
}

TEST_F(CliTest, CheckReportsWhatTheProgramWouldShow) {
  const std::string userFile = (dir() / "user-config" / "kwelvox" / "cfg.ini").string();
  struct Case {
    const char* file;  // nullptr: no cfg.ini
    std::string err;
  };
  for (const Case& c : {
           Case{nullptr, "kwelvox-cli: looked for the settings in " + (dir() / "cfg.ini").string() + " and " +
                             userFile + "\ncfg.ini not found!\n"},
           Case{"[config]\ndevice=CHANGE_ME\n",
                Reading() + "Change the Output Sound Device ID on cfg.ini!\n"
                            "Read the Readme.TXT for more information on how to configure this software.\n"},
           // The dialog's words, after a line that says where the value stands.
           Case{"[config]\ndevice=1\nbuffer=50 ms\n",
                Reading() + "kwelvox-cli: " + (dir() / "cfg.ini").string() +
                    ", line 3, buffer: \"50 ms\" is an invalid integer\n\"50 ms\" is an invalid integer\n"},
       }) {
    SCOPED_TRACE(c.err);
    std::remove("cfg.ini");
    if (c.file) WriteFile("cfg.ini", c.file);
    const RunResult r = Run({"check"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(CliTest, VersionAndUsage) {
  const RunResult version = Run({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, std::string(kProductName) + " " + kVersion + "\n");

  for (const auto& args : {std::vector<std::string>{},
                           {"frobnicate"},
                           {"check", "extra"},
                           {"help", "frobnicate"},
                           {"help", "check", "render"},
                           {"render", "--on"},
                           {"autostart"},
                           {"autostart", "maybe"},
                           {"autostart", "on", "off"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const RunResult r = Run(args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    // Either the usage itself or where to find it.
    EXPECT_TRUE(r.err.find("Usage:") != std::string::npos || r.err.find("--help") != std::string::npos) << r.err;
  }
}

// Asked for, help is the answer: on stdout, exit code 0, nothing run, nothing on stderr.
TEST_F(CliTest, HelpGoesToStdoutWithExitZero) {
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
  };
  const std::string overview = "Usage: kwelvox-cli <command> [arguments]";
  for (const Case& c : {
           Case{{"--help"}, overview},
           Case{{"-h"}, overview},
           Case{{"help"}, overview},
           Case{{"check", "--help"}, "Usage: kwelvox-cli check"},
           Case{{"help", "check"}, "Usage: kwelvox-cli check"},
           Case{{"devices", "-h"}, "Usage: kwelvox-cli devices"},
           Case{{"render", "--help"}, "Usage: kwelvox-cli render IN OUT_DIR [--on main,fx1,fx2]"},
           Case{{"help", "render"}, "Usage: kwelvox-cli render IN OUT_DIR [--on main,fx1,fx2]"},
           Case{{"autostart", "--help"}, "Usage: kwelvox-cli autostart on|off|status"},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const RunResult r = Run(c.args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.firstLine);
  }
  // The overview: one line per command, each starting with its name.
  const std::string out = Run({"--help"}).out;
  for (const char* command : {"autostart", "check", "devices", "render"}) {
    SCOPED_TRACE(command);
    EXPECT_NE(out.find(std::string("\n  ") + command + " "), std::string::npos) << out;
  }
  EXPECT_FALSE(std::filesystem::exists("cfg.ini"));
}

// Without one in the working directory, the user's own cfg.ini is read, and stderr says which
// file the settings came from.
TEST_F(CliTest, CheckReadsTheUserFileWhenTheWorkingDirectoryHasNone) {
  const std::filesystem::path userDir = dir() / "xdg" / "kwelvox";
  std::filesystem::create_directories(userDir);
  WriteFile((userDir / "cfg.ini").string(), "[config]\ndevice=7\n");
  const test::Env userFolder{{"XDG_CONFIG_HOME", (dir() / "xdg").string()}};

  RunResult r = Run({"check"}, userFolder);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "device=7");
  EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
            "kwelvox-cli check: reading " + (userDir / "cfg.ini").string() + "\n");

  WriteFile("cfg.ini", "[config]\ndevice=2\n");  // the working directory's comes first
  r = Run({"check"}, userFolder);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "device=2");
  EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), Reading());
}

// Files that are no settings file are refused at once with the program's own message;
// stderr says why. None of them may block, exhaust memory or crash the reader.
TEST_F(CliTest, CheckRefusesWhatIsNoSettingsFile) {
  struct Case {
    const char* name;
    void (*make)();
    const char* reason;
  };
  const Case cases[] = {
      {"named pipe", [] { ASSERT_EQ(::mkfifo("cfg.ini", 0644), 0); }, "a named pipe (FIFO), not a regular file"},
      {"link to an endless device", [] { ASSERT_EQ(::symlink("/dev/zero", "cfg.ini"), 0); },
       "a device, not a regular file"},
      {"over 1 MiB", [] { WriteFile("cfg.ini", "[config]\ndevice=1\n" + std::string(1 << 20, ';')); },
       "larger than 1 MiB, too large for a settings file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove("cfg.ini");
    c.make();
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = Run({"check"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, Reading() + "kwelvox-cli: cannot read " + (dir() / "cfg.ini").string() + ": " + c.reason +
                         "\nUnable to open file \"cfg.ini\"\n");
  }
}

// A runaway value is quoted by its first 200 characters; the terminal gets one short line.
TEST_F(CliTest, CheckQuotesAtMostAScreenfulOfAValue) {
  WriteFile("cfg.ini", "[config]\nxover=" + std::string(1000000, '7') + "\n");
  const RunResult r = Run({"check"});
  EXPECT_EQ(r.exitCode, 1);
  const std::string quoted = "\"" + std::string(200, '7') + "\u2026\" is an invalid integer\n";
  EXPECT_EQ(r.err, Reading() + "kwelvox-cli: " + (dir() / "cfg.ini").string() + ", line 2, xover: " + quoted + quoted);
}

// Settings that would silence an output, or send it the wrong band, without a word: check says
// what each will do and what range works, and so does kwelvox on stderr.
TEST_F(CliTest, CheckSaysWhatDoubtfulSettingsDo) {
  struct Case {
    const char* settings;
    std::vector<std::string> said;
  };
  const std::string file = (dir() / "cfg.ini").string();
  for (const Case& c : {
           Case{"device=1\nxovr=120\n",
                {"kwelvox-cli: " + file + ": unknown key \"xovr\" (line 3), ignored; did you mean \"xover\"?"}},
           Case{"device=1\nbogus=1\n", {"kwelvox-cli: " + file + ": unknown key \"bogus\" (line 3), ignored\n"}},
           Case{"device=1\ntweeter=2147483648\n",
                {"kwelvox-cli: " + file + ", line 3, tweeter: 2147483648 is beyond what a setting holds "
                 "(-2147483648 to 2147483647) and is read as -2147483648",
                 "warning: tweeter=-2147483648: a negative number, so there is no second device"}},
           Case{"device=1\nbuffer=-1\n",
                {"warning: buffer=-1: capture cannot start with a negative length, so Kwelvox plays nothing; buffer "
                 "takes 0 to 5000"}},
           Case{"device=1\nfreq=0\n",
                {"warning: freq=0: no output device opens at that rate, so Kwelvox plays nothing; freq takes 1 to "
                 "384000 (Hz)"}},
           Case{"device=1\ntweeter=2\nxover=30000\n",
                {"warning: xover=30000: at or above 24000 Hz, half the rate Kwelvox works at, nothing is left above "
                 "it: the second device plays silence; xover takes 1 to 23999 (Hz)"}},
           Case{"device=1\ntweeter=2\nxover=99999999999\n",
                {"line 4, xover: 99999999999 is beyond what a setting holds (-2147483648 to 2147483647) and is read "
                 "as 1215752191",
                 "warning: xover=1215752191: at or above 24000 Hz"}},
           Case{"device=1\ndevice_is_sub=1\n",
                {"warning: device_is_sub=1 with xover=0: no crossover, so the main device plays the full band"}},
       }) {
    SCOPED_TRACE(c.settings);
    WriteFile("cfg.ini", std::string("[config]\n") + c.settings);
    const RunResult r = Run({"check"});
    EXPECT_EQ(r.exitCode, 0);
    for (const std::string& line : c.said) EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  }
  // A file whose every key is known and whose values route as written says none of this.
  WriteFile("cfg.ini", "[config]\ndevice=1\ntweeter=2\nxover=1000\n");
  const RunResult quiet = Run({"check"});
  EXPECT_EQ(quiet.err.find("warning"), std::string::npos) << quiet.err;
  EXPECT_EQ(quiet.err.find("unknown key"), std::string::npos) << quiet.err;
}

// Windows editors save UTF-16; the program reads bytes and finds no key in it, so check says
// why every setting is its default.
TEST_F(CliTest, CheckWarnsAboutAUtf16File) {
  using namespace std::string_literals;
  const std::string defaults =
      "device=0\ndevice_is_sub=0\ntweeter=-1\nxover=0\nlshelfgain=0\nlshelf=0\npass1=0\n"
      "pass1gain=0\npass1e=1\npass2=0\npass2e=1\nfreq=48000\nbuffer=50\nalign=0\ninput=default\n";
  for (const std::string& file : {"\xFF\xFE[\0c\0o\0n\0f\0i\0g\0]\0\r\0\n\0d\0e\0v\0i\0c\0e\0=\0003\0"s,
                                  "\xFE\xFF\0[\0c\0o\0n\0f\0i\0g\0]\0\r\0\n\0d\0e\0v\0i\0c\0e\0=\0003"s}) {
    WriteFile("cfg.ini", file);
    const RunResult r = Run({"check"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, defaults);
    EXPECT_NE(r.err.find(Reading() + "kwelvox-cli check: warning: " + (dir() / "cfg.ini").string() +
                         " looks like UTF-16 text. Kwelvox reads the file as plain bytes, so no key was read from it "
                         "and every setting is its default."),
              std::string::npos)
        << r.err;
  }
  WriteFile("cfg.ini", "\xEF\xBB\xBF[config]\ndevice=3\n");  // UTF-8, with its mark: no warning
  EXPECT_EQ(Run({"check"}).err.find("UTF-16"), std::string::npos);
}

// The value of `key` in a desktop entry, as written; empty when it has none.
std::string EntryValue(const std::string& entry, const std::string& key) {
  const std::size_t at = entry.find("\n" + key + "=");
  if (at == std::string::npos) return "";
  const std::size_t start = at + key.size() + 2;
  return entry.substr(start, entry.find('\n', start) - start);
}

// autostart on writes the XDG autostart entry, one the desktop's own validator takes, that
// starts kwelvox minimized: the kwelvox beside kwelvox-cli when there is one, its path quoted
// by the Exec rules, and in the working directory when a cfg.ini is there. status reads it
// back, off removes it, and off again is no error.
TEST_F(CliTest, AutostartWritesAnEntryTheDesktopTakes) {
  const char* ci = std::getenv("CI");
  const char* required = std::getenv("KWELVOX_REQUIRE_SERVER");
  if (test::RunProgram({"/bin/sh", "-c", "command -v desktop-file-validate"}) != 0) {
    // Where the suite must be complete, a skip would pass it having checked nothing.
    if ((ci && *ci) || (required && std::string(required) == "1"))
      FAIL() << "desktop-file-validate is not installed (desktop-file-utils)";
    GTEST_SKIP() << "desktop-file-validate is not installed (desktop-file-utils)";
  }
  const std::string entry = (dir() / "user-config" / "autostart" / (std::string(kApplicationId) + ".desktop")).string();
  const std::string userFile = (dir() / "user-config" / "kwelvox" / "cfg.ini").string();
  std::filesystem::create_directories(dir() / "user-config" / "kwelvox");
  WriteFile(userFile, "[config]\ndevice=1\n");
  // The home folder is where desktops start a program without Path=; this one has no cfg.ini.
  const test::Env home{{"HOME", dir().string()}};

  const std::filesystem::path odd = dir() / "a b$c\\d";  // a space, a dollar and a backslash
  std::filesystem::create_directories(odd);
  std::filesystem::copy_file(KWELVOX_CLI_PATH, odd / "kwelvox-cli");
  WriteFile((odd / "kwelvox").string(), "#!/bin/sh\n");
  std::filesystem::permissions(odd / "kwelvox", std::filesystem::perms::owner_all);

  struct Case {
    std::string program;
    bool cfgHere;
    std::string exec, path, reads;
  };
  for (const Case& c : {
           Case{KWELVOX_CLI_PATH, false, "kwelvox --minimized", "", userFile},
           Case{(odd / "kwelvox-cli").string(), true,
                "\"" + dir().string() + "/a b\\\\$c\\\\\\\\d/kwelvox\" --minimized", dir().string(),
                (dir() / "cfg.ini").string()},
       }) {
    SCOPED_TRACE(c.program);
    std::filesystem::remove("cfg.ini");
    if (c.cfgHere) WriteFile("cfg.ini", "[config]\ndevice=2\n");
    const std::string said = "Exec=" + c.exec + "\n" + (c.path.empty() ? "" : "Path=" + c.path + "\n") +
                             "at login kwelvox reads " + c.reads + "\n";

    RunResult r = Run({"autostart", "status"}, home, c.program);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "autostart is off: there is no " + entry + "\n");

    r = Run({"autostart", "on"}, home, c.program);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "autostart is on: wrote " + entry + "\n" + said);
    const std::string text = test::Slurp(entry);
    EXPECT_EQ(EntryValue(text, "Exec"), c.exec);
    EXPECT_EQ(EntryValue(text, "Path"), c.path);
    struct stat st {};
    ASSERT_EQ(::stat(entry.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    const RunResult valid = Run({entry}, {}, "desktop-file-validate");
    EXPECT_EQ(valid.exitCode, 0) << text << valid.out << valid.err;

    r = Run({"autostart", "status"}, home, c.program);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "autostart is on: " + entry + "\n" + said);

    for (const char* before : {"removed ", "there was no "}) {
      r = Run({"autostart", "off"}, home, c.program);
      EXPECT_EQ(r.exitCode, 0);
      EXPECT_EQ(r.out, "autostart is off: " + std::string(before) + entry + "\n");
    }
    EXPECT_FALSE(std::filesystem::exists(entry));
  }

  // A folder that cannot be made: a clear reason and exit code 1, for on alone.
  const test::Env belowAFile{{"XDG_CONFIG_HOME", userFile}};
  const RunResult r = Run({"autostart", "on"}, belowAFile);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kwelvox-cli autostart: cannot make the folder " + userFile + "/autostart: Not a directory\n");
  EXPECT_EQ(Run({"autostart", "off"}, belowAFile).exitCode, 0);
}

}  // namespace
}  // namespace kwelvox
