#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace kwelvox {

// Errors that leave ReadConfig. what() is the exact text the start-up error dialog shows.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value that does not convert to a number. text() is the text as the lookup returned it.
class InvalidIntegerError : public ConfigError {
 public:
  explicit InvalidIntegerError(std::string_view text);
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

// The settings file exists but cannot be opened for reading.
class FileOpenError : public ConfigError {
 public:
  explicit FileOpenError(std::string_view fileName);
};

}  // namespace kwelvox
