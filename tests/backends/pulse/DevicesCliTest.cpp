/*
 * Checks what the command-line program tells a user about devices: `devices` prints the numbers
 * and names that cfg.ini accepts, and `check` reports which device each configured output would
 * get. Both run as child processes against the fixture's sound server and are compared with the
 * exact text. The plain tests cover an unreachable server and the arguments.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "PrivateSoundServer.h"

namespace kwelvox::test {
namespace {

class DevicesCliTest : public PrivateSoundServer {};

// Real devices have a server name between number and description; -1 and 0 stand for no fixed
// device and have none.
TEST_F(DevicesCliTest, ListsTheNumbersAndServerNamesForCfgIniWithTheDefaultMarked) {
  std::string out, err;
  EXPECT_EQ(RunProgram({KWELVOX_CLI_PATH, "devices"}, &out, &err), 0);
  EXPECT_EQ(out,
            "-1\tDefault output (Virtual Default)\n"
            "0\tNo sound\n"
            "1\tkwelvox_default\tVirtual Default\t(default)\n"
            "2\tkwelvox_main\tKwelvox Main\n"
            "3\tkwelvox_tweeter\tKwelvox Tweeter\n");
  EXPECT_EQ(err, "");
}

// check says on stderr which device each output of cfg.ini gets on this server, by the
// program's own rules, and warns about one the feedback guard will keep silent.
TEST_F(DevicesCliTest, CheckSaysWhichDeviceEachOutputGets) {
  // Starts with the quote that closes the device name; each case adds the output's name at the
  // end.
  const std::string guard =
      "\", which Kwelvox captures: kwelvox will keep it silent, since playing there would feed back. Make another "
      "device the default output, or choose another device for ";
  // A second device gets a crossover, so that no warning about its band comes between. What
  // the capture takes, then the channels' latencies close what check says, with the second
  // device's when there is one.
  const std::string latencies = "capture: what the default output plays\nlatency of the chains, frames: main 0 (0.0 ms), fx1 1287 (26.8 ms), fx2 1695 (35.3 ms)";
  // The milliseconds are frames at 48 kHz: 1695 / 48 = 35.3 and 95 / 48 = 2.0.
  const std::string withSecond = latencies + ", tweeter 0 (0.0 ms); plus the output limiter, 95 (2.0 ms), and the playback buffer, 50 ms\n";
  const std::string alone = latencies + "; plus the output limiter, 95 (2.0 ms), and the playback buffer, 50 ms\n";
  struct Case {
    const char* settings;
    std::string err;
  };
  // A name wins over a number: device=2 with device_name=kwelvox_tweeter gives device 3. A missing
  // name is waited for, while a missing number leaves the output silent.
  const Case cases[] = {
      {"device=2\ntweeter=3\nxover=1000\n",
       "out1: device=2 -> 2 kwelvox_main \"Kwelvox Main\"\n"
       "out2: tweeter=3 -> 3 kwelvox_tweeter \"Kwelvox Tweeter\"\n" +
           withSecond},
      {"device=2\ndevice_name=kwelvox_tweeter\ntweeter=99\nxover=1000\n",
       "out1: device_name=kwelvox_tweeter -> 3 kwelvox_tweeter \"Kwelvox Tweeter\"\n"
       "out2: tweeter=99 -> not there: out2 stays silent\n" +
           withSecond},
      {"device=2\ndevice_name=nosuch\n",
       "out1: device_name=nosuch -> not there now: out1 plays on it once it appears\n"
       "out2: tweeter=-1 -> none\n" +
           alone},
      {"device=-1\n",
       "out1: device=-1 -> 1 kwelvox_default \"Virtual Default\" (captured)\n"
       "kwelvox-cli check: warning: out1 is the default output \"Virtual Default" +
           guard +
           "out1.\n"
           "out2: tweeter=-1 -> none\n" +
           alone},
      {"device=0\ntweeter_name=kwelvox_default\nxover=1000\n",
       "out1: device=0 -> 0 \"No sound\"\n"
       "out2: tweeter_name=kwelvox_default -> 1 kwelvox_default \"Virtual Default\" (captured)\n"
       "kwelvox-cli check: warning: out2 is the default output \"Virtual Default" +
           guard + "out2.\n" + withSecond},
  };
  const std::string dir = Path("check");
  // Has to come before canonical(), which fails on a path that does not exist.
  std::filesystem::create_directories(dir);
  // check names the file it reads first.
  const std::string reading =
      "kwelvox-cli check: reading " + (std::filesystem::canonical(dir) / "cfg.ini").string() + "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // program starts, and opening it discards the previous case's settings.
    std::ofstream(dir + "/cfg.ini") << "[config]\n" << c.settings;
    std::string out, err;
    // The program looks for cfg.ini in its working directory, hence the cd; exec makes the exit
    // code its own. Warnings leave that code at 0.
    EXPECT_EQ(RunProgram({"/bin/sh", "-c", "cd '" + dir + "' && exec '" KWELVOX_CLI_PATH "' check"}, &out, &err), 0);
    EXPECT_EQ(err, reading + c.err);
  }
}

TEST(DevicesCli, WithoutAServerListsMinusOneAndZeroAndSaysWhy) {
  std::string out, err;
  EXPECT_EQ(
      RunProgram({KWELVOX_CLI_PATH, "devices"}, &out, &err, {{"PULSE_SERVER", "unix:/nonexistent/kwelvox/native"}}), 1);
  EXPECT_EQ(out, "-1\tDefault output\n0\tNo sound\n");
  EXPECT_NE(err.find("no sound server"), std::string::npos) << err;
}

TEST(DevicesCli, HelpAndBadArguments) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
  };
  for (const Case& c : {Case{{"devices", "--help"}, 0}, Case{{"devices", "3"}, 2}}) {
    std::vector<std::string> argv{KWELVOX_CLI_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string out, err;
    EXPECT_EQ(RunProgram(argv, &out, &err), c.exitCode) << c.args.back();
    // Only some text is required, on either stream.
    EXPECT_NE(out + err, "");
  }
}

}  // namespace
}  // namespace kwelvox::test
