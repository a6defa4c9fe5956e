// The one-router-per-user lock: taken by the first, refused to a second while the first holds
// it, free again once the holder lets go or ends, and where it lives with and without a
// runtime directory.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/TempWorkDir.h"
#include "window/SingleInstance.h"

namespace kwelvox {
namespace {

using Outcome = SingleInstance::Outcome;

// XDG_RUNTIME_DIR set (or unset, for nullopt) for one test, then put back.
class RuntimeDirVariable {
 public:
  explicit RuntimeDirVariable(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_ = old;
    if (value)
      ::setenv("XDG_RUNTIME_DIR", value->c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
  }
  ~RuntimeDirVariable() {
    if (saved_)
      ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
  }

 private:
  std::optional<std::string> saved_;
};

class SingleInstanceLock : public test::TempWorkDir {
 protected:
  std::string Dir() const { return std::filesystem::current_path().string(); }
};

TEST_F(SingleInstanceLock, LivesInTheRuntimeDirectoryElseInTheFallbackPerUser) {
  const std::string perUser = "/kwelvox-" + std::to_string(::getuid()) + ".lock";
  struct Case {
    std::optional<std::string> runtimeDir;
    std::string expected;
  };
  const Case cases[] = {
      {"/run/user/1000", "/run/user/1000/kwelvox.lock"},
      {std::nullopt, "/fallback" + perUser},
      {"", "/fallback" + perUser},
      {"relative/dir", "/fallback" + perUser},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runtimeDir.value_or("(unset)"));
    RuntimeDirVariable variable(c.runtimeDir);
    EXPECT_EQ(SingleInstanceLockPath("/fallback"), c.expected);
  }
  RuntimeDirVariable unset(std::nullopt);
  EXPECT_EQ(SingleInstanceLockPath(), "/tmp" + perUser);
}

TEST_F(SingleInstanceLock, ASecondIsRefusedWhileTheFirstHoldsItWithOrWithoutARuntimeDirectory) {
  for (const bool withRuntimeDir : {true, false}) {
    SCOPED_TRACE(withRuntimeDir ? "XDG_RUNTIME_DIR set" : "XDG_RUNTIME_DIR unset");
    RuntimeDirVariable variable(withRuntimeDir ? std::optional(Dir()) : std::nullopt);
    const std::string path = SingleInstanceLockPath(Dir());
    std::optional<SingleInstance> first(std::in_place, path);
    EXPECT_EQ(first->Result(), Outcome::First);
    EXPECT_EQ(SingleInstance(path).Result(), Outcome::AlreadyRunning);
    EXPECT_EQ(SingleInstance(path).Result(), Outcome::AlreadyRunning);  // a refusal takes nothing
    first.reset();
    EXPECT_EQ(SingleInstance(path).Result(), Outcome::First);
  }
}

TEST_F(SingleInstanceLock, AHolderThatIsKilledLeavesItFree) {
  const std::string path = Dir() + "/kwelvox.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SingleInstance held(path);
    held.KeepUntilExit();
    const char taken = held.Result() == Outcome::First ? 'y' : 'n';
    if (::write(ready[1], &taken, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  // Killed and reaped on every way out of the test, a failed assertion's early return included.
  struct Reaper {
    pid_t pid;
    ~Reaper() { Kill(); }
    bool Kill() {
      if (pid <= 0) return false;
      ::kill(pid, SIGKILL);
      const bool reaped = ::waitpid(pid, nullptr, 0) == pid;
      pid = -1;
      return reaped;
    }
  } reaper{child};
  ::close(ready[1]);
  char taken = 0;
  ASSERT_EQ(::read(ready[0], &taken, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(taken, 'y');
  EXPECT_EQ(SingleInstance(path).Result(), Outcome::AlreadyRunning);
  ASSERT_TRUE(reaper.Kill());
  EXPECT_EQ(SingleInstance(path).Result(), Outcome::First);
}

// A name of the test's own, so a Kwelvox running on this machine is not in the way.
std::string TestSocketName() { return "kwelvox-test-" + std::to_string(::getpid()); }

// What another user may plant at the path in a shared /tmp: never followed or changed, and the
// lock is then the socket name, which still keeps a second router out.
TEST_F(SingleInstanceLock, WhatOthersPlantAtThePathNeitherStopsNorDoublesIt) {
  const std::string path = Dir() + "/kwelvox.lock", target = Dir() + "/elsewhere";
  for (const char* planted : {"link", "directory"}) {
    SCOPED_TRACE(planted);
    std::filesystem::remove_all(path);
    if (std::string(planted) == "link")
      std::filesystem::create_symlink(target, path);
    else
      std::filesystem::create_directory(path);
    SingleInstance first(path, TestSocketName());
    EXPECT_EQ(first.Result(), Outcome::First);
    EXPECT_NE(first.FileProblem(), "");
    EXPECT_EQ(SingleInstance(path, TestSocketName()).Result(), Outcome::AlreadyRunning);
    EXPECT_FALSE(std::filesystem::exists(target));
  }
}

// Another user holding the socket name too: nothing can tell whether a router runs.
TEST_F(SingleInstanceLock, AnotherUsersSocketNameIsNotTakenForOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string path = Dir() + "/kwelvox.lock";
  std::filesystem::create_directory(path);
  const std::string name = TestSocketName();  // the parent's: the child has a pid of its own
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::close(ready[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    SingleInstance theirs("/nonexistent-kwelvox/theirs.lock", name);  // the name, not a file
    const char taken = theirs.Result() == Outcome::First ? 'y' : 'n';
    if (::write(ready[1], &taken, 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char taken = 0;
  ASSERT_EQ(::read(ready[0], &taken, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(SingleInstance(path, name).Result(), Outcome::NoLock);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  EXPECT_EQ(taken, 'y');
}

}  // namespace
}  // namespace kwelvox
