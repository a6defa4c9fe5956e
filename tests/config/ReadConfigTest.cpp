#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/TempWorkDir.h"
#include "config/Config.h"
#include "config/ConfigLocation.h"

namespace kwelvox {

static bool operator==(const TConfig& a, const TConfig& b) { return std::memcmp(&a, &b, sizeof(TConfig)) == 0; }

static void PrintTo(const TConfig& c, std::ostream* os) {
  for (const ConfigKey& key : ConfigKeys()) *os << key.name << '=' << c.*key.field << ' ';
}

namespace {

using namespace std::string_literals;

// What the start-up stop handler saw; thrown so ReadConfig cannot go on.
struct StopCalled {
  std::string message;
};

constexpr TConfig kDefaults{0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 1, 48000, 50};

class ReadConfigTest : public test::TempWorkDir {
 protected:
  void SetUp() override {
    TempWorkDir::SetUp();
    SetStartupStop([](const std::string& message) { throw StopCalled{message}; });
    std::memset(&Config, 0x5A, sizeof Config);  // so a missing reset shows
  }
  void TearDown() override {
    SetStartupStop({});
    TempWorkDir::TearDown();
  }

  // The message of the stop that ReadConfig made, or "" when it made none.
  static std::string StopMessage() {
    try {
      ReadConfig();
    } catch (const StopCalled& stop) {
      return stop.message;
    }
    return "";
  }

  template <class Error>
  static std::string ErrorMessage() {
    try {
      ReadConfig();
    } catch (const Error& e) {
      return e.what();
    }
    return "(no error)";
  }
};

TEST_F(ReadConfigTest, MissingFileStops) {
  EXPECT_EQ(StopMessage(), "cfg.ini not found!");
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
  EXPECT_EQ(Config, (TConfig{3, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(ReadConfigTest, EmptyValueIsInvalidNotDefault) {
  WriteFile("cfg.ini", "[config]\npass1e=\n");
  EXPECT_EQ(ErrorMessage<InvalidIntegerError>(), "\"\" is an invalid integer");
  EXPECT_EQ(Config.tweeter, -1);
  EXPECT_EQ(Config.pass1e, 0);
}

// The two name keys: text, read after the numbers with the same rules, never an invalid value.
TEST_F(ReadConfigTest, DeviceNamesAreReadByTheSameRules) {
  struct Case {
    std::string file;
    std::string device, tweeter;
  };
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
  for (const char* file :
       {"[config]\ndevice=CHANGE_ME\ndevice_name=kwelvox_main\n", "[config]\ndevice_name=kwelvox_main\nxover=80Hz\n"}) {
    SCOPED_TRACE(file);
    DeviceNames = {"stale", "stale"};
    WriteFile("cfg.ini", file);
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
    RouteOptions = {7};
    WriteFile("cfg.ini", c.file);
    ReadConfig();
    EXPECT_EQ(RouteOptions.align, c.align);
  }
  WriteFile("cfg.ini", "[config]\nalign=yes\n");
  EXPECT_EQ(ErrorMessage<InvalidIntegerError>(), "\"yes\" is an invalid integer");
}

// Another program writing the file announces itself with one of these locks.
enum class WriterLock { Flock, OfdWrite, PosixWrite };

bool TakeWriterLock(int fd, WriterLock kind) {
  if (kind == WriterLock::Flock) return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return ::fcntl(fd, kind == WriterLock::OfdWrite ? F_OFD_SETLK : F_SETLK, &lock) == 0;
}

TEST_F(ReadConfigTest, FileLockedForWritingCannotBeOpened) {
  for (WriterLock kind : {WriterLock::Flock, WriterLock::OfdWrite, WriterLock::PosixWrite}) {
    SCOPED_TRACE(static_cast<int>(kind));
    WriteFile("cfg.ini", "[config]\ndevice=1\n");
    const int fd = ::open("cfg.ini", O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(TakeWriterLock(fd, kind));
    EXPECT_EQ(ErrorMessage<FileOpenError>(), "Unable to open file \"cfg.ini\"");
    EXPECT_EQ(Config, TConfig{});
    ::close(fd);

    ReadConfig();  // readable again once the writer is gone
    EXPECT_EQ(Config.device, 1);
  }
}

TEST_F(ReadConfigTest, ReadingLeavesNoLockBehindAndSharesWithReaders) {
  WriteFile("cfg.ini", "[config]\ndevice=1\n");
  const int reader = ::open("cfg.ini", O_RDONLY);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(::flock(reader, LOCK_SH | LOCK_NB), 0);
  ReadConfig();
  EXPECT_EQ(Config.device, 1);
  ::close(reader);

  const int writer = ::open("cfg.ini", O_RDWR);
  ASSERT_GE(writer, 0);
  EXPECT_TRUE(TakeWriterLock(writer, WriterLock::Flock));
  EXPECT_TRUE(TakeWriterLock(writer, WriterLock::OfdWrite));
  ::close(writer);
}

TEST_F(ReadConfigTest, UnreadableFileCannotBeOpened) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files regardless of their mode";
  WriteFile("cfg.ini", "[config]\n");
  ASSERT_EQ(::chmod("cfg.ini", 0), 0);
  EXPECT_EQ(ErrorMessage<FileOpenError>(), "Unable to open file \"cfg.ini\"");
}

TEST_F(ReadConfigTest, ExampleFileIsUnconfiguredUntilDeviceIsSet) {
  std::ifstream in(KWELVOX_EXAMPLE_CONFIG, std::ios::binary);
  ASSERT_TRUE(in.good()) << KWELVOX_EXAMPLE_CONFIG;
  std::ostringstream text;
  text << in.rdbuf();
  std::string example = text.str();

  WriteFile("cfg.ini", example);
  EXPECT_EQ(StopMessage(), kUnconfiguredMessage);

  const std::size_t at = example.find("device=CHANGE_ME");
  ASSERT_NE(at, std::string::npos);
  example.replace(at, std::strlen("device=CHANGE_ME"), "device=0");
  WriteFile("cfg.ini", example);
  ReadConfig();
  EXPECT_EQ(Config, kDefaults);
  EXPECT_EQ(DeviceNames.device_name, "");  // the name keys are there as comments only
  EXPECT_EQ(DeviceNames.tweeter_name, "");
  EXPECT_EQ(RouteOptions.align, 0);
}

// Where the file is looked for: the working directory's first, else the user's configuration
// folder, named by XDG_CONFIG_HOME when that is an absolute path, else under HOME.
TEST_F(ReadConfigTest, FallsBackToTheUserConfigFolder) {
  const std::string home = (dir() / "home").string(), xdg = (dir() / "xdg").string();
  const std::string homeFile = home + "/.config/kwelvox/cfg.ini", xdgFile = xdg + "/kwelvox/cfg.ini";
  struct Case {
    const char* label;
    const char* workDirEntry;  // nullptr: none; "DIR": a directory named cfg.ini
    std::optional<std::string> xdgConfigHome;
    std::string expectedPath;  // "" for not found
    int32_t device;
  };
  const Case cases[] = {
      {"working directory first", "[config]\ndevice=1\n", xdg, "cfg.ini", 1},
      {"XDG_CONFIG_HOME", nullptr, xdg, xdgFile, 2},
      {"a directory in the working directory", "DIR", xdg, xdgFile, 2},
      {"XDG_CONFIG_HOME unset", nullptr, std::nullopt, homeFile, 3},
      {"XDG_CONFIG_HOME empty", nullptr, "", homeFile, 3},
      {"XDG_CONFIG_HOME relative", nullptr, "xdg", homeFile, 3},
      {"nowhere", nullptr, (dir() / "empty").string(), "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all("cfg.ini");
    std::filesystem::remove_all(home);
    std::filesystem::remove_all(xdg);
    std::filesystem::create_directories(home + "/.config/kwelvox");
    std::filesystem::create_directories(xdg + "/kwelvox");
    WriteFile(xdgFile, "[config]\ndevice=2\n");
    WriteFile(homeFile, "[config]\ndevice=3\n");
    if (c.workDirEntry && std::string(c.workDirEntry) == "DIR")
      std::filesystem::create_directory("cfg.ini");
    else if (c.workDirEntry)
      WriteFile("cfg.ini", c.workDirEntry);
    test::ScopedEnv homeVariable("HOME", home);
    test::ScopedEnv xdgVariable("XDG_CONFIG_HOME", c.xdgConfigHome);

    ::testing::internal::CaptureStderr();
    const std::string stop = StopMessage();
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.expectedPath.empty()) {
      EXPECT_EQ(stop, "cfg.ini not found!");
      EXPECT_EQ(ConfigFile.path, "");
    } else {
      EXPECT_EQ(stop, "");
      EXPECT_EQ(ConfigFile.path, c.expectedPath);
      EXPECT_EQ(Config.device, c.device);
      EXPECT_EQ(err, "");
    }
  }
}

// When no place holds the file, the message stays the program's own and stderr names every
// place tried, as absolute paths, and says when one of them is a directory.
TEST_F(ReadConfigTest, NotFoundNamesThePlacesTriedOnStderr) {
  std::filesystem::create_directory("cfg.ini");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(StopMessage(), "cfg.ini not found!");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            std::string(program_invocation_short_name) + ": looked for the settings in " +
                (dir() / "cfg.ini").string() + " (a directory) and " +
                (dir() / "user-config" / "kwelvox" / "cfg.ini").string() + "\n");
}

// What is no settings file gets the program's "cannot be opened" error at once, naming
// cfg.ini; stderr gives the path and the reason. A named pipe must not block start-up, an
// endless device must not be read into memory. One at the limit size is still read.
TEST_F(ReadConfigTest, WhatIsNoSettingsFileCannotBeOpened) {
  const std::string valid = "[config]\ndevice=4\n";
  struct Case {
    const char* label;
    std::function<void(const std::string& path)> make;
    const char* reason;  // nullptr: read as usual
  };
  const Case cases[] = {
      {"named pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       "a named pipe (FIFO), not a regular file"},
      {"link to /dev/zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
       "a device, not a regular file"},
      {"one byte over 1 MiB",
       [&](const std::string& p) { WriteFile(p, valid + std::string((1 << 20) + 1 - valid.size(), '\n')); },
       "larger than 1 MiB, too large for a settings file"},
      {"exactly 1 MiB",
       [&](const std::string& p) { WriteFile(p, valid + std::string((1 << 20) - valid.size(), '\n')); }, nullptr},
  };
  // The same rules for the user's file as for the working directory's.
  const std::string userFile = (dir() / "user-config" / "kwelvox" / "cfg.ini").string();
  for (const std::string& path : {std::string("cfg.ini"), userFile}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(path + ": " + c.label);
      std::filesystem::remove("cfg.ini");
      std::filesystem::remove(userFile);
      std::filesystem::create_directories(dir() / "user-config" / "kwelvox");
      c.make(path);

      // Should the reader block on the pipe after all, a writer opening it sets it free and
      // the test fails instead of hanging.
      auto read = std::async(std::launch::async, [] {
        ::testing::internal::CaptureStderr();
        std::string message = ErrorMessage<FileOpenError>();
        return std::make_pair(message, ::testing::internal::GetCapturedStderr());
      });
      if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "reading the settings blocked";
        const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
      }
      const auto [message, err] = read.get();
      if (!c.reason) {
        EXPECT_EQ(message, "(no error)");
        EXPECT_EQ(Config.device, 4);
        continue;
      }
      EXPECT_EQ(message, "Unable to open file \"cfg.ini\"");
      EXPECT_EQ(err, std::string(program_invocation_short_name) + ": cannot read " + ShownPath(path) + ": " + c.reason +
                         "\n");
      EXPECT_EQ(Config, TConfig{});
    }
  }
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
    EXPECT_EQ(e.text(), digits);
  }
  EXPECT_EQ(Config.device, 1);
}

using ReadConfigDeathTest = ReadConfigTest;

TEST_F(ReadConfigDeathTest, DefaultStopPrintsAndExitsWithZero) {
  SetStartupStop({});
  EXPECT_EXIT(ReadConfig(), ::testing::ExitedWithCode(0), "cfg.ini not found!");
}

TEST_F(ReadConfigDeathTest, StopHandlerThatReturnsStillEndsStartup) {
  WriteFile("cfg.ini", "[config]\ndevice=CHANGE_ME\n");
  SetStartupStop([](const std::string&) {});
  EXPECT_EXIT(ReadConfig(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kwelvox
