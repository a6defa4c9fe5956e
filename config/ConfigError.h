#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace kwelvox {

// Errors that leave ReadConfig. what() is the exact text the start-up error dialog shows.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // What a message other than the dialog adds: where in the file the fault stands ("line 4,
  // xover"), or why the file cannot be read; empty when nothing is known.
  const std::string& detail() const noexcept { return detail_; }
  void setDetail(std::string detail) { detail_ = std::move(detail); }

 private:
  std::string detail_;
};

// A text setting holding none of the values it takes.
class InvalidChoiceError : public ConfigError {
 public:
  InvalidChoiceError(std::string_view key, std::string_view text, std::string_view choices);
};

// A value that does not convert to a number. text() is the text as the lookup returned it;
// the message quotes it through ShortenedForMessage, so a runaway value cannot fill the screen.
class InvalidIntegerError : public ConfigError {
 public:
  explicit InvalidIntegerError(std::string_view text);
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

// The settings file exists but cannot be opened for reading. The message names the file as
// given; reason() says why (for stderr), e.g. "a named pipe (FIFO), not a regular file".
class FileOpenError : public ConfigError {
 public:
  explicit FileOpenError(std::string_view fileName, std::string reason = {});
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string reason_;
};

// How much of a value a message quotes: a real value is a few characters, and a dialog or a
// terminal line should stay readable whatever the file holds.
inline constexpr std::size_t kMaxQuotedChars = 200;

// `text` unchanged when it has at most kMaxQuotedChars characters (a UTF-8 sequence counts as
// one); else its first kMaxQuotedChars characters followed by "…" (U+2026, in UTF-8).
// Whatever the bytes, the result is at most 4 * kMaxQuotedChars + 3 bytes long.
std::string ShortenedForMessage(std::string_view text);

}  // namespace kwelvox
