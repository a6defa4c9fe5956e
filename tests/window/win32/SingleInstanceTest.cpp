// One router per session on Windows: the named mutex is taken by the first, refused to a second
// while the first holds it, free again once the holder lets go, and kept when it is told to.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "window/win32/SingleInstance.h"

namespace kwelvox {
namespace {

using Outcome = SingleInstance::Outcome;

// A name of each test's own, so a kwelvox running beside the tests is no matter.
std::string TestName(const char* what) { return "Local\\kwelvox-test-" + std::string(what); }

TEST(SingleInstanceMutex, IsTheApplicationIdInTheSessionNamespace) {
  EXPECT_EQ(SingleInstanceMutexName(), "Local\\io.github.kwelvox.Kwelvox");
}

TEST(SingleInstanceMutex, ASecondIsRefusedWhileTheFirstHoldsIt) {
  const std::string name = TestName("second");
  std::optional<SingleInstance> first(std::in_place, name);
  EXPECT_EQ(first->Result(), Outcome::First);
  EXPECT_EQ(SingleInstance(name).Result(), Outcome::AlreadyRunning);
  EXPECT_EQ(SingleInstance(name).Result(), Outcome::AlreadyRunning);  // a refusal takes nothing
  first.reset();
  EXPECT_EQ(SingleInstance(name).Result(), Outcome::First);
}

TEST(SingleInstanceMutex, KeptUntilExitOutlivesItsObject) {
  const std::string name = TestName("kept");
  {
    SingleInstance held(name);
    ASSERT_EQ(held.Result(), Outcome::First);
    held.KeepUntilExit();
  }
  EXPECT_EQ(SingleInstance(name).Result(), Outcome::AlreadyRunning);
}

}  // namespace
}  // namespace kwelvox
