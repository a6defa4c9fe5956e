/*
 * Runs the command-line program and compares its exit code, standard output and error text. The
 * fixture test expects the devices of PrivateSoundServer; the plain tests do without that fixture,
 * one pointing PULSE_SERVER at a path that cannot be reached and one checking only the arguments.
 */
#include <gtest/gtest.h>

#include <string>

#include "PrivateSoundServer.h"

namespace kwelvox::test {
namespace {

class DevicesCliTest : public PrivateSoundServer {};

TEST_F(DevicesCliTest, ListsTheNumbersForCfgIniWithTheDefaultMarked) {
  std::string out, err;
  EXPECT_EQ(RunProgram({KWELVOX_CLI_PATH, "devices"}, &out, &err), 0);
  EXPECT_EQ(out,
            "-1\tDefault output (Virtual Default)\n"
            "0\tNo sound\n"
            "1\tVirtual Default\t(default)\n"
            "2\tKwelvox Main\n"
            "3\tKwelvox Tweeter\n");
  EXPECT_EQ(err, "");
}

TEST(DevicesCli, WithoutAServerListsMinusOneAndZeroAndSaysWhy) {
  std::string out, err;
  // Without a server the two numbers that need no device are still listed, but the exit code is 1.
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
    // Either stream may carry the text, so the two are joined.
    EXPECT_NE(out + err, "");
  }
}

}  // namespace
}  // namespace kwelvox::test
