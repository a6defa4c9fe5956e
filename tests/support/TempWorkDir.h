#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace kwelvox::test {

// Sets (or, with nullopt, removes) one environment variable until it goes out of scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(saved_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Set(const std::optional<std::string>& value) {
#ifdef _WIN32
    ::_putenv_s(name_.c_str(), value ? value->c_str() : "");  // "" removes it there
#else
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
#endif
  }
  std::string name_;
  std::optional<std::string> saved_;
};

// Runs each test in a fresh empty directory, since cfg.ini is looked up in the current one.
// The user's own configuration folder is the test's too (an empty one inside it), so a
// cfg.ini that the person running the tests keeps there is never read.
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
      dir_ = NewTempDir();
      ASSERT_FALSE(dir_.empty());
      parentDir_.emplace(kParentDirVariable, dir_.string());
    }
    std::filesystem::current_path(dir_);
    userConfig_.emplace("XDG_CONFIG_HOME", (dir_ / "user-config").string());
  }

  void TearDown() override {
    userConfig_.reset();
    parentDir_.reset();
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
  // A new directory of our own under the system's temporary folder; empty if none could be made.
  static std::filesystem::path NewTempDir() {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      const auto dir = std::filesystem::temp_directory_path() / ("kwelvox-test-" + std::to_string(random()));
      std::error_code error;
      if (std::filesystem::create_directory(dir, error)) return dir;
    }
    return {};
  }

  static constexpr const char* kParentDirVariable = "KWELVOX_TEST_PARENT_DIR";
  std::filesystem::path previous_;
  std::filesystem::path dir_;
  std::optional<ScopedEnv> userConfig_;
  std::optional<ScopedEnv> parentDir_;
};

}  // namespace kwelvox::test
