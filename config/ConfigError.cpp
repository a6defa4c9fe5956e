#include "config/ConfigError.h"

namespace kwelvox {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026 in UTF-8

std::string Quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  out += text;
  out += '"';
  return out;
}

bool IsContinuationByte(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string ShortenedForMessage(std::string_view text) {
  // A character is a lead byte and up to three continuation bytes; the cut falls before a
  // character, never inside one, so the dialog's UTF-8 decoding sees whole characters only.
  // Continuation bytes beyond three (not UTF-8 at all) count one each, which keeps the kept
  // part within 4 * kMaxQuotedChars bytes whatever the bytes are.
  std::size_t characters = 0, continuations = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (IsContinuationByte(text[i]) && characters > 0 && continuations < 3) {
      ++continuations;
      continue;
    }
    continuations = 0;
    if (++characters > kMaxQuotedChars) return std::string(text.substr(0, i)).append(kEllipsis);
  }
  return std::string(text);
}

InvalidIntegerError::InvalidIntegerError(std::string_view text)
    : ConfigError(Quoted(ShortenedForMessage(text)) + " is an invalid integer"), text_(text) {}

InvalidChoiceError::InvalidChoiceError(std::string_view key, std::string_view text, std::string_view choices)
    : ConfigError(Quoted(ShortenedForMessage(text)) + " is not a value " + std::string(key) + " takes (" +
                  std::string(choices) + ")") {}

FileOpenError::FileOpenError(std::string_view fileName, std::string reason)
    : ConfigError("Unable to open file " + Quoted(fileName)), reason_(std::move(reason)) {}

}  // namespace kwelvox
