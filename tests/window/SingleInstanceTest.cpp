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

TEST_F(SingleInstanceLock, ALinkAtThePathIsNotFollowedAndStopsNobody) {
  const std::string path = Dir() + "/kwelvox.lock", target = Dir() + "/elsewhere";
  std::filesystem::create_symlink(target, path);
  EXPECT_EQ(SingleInstance(path).Result(), Outcome::NoLock);
  EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
}  // namespace kwelvox
