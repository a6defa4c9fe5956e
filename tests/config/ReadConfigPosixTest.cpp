// ReadConfig where POSIX systems differ from Windows: advisory write locks, permissions, the
// user's configuration folder, and what is no regular file (a FIFO, a device).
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
#include <string>
#include <vector>

#include "ReadConfigFixture.h"

namespace kwelvox {
namespace {

using namespace std::string_literals;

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

}  // namespace
}  // namespace kwelvox
