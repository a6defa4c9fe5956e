/*
 * Writes small cfg.ini files, runs ReadConfig on them and compares what it leaves in the globals
 * Config, DeviceNames and RouteOptions. A run that ends early is checked through the text that
 * StopMessage or ErrorMessage catches. The fixture's SetUp spoils only Config, so tests on the
 * other two globals first put stale values there themselves. Reading again goes through
 * ReadSettingsAgain, which must return a value or throw and leave those globals alone. The death
 * tests at the end replace the throwing stop handler and watch a child process exit.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "ReadConfigFixture.h"

namespace kwelvox {
namespace {

using namespace std::string_literals;

TEST_F(ReadConfigTest, MissingFileStops) {
  EXPECT_EQ(StopMessage(), "cfg.ini not found!");
  // SetUp filled Config with 0x5A bytes, so all zeros here proves that the reset comes before the
  // search for the file.
  EXPECT_EQ(Config, TConfig{});
}

TEST_F(ReadConfigTest, DirectoryNamedCfgIniCountsAsMissing) {
  std::filesystem::create_directory("cfg.ini");
  EXPECT_EQ(StopMessage(), "cfg.ini not found!");
}

TEST_F(ReadConfigTest, FileElsewhereThanTheWorkingDirectoryIsNotFound) {
  std::filesystem::create_directory("bin");
  WriteFile("bin/cfg.ini", "[config]\ndevice=1\n");
  EXPECT_EQ(StopMessage(), "cfg.ini not found!");
}

TEST_F(ReadConfigTest, PlaceholderDeviceStopsUnconfigured) {
  const std::string expected =
      "Change the Output Sound Device ID on cfg.ini!\r\n"
      "Read the Readme.TXT for more information on how to configure this software.";
  // Blanks and one pair of either quote are stripped before the comparison, and section and key
  // names match in any case. The last file also holds freq=oops: the placeholder must stop the
  // read before that value is converted, or an InvalidIntegerError would escape StopMessage and
  // fail the test.
  for (const char* file :
       {"[config]\ndevice=CHANGE_ME\n", "[config]\n  device  =  CHANGE_ME  \n", "[config]\ndevice=\"CHANGE_ME\"\n",
        "[config]\ndevice='CHANGE_ME'\n", "[Config]\r\nDEVICE=CHANGE_ME\r\nfreq=oops\r\n"}) {
    SCOPED_TRACE(file);
    WriteFile("cfg.ini", file);
    EXPECT_EQ(StopMessage(), expected);
    EXPECT_EQ(Config, TConfig{});
  }
}

TEST_F(ReadConfigTest, PlaceholderIsCaseSensitiveAndExact) {
  // Anything but the exact placeholder goes on to the conversion, which rejects it.
  struct Case {
    const char* value;
    // The value as the error shows it, after the outer quotes are gone. Blanks inside the quotes
    // stay, which is why " CHANGE_ME " is not the placeholder.
    const char* quotedInError;
  };
  for (const Case c :
       {Case{"change_me", "change_me"}, Case{"\" CHANGE_ME \"", " CHANGE_ME "}, Case{"CHANGE_ME;", "CHANGE_ME;"}}) {
    SCOPED_TRACE(c.value);
    WriteFile("cfg.ini", std::string("[config]\ndevice=") + c.value + "\n");
    EXPECT_EQ(ErrorMessage<InvalidIntegerError>(), std::string("\"") + c.quotedInError + "\" is an invalid integer");
  }
}

TEST_F(ReadConfigTest, MissingKeysTakeTheirDefaults) {
  // The last three files are UTF-16: little-endian with a byte order mark, big-endian with one,
  // and little-endian without. Their keys are not recognised, so defaults apply. The s suffix
  // keeps the embedded NULs, and the literals break before the 3 because \0 followed by 3 would be
  // read as the single octal escape \03.
  for (const std::string& file :
       {""s, "[other]\ndevice=3\n"s, "device=3\nfreq=1\n[config]\n"s, "[ config ]\ndevice=3\n"s,
        "\xFF\xFE[\0c\0o\0n\0f\0i\0g\0]\0\n\0d\0e\0v\0i\0c\0e\0=\0"
        "3\0"s,
        "\xFE\xFF\0[\0c\0o\0n\0f\0i\0g\0]\0\r\0\n\0d\0e\0v\0i\0c\0e\0=\0"
        "3"s,
        "[\0c\0o\0n\0f\0i\0g\0]\0\r\0\n\0d\0e\0v\0i\0c\0e\0=\0"
        "3\0"s}) {
    SCOPED_TRACE(file);
    WriteFile("cfg.ini", file);
    ReadConfig();
    EXPECT_EQ(Config, kDefaults);
    EXPECT_EQ(ConfigFile.utf16, file.find('\0') != std::string::npos);  // for check's warning
  }
}

TEST_F(ReadConfigTest, ReadsEveryKeyIntoItsField) {
  // Mixes a UTF-8 byte order mark, a comment and all three line endings, including a lone \r.
  // Values convert by prefix: $50 is 80, %1000 is 8, &144 is 64+32+4 = 100, while 020 stays
  // decimal 20. The second [config] section is ignored, so buffer is 20 and not 99.
  WriteFile("cfg.ini",
            "\xEF\xBB\xBF; speakers\r\n"
            "[config]\r\n"
            "device=2\r\ndevice_is_sub=1\rtweeter=3\nxover=$50\n"
            "lshelfgain=-6\nlshelf=120\npass1=%1000\npass1gain=+4\npass1e=0\n"
            "pass2=&144\npass2e='0'\nFREQ=\"44100\"\nbuffer=020\n"
            "[config]\nbuffer=99\n");
  ReadConfig();
  EXPECT_EQ(Config, (TConfig{2, 1, 3, 80, -6, 120, 8, 4, 0, 100, 0, 44100, 20}));
}

TEST_F(ReadConfigTest, BadValueKeepsTheFieldsReadBeforeIt) {
  WriteFile("cfg.ini", "[config]\ndevice=3\ntweeter=2\nxover=80Hz\nfreq=44100\n");
  EXPECT_EQ(ErrorMessage<InvalidIntegerError>(), "\"80Hz\" is an invalid integer");
  // Fields are filled in order, each with its value or default, until xover fails. So
  // device_is_sub and tweeter are settled, but pass1e, freq and buffer still hold the 0 of the
  // reset and not their defaults 1, 48000 and 50.
  EXPECT_EQ(Config, (TConfig{3, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(ReadConfigTest, EmptyValueIsInvalidNotDefault) {
  WriteFile("cfg.ini", "[config]\npass1e=\n");
  EXPECT_EQ(ErrorMessage<InvalidIntegerError>(), "\"\" is an invalid integer");
  // The tweeter default of -1 shows that the read got past that field; pass1e keeps the reset's 0,
  // where a missing key would have given 1.
  EXPECT_EQ(Config.tweeter, -1);
  EXPECT_EQ(Config.pass1e, 0);
}

// The two name keys: text, read after the numbers with the same rules, never an invalid value.
TEST_F(ReadConfigTest, DeviceNamesAreReadByTheSameRules) {
  struct Case {
    std::string file;
    std::string device, tweeter;
  };
  // The first of two equal keys wins, as does the first [config] section, so "second" and "late"
  // are dropped. Keys before the section or in another one do not count.
  for (const Case& c : {
           Case{"[config]\ndevice=2\n", "", ""},
           Case{"[config]\r\ndevice_name=alsa_output.usb-Focusrite-00.analog-stereo\r\ntweeter_name=\"kwelvox_"
                "tweeter\"\r\n",
                "alsa_output.usb-Focusrite-00.analog-stereo", "kwelvox_tweeter"},
           Case{"[Config]\nDEVICE_NAME = 'sink one' \ndevice_name=second\n", "sink one", ""},
           Case{"[config]\ntweeter_name=12 ms\n[config]\ndevice_name=late\n", "", "12 ms"},
           Case{"device_name=before\n[other]\ndevice_name=other\n[config]\ndevice=1\n", "", ""},
           Case{"[config]\ndevice_name=\n", "", ""},
       }) {
    SCOPED_TRACE(c.file);
    // Stale names make a read that fails to clear them visible, above all in the cases that expect
    // empty strings.
    DeviceNames = {"stale", "stale"};
    WriteFile("cfg.ini", c.file);
    ReadConfig();
    EXPECT_EQ(DeviceNames.device_name, c.device);
    EXPECT_EQ(DeviceNames.tweeter_name, c.tweeter);
  }
}

TEST_F(ReadConfigTest, DeviceNamesLeaveTheNumbersAsTheyAre) {
  WriteFile("cfg.ini", "[config]\ndevice=2\ndevice_name=kwelvox_main\ntweeter=3\ntweeter_name=kwelvox_tweeter\n");
  ReadConfig();
  TConfig expected = kDefaults;
  expected.device = 2, expected.tweeter = 3;
  EXPECT_EQ(Config, expected);
}

TEST_F(ReadConfigTest, StopsAndErrorsLeaveNoNames) {
  // In the second file device_name stands before the bad xover, yet the name must not survive the
  // error.
  for (const char* file :
       {"[config]\ndevice=CHANGE_ME\ndevice_name=kwelvox_main\n", "[config]\ndevice_name=kwelvox_main\nxover=80Hz\n"}) {
    SCOPED_TRACE(file);
    DeviceNames = {"stale", "stale"};
    WriteFile("cfg.ini", file);
    // Either way of ending is accepted here, since only the names matter. If the read ended
    // normally, device_name would be kwelvox_main and the check below would fail.
    try {
      ReadConfig();
    } catch (const StopCalled&) {
    } catch (const InvalidIntegerError&) {
    }
    EXPECT_EQ(DeviceNames.device_name, "");
    EXPECT_EQ(DeviceNames.tweeter_name, "");
  }
}

// align: a number like the thirteen, read after them, 0 when left out.
TEST_F(ReadConfigTest, AlignIsANumberThatDefaultsToZero) {
  struct Case {
    const char* file;
    std::int32_t align;
  };
  for (const Case& c : {Case{"[config]\ndevice=1\n", 0}, Case{"[config]\nalign=1\n", 1}, Case{"[config]\nALIGN = $1\n", 1},
                        Case{"[config]\nalign=0\n", 0}}) {
    SCOPED_TRACE(c.file);
    // No case expects 7, so a read that leaves align untouched fails, even where the key is
    // missing.
    RouteOptions.align = 7;
    WriteFile("cfg.ini", c.file);
    ReadConfig();
    EXPECT_EQ(RouteOptions.align, c.align);
  }
  WriteFile("cfg.ini", "[config]\nalign=yes\n");
  EXPECT_EQ(ErrorMessage<InvalidIntegerError>(), "\"yes\" is an invalid integer");
}

// when_default: names separated by commas, each trimmed; input: default or virtual, any case.
TEST_F(ReadConfigTest, WhenDefaultAndInputAreRead) {
  struct Case {
    const char* file;
    std::vector<std::string> whenDefault;
    InputSource input;
  };
  // Empty items vanish: " Speakers , ,hdmi.out," gives two names, not four.
  for (const Case& c : {
           Case{"[config]\n", {}, InputSource::Default},
           Case{"[config]\nwhen_default=alsa_output.usb\n", {"alsa_output.usb"}, InputSource::Default},
           Case{"[config]\nwhen_default= Speakers , ,hdmi.out,\ninput=VIRTUAL\n", {"Speakers", "hdmi.out"},
                InputSource::Virtual},
           Case{"[config]\nwhen_default=\ninput=default\n", {}, InputSource::Default},
       }) {
    SCOPED_TRACE(c.file);
    RouteOptions = {0, {"left over"}, InputSource::Virtual};
    WriteFile("cfg.ini", c.file);
    ReadConfig();
    EXPECT_EQ(RouteOptions.when_default, c.whenDefault);
    EXPECT_EQ(RouteOptions.input, c.input);
  }
  WriteFile("cfg.ini", "[config]\ndevice=1\n\ninput=loopback\n");
  EXPECT_EQ(ErrorMessage<InvalidChoiceError>(), "\"loopback\" is not a value input takes (default or virtual)");
}

// The file read again while running: a value, not the globals; a fault says where it stands.
TEST_F(ReadConfigTest, ReadingAgainLeavesTheSettingsInUseAlone) {
  WriteFile("cfg.ini", "[config]\ndevice=1\nxover=80\n");
  ReadConfig();
  // Snapshot of the settings in use, compared after the good read and after each failed one.
  const TSettings before = CurrentSettings();

  WriteFile("cfg.ini", "[config]\ndevice=1\nxover=120\nwhen_default=a\n");
  const TSettings next = ReadSettingsAgain();
  EXPECT_EQ(next.config.xover, 120);
  EXPECT_EQ(next.options.when_default, std::vector<std::string>{"a"});
  EXPECT_EQ(CurrentSettings(), before);

  struct Case {
    const char* file;  // null: the file is gone
    std::string message, detail;
  };
  for (const Case& c : {
           Case{"[config]\ndevice=1\n\n\nxover=12x\n", "\"12x\" is an invalid integer", "line 5, xover"},
           Case{"[config]\ninput=both\n", "\"both\" is not a value input takes (default or virtual)", "line 2, input"},
           Case{"[config]\ndevice=CHANGE_ME\n", "device is \"CHANGE_ME\": change the Output Sound Device ID", ""},
           Case{nullptr, "Unable to open file \"cfg.ini\"", ""},
       }) {
    SCOPED_TRACE(c.message);
    if (c.file)
      WriteFile("cfg.ini", c.file);
    else
      std::filesystem::remove("cfg.ini");
    try {
      ReadSettingsAgain();
      ADD_FAILURE() << "no error";
    } catch (const ConfigError& e) {
      EXPECT_EQ(e.what(), c.message);
      // An empty detail in a case means that nothing is claimed about it, not that it must be
      // empty.
      if (!c.detail.empty()) {
        EXPECT_EQ(e.detail(), c.detail);
      }
    }
    EXPECT_EQ(CurrentSettings(), before);
  }
}


TEST_F(ReadConfigTest, ExampleFileIsUnconfiguredUntilDeviceIsSet) {
  // Binary mode keeps the line endings of the example as they are on disk.
  std::ifstream in(KWELVOX_EXAMPLE_CONFIG, std::ios::binary);
  ASSERT_TRUE(in.good()) << KWELVOX_EXAMPLE_CONFIG;
  std::ostringstream text;
  text << in.rdbuf();
  std::string example = text.str();

  WriteFile("cfg.ini", example);
  EXPECT_EQ(StopMessage(), kUnconfiguredMessage);

  const std::size_t at = example.find("device=CHANGE_ME");
  // Must hold before the replace, which throws std::out_of_range when given npos.
  ASSERT_NE(at, std::string::npos);
  example.replace(at, std::strlen("device=CHANGE_ME"), "device=0");
  WriteFile("cfg.ini", example);
  ReadConfig();
  // Device 0 is also the default, so equality with kDefaults means that the other numbers in the
  // example match the built-in defaults too.
  EXPECT_EQ(Config, kDefaults);
  EXPECT_EQ(DeviceNames.device_name, "");  // the name keys are there as comments only
  EXPECT_EQ(DeviceNames.tweeter_name, "");
  EXPECT_EQ(RouteOptions.align, 0);
}


// A value far too long for a number is refused quickly and quoted by its beginning only.
TEST_F(ReadConfigTest, HugeValueIsQuotedByItsBeginning) {
  const std::string digits(1000000, '9');
  WriteFile("cfg.ini", "[config]\ndevice=1\nxover=" + digits + "\n");
  try {
    ReadConfig();
    ADD_FAILURE() << "no error";
  } catch (const InvalidIntegerError& e) {
    EXPECT_EQ(e.what(), "\"" + digits.substr(0, 200) + "\u2026\" is an invalid integer");
    // Only the message is cut to 200 characters and an ellipsis; text() still returns all million
    // digits.
    EXPECT_EQ(e.text(), digits);
  }
  EXPECT_EQ(Config.device, 1);
}

using ReadConfigDeathTest = ReadConfigTest;

TEST_F(ReadConfigDeathTest, DefaultStopPrintsAndExitsWithZero) {
  // Takes away the fixture's throwing handler so that the default stop runs. EXPECT_EXIT runs the
  // statement in a child process, so the exit does not end the test program, and matches the text
  // against the child's stderr.
  SetStartupStop({});
  EXPECT_EXIT(ReadConfig(), ::testing::ExitedWithCode(0), "cfg.ini not found!");
}

TEST_F(ReadConfigDeathTest, StopHandlerThatReturnsStillEndsStartup) {
  WriteFile("cfg.ini", "[config]\ndevice=CHANGE_ME\n");
  // This handler returns instead of throwing, so ReadConfig gets control back and must still end
  // the process with code 0. The empty pattern accepts whatever is on stderr.
  SetStartupStop([](const std::string&) {});
  EXPECT_EXIT(ReadConfig(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kwelvox
