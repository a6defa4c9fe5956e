#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace kwelvox::test {

// Runs each test in a fresh empty directory, since cfg.ini is looked up in the current one.
class TempWorkDir : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    // A death test's child runs the test again and ends without TearDown: it works inside the
    // parent's directory, which the parent removes.
    const char* parent = std::getenv(kParentDirVariable);
    if (parent && !GTEST_FLAG_GET(internal_run_death_test).empty()) {
      dir_ = std::filesystem::path(parent) / "death-test";
      std::filesystem::create_directories(dir_);
    } else {
      std::string pattern = (std::filesystem::temp_directory_path() / "kwelvox-test-XXXXXX").string();
      ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
      dir_ = pattern;
      ::setenv(kParentDirVariable, dir_.c_str(), 1);
    }
    std::filesystem::current_path(dir_);
  }

  void TearDown() override {
    ::unsetenv(kParentDirVariable);
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  static void WriteFile(const std::string& name, std::string_view bytes) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << name;
  }

  const std::filesystem::path& dir() const { return dir_; }

 private:
  static constexpr const char* kParentDirVariable = "KWELVOX_TEST_PARENT_DIR";
  std::filesystem::path previous_;
  std::filesystem::path dir_;
};

}  // namespace kwelvox::test
