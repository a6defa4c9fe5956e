/*
 * Converts text to a 32-bit integer, accepting decimal, hexadecimal, binary and octal forms. Parse
 * does the checking and yields sign, magnitude and base, on which both TryStrToInt and
 * WrapsToInt32 build. Values beyond 32 bits are cut to their low bits rather than refused;
 * WrapsToInt32 lets a caller find out for decimal text.
 */
#include "config/StrToInt.h"

#include <limits>

#include "config/ConfigError.h"

namespace kwelvox {

namespace {

// Longer texts are rejected outright, whatever they hold.
constexpr std::size_t kMaxTextLength = 255;

// Knows hexadecimal digits whatever the base; Parse rejects those not below its base.
int DigitValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct Parsed {
  uint64_t magnitude;
  bool negative;
  unsigned base;
};

std::optional<Parsed> Parse(std::string_view text) noexcept {
  if (text.size() > kMaxTextLength) return std::nullopt;

  // Only leading blanks are skipped. A trailing one reaches the digit loop and makes the text
  // invalid.
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;

  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }

  unsigned base = 10;
  if (i < text.size()) {
    // The base prefix follows the sign, so "-$10" is -16. A lone "0" stays decimal, while "0x"
    // leaves no digit and fails.
    const char c = text[i];
    if (c == '$' || c == 'x' || c == 'X') {
      base = 16;
      ++i;
    } else if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
      base = 16;
      i += 2;
    } else if (c == '%') {
      base = 2;
      ++i;
    } else if (c == '&') {
      base = 8;
      ++i;
    }
  }

  if (i == text.size()) return std::nullopt;  // no digit at all

  // Decimal is bounded by the signed 64-bit range (one more for "-"); other bases may use
  // all 64 bits, since they are often written as bit patterns.
  constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
  constexpr uint64_t kI64Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const uint64_t limit = base != 10 ? kU64Max : (negative ? kI64Max + 1 : kI64Max);

  uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    const int digit = DigitValue(text[i]);
    if (digit < 0 || static_cast<unsigned>(digit) >= base) return std::nullopt;
    // Tests magnitude * base + digit <= limit without overflowing. For positive decimals,
    // 922337203685477580 may still take a 7 but not an 8.
    if (magnitude > (limit - static_cast<unsigned>(digit)) / base) return std::nullopt;
    magnitude = magnitude * base + static_cast<unsigned>(digit);
  }

  return Parsed{magnitude, negative, base};
}

}  // namespace

std::optional<int32_t> TryStrToInt(std::string_view text) noexcept {
  const std::optional<Parsed> p = Parse(text);
  if (!p) return std::nullopt;
  // Modular, like the 64-bit negate it stands for.
  const uint64_t value = p->negative ? 0 - p->magnitude : p->magnitude;
  // Keeps the low 32 bits: "4294967295" and "$FFFFFFFF" both give -1, and "2147483648" gives
  // -2147483648.
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

bool WrapsToInt32(std::string_view text) noexcept {
  const std::optional<Parsed> p = Parse(text);
  // Other bases never count as wrapping, since "$FFFFFFFF" is a normal way to write a bit pattern.
  if (!p || p->base != 10) return false;
  constexpr uint64_t kMaxPositive = std::numeric_limits<int32_t>::max();
  // The negative side reaches one further: "-2147483648" fits, "2147483648" wraps.
  return p->magnitude > (p->negative ? kMaxPositive + 1 : kMaxPositive);
}

int32_t StrToInt(std::string_view text) {
  if (const auto value = TryStrToInt(text)) return *value;
  throw InvalidIntegerError(text);
}

}  // namespace kwelvox
