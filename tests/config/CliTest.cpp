#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TempWorkDir.h"
#include "kwelvox/version.h"

extern char** environ;

namespace kwelvox {
namespace {

struct RunResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

std::string Slurp(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class CliTest : public test::TempWorkDir {
 protected:
  // Runs kwelvox-cli in the test's working directory; output goes through files there. No
  // sound server is reachable, so what check says about devices does not depend on the machine.
  RunResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), KWELVOX_CLI_PATH);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env{"PULSE_SERVER=unix:/nonexistent/kwelvox/native"};
    for (char** e = environ; *e; ++e) {
      if (std::string(*e).rfind("PULSE_SERVER=", 0) != 0) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);

    RunResult result;
    EXPECT_EQ(spawned, 0) << KWELVOX_CLI_PATH;
    if (spawned != 0) return result;
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = Slurp("stdout.txt");
    result.err = Slurp("stderr.txt");
    return result;
  }
};

// The settings on stdout, the name keys only when given; on stderr which device each output
// gets, here with no sound server to look devices up on.
TEST_F(CliTest, CheckPrintsEverySettingInKeyOrder) {
  const std::string numbers =
      "device=3\ndevice_is_sub=0\ntweeter=10\nxover=0\nlshelfgain=0\nlshelf=0\npass1=0\n"
      "pass1gain=0\npass1e=1\npass2=0\npass2e=1\nfreq=44100\nbuffer=50\n";
  const std::string noServer = "kwelvox-cli check: no sound server reachable: only device 0 is there\n";
  // The shifters' latency: 3231 frames at x2, 4279 at x3; the limiter's 89 at 44.1 kHz.
  const std::string asSoonAsTheyCan =
      "latency of the chains, frames: main 0 (0.0 ms), fx1 3231 (67.3 ms), fx2 4279 (89.1 ms), tweeter 0 (0.0 ms); "
      "plus the output limiter, 89 (2.0 ms), and the playback buffer, 50 ms\n";
  struct Case {
    std::string file, out, err;
  };
  for (const Case& c : {
           Case{"[config]\ndevice=3\ntweeter=$A\nfreq=44100\n", numbers + "align=0\n",
                noServer + "out1: device=3 -> not there: out1 stays silent\n"
                           "out2: tweeter=10 -> not there: out2 stays silent\n" + asSoonAsTheyCan},
           Case{"[config]\ndevice=3\ntweeter=$A\nfreq=44100\ntweeter_name=kwelvox_tweeter\n",
                numbers + "tweeter_name=kwelvox_tweeter\nalign=0\n",
                noServer + "out1: device=3 -> not there: out1 stays silent\n"
                           "out2: tweeter_name=kwelvox_tweeter -> not there: out2 stays silent\n" + asSoonAsTheyCan},
           Case{"[config]\ndevice=0\ndevice_name=kwelvox_main\ntweeter_name=kwelvox_tweeter\ntweeter=-1\n",
                "device=0\ndevice_is_sub=0\ntweeter=-1\nxover=0\nlshelfgain=0\nlshelf=0\npass1=0\n"
                "pass1gain=0\npass1e=1\npass2=0\npass2e=1\nfreq=48000\nbuffer=50\n"
                "device_name=kwelvox_main\ntweeter_name=kwelvox_tweeter\nalign=0\n",
                noServer + "out1: device_name=kwelvox_main -> not there: out1 stays silent\n"
                           "out2: tweeter_name=kwelvox_tweeter -> not there: out2 stays silent\n"
                           "latency of the chains, frames: main 0 (0.0 ms), fx1 3231 (67.3 ms), fx2 4279 (89.1 ms), "
                           "tweeter 0 (0.0 ms); plus the output limiter, 95 (2.0 ms), and the playback buffer, 50 ms\n"},
           Case{"[config]\ndevice=0\npass2e=0\nalign=1\n",
                "device=0\ndevice_is_sub=0\ntweeter=-1\nxover=0\nlshelfgain=0\nlshelf=0\n"
                "pass1=0\npass1gain=0\npass1e=1\npass2=0\npass2e=0\nfreq=48000\nbuffer=50\nalign=1\n",
                noServer + "out1: device=0 -> 0 \"No sound\"\nout2: tweeter=-1 -> none\n"
                           "latency of the chains, frames: main 3231 (67.3 ms), fx1 3231 (67.3 ms) (aligned); plus the "
                           "output limiter, 95 (2.0 ms), and the playback buffer, 50 ms\n"},
       }) {
    SCOPED_TRACE(c.file);
    WriteFile("cfg.ini", c.file);
    const RunResult r = Run({"check"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(CliTest, CheckReportsWhatTheProgramWouldShow) {
  struct Case {
    const char* file;  // nullptr: no cfg.ini
    const char* err;
  };
  for (const Case c : {
           Case{nullptr, "cfg.ini not found!\n"},
           Case{"[config]\ndevice=CHANGE_ME\n",
                "Change the Output Sound Device ID on cfg.ini!\n"
                "Read the Readme.TXT for more information on how to configure this software.\n"},
           Case{"[config]\ndevice=1\nbuffer=50 ms\n", "\"50 ms\" is an invalid integer\n"},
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

  for (const auto& args : {std::vector<std::string>{}, {"frobnicate"}, {"check", "extra"}}) {
    const RunResult r = Run(args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
}

}  // namespace
}  // namespace kwelvox
