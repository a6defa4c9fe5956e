#pragma once
// ReadConfig's tests run in a fresh working directory, with the start-up stop turned into an
// exception the test can catch.

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "config/Config.h"
#include "config/ConfigLocation.h"
#include "support/TempWorkDir.h"

namespace kwelvox {

inline void PrintTo(const TConfig& c, std::ostream* os) {
  for (const ConfigKey& key : ConfigKeys()) *os << key.name << '=' << c.*key.field << ' ';
}


// What the start-up stop handler saw; thrown so ReadConfig cannot go on.
struct StopCalled {
  std::string message;
};

inline constexpr TConfig kDefaults{0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 1, 48000, 50};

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

}  // namespace kwelvox
