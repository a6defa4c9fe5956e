#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "config/ConfigError.h"
#include "config/StrToInt.h"

namespace kwelvox {
namespace {

using namespace std::string_literals;

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

struct ValidCase {
  std::string text;
  int32_t expected;
};

const ValidCase kValidCases[] = {
    // signs and leading zeros
    {"0", 0},
    {"5", 5},
    {"-5", -5},
    {"+200", 200},
    {"-0", 0},
    {"050", 50},
    {"010", 10},
    {"0000000000000000000000000000000000012", 12},
    // base prefixes, digits of either case
    {"$1F4", 500},
    {"0x1F4", 500},
    {"0X1f4", 500},
    {"x1f4", 500},
    {"X1F4", 500},
    {"%101", 5},
    {"&17", 15},
    {"-$10", -16},
    {"+%1", 1},
    {"$0", 0},
    {"0x00ff", 255},
    // leading spaces and tabs are skipped
    {" \t 42", 42},
    {"  -7", -7},
    // the low 32 bits of a 64-bit magnitude
    {"2147483647", kMax},
    {"2147483648", kMin},
    {"-2147483648", kMin},
    {"-2147483649", kMax},
    {"4294967296", 0},
    {"4294967297", 1},
    {"$FFFFFFFF", -1},
    {"$80000000", kMin},
    {"9223372036854775807", -1},
    {"-9223372036854775808", 0},
    {"-9223372036854775807", 1},
    // non-decimal bases may use all 64 bits
    {"$FFFFFFFFFFFFFFFF", -1},
    {"0xFFFFFFFFFFFFFFFF", -1},
    {"-$FFFFFFFFFFFFFFFF", 1},
    {"%" + std::string(64, '1'), -1},
    {"&1777777777777777777777", -1},
    // 255 characters is still allowed
    {std::string(254, '0') + "7", 7},
};

const std::string kInvalidCases[] = {
    // no digit at all
    "",
    " ",
    "\t",
    "-",
    "+",
    "$",
    "x",
    "X",
    "0x",
    "0X",
    "%",
    "&",
    "-$",
    "+0x",
    " -",
    // anything after the digits
    "5 ",
    "5\t",
    "5;",
    "5 ; main",
    "5.0",
    "50ms",
    "1e3",
    "12a",
    "5\0"s,
    // signs, prefixes and blanks in the wrong place
    "--5",
    "+-5",
    "- 5",
    "0x-5",
    "$ 5",
    "0b101",
    "0o17",
    "\n5",
    "\"5\"",
    // digits the base does not have
    "$G",
    "%2",
    "&8",
    "0x1G",
    // words
    "five",
    "CHANGE_ME",
    "change_me",
    // beyond 64 bits
    "9223372036854775808",
    "-9223372036854775809",
    "18446744073709551616",
    "$10000000000000000",
    "&2000000000000000000000",
    "%1" + std::string(64, '0'),
    // 256 characters or more, whatever they hold
    std::string(255, '0') + "7",
    std::string(300, ' ') + "1",
};

TEST(StrToInt, ConvertsValidTexts) {
  for (const ValidCase& c : kValidCases) {
    SCOPED_TRACE("text: \"" + c.text + "\"");
    EXPECT_EQ(StrToInt(c.text), c.expected);
    EXPECT_EQ(TryStrToInt(c.text), c.expected);
  }
}

TEST(StrToInt, RejectsInvalidTexts) {
  for (const std::string& text : kInvalidCases) {
    SCOPED_TRACE("text: \"" + text + "\"");
    EXPECT_THROW(StrToInt(text), InvalidIntegerError);
    EXPECT_EQ(TryStrToInt(text), std::nullopt);
  }
}

TEST(StrToInt, ErrorQuotesTheTextUnchanged) {
  for (const std::string text : {" 5x", "", "change_me", "5 ; main"}) {
    try {
      StrToInt(text);
      ADD_FAILURE() << "no error for \"" << text << '"';
    } catch (const InvalidIntegerError& e) {
      EXPECT_EQ(e.what(), '"' + text + "\" is an invalid integer");
      EXPECT_EQ(e.text(), text);
    }
  }
}

// The message stays a line a dialog can show, however long the value; text() keeps it whole.
// Characters count as UTF-8 sequences, and a cut never splits one.
TEST(StrToInt, ErrorQuotesALongTextByItsFirst200Characters) {
  const std::string e = "\xC3\xA9";  // é
  std::string e200, e300;
  for (int i = 0; i < 200; ++i) e200 += e;
  for (int i = 0; i < 300; ++i) e300 += e;
  struct Case {
    std::string text, quoted;
  };
  for (const Case& c : {
           Case{std::string(200, '1'), std::string(200, '1')},
           Case{std::string(201, '1'), std::string(200, '1') + "\u2026"},
           Case{std::string(10000000, '1'), std::string(200, '1') + "\u2026"},
           Case{e200, e200},
           Case{e300, e200 + "\u2026"},
           Case{std::string(199, 'x') + "\xE2\x82\xAC\xE2\x82\xAC", std::string(199, 'x') + "\xE2\x82\xAC\u2026"},
           // not UTF-8: no more than four bytes count as one character
           Case{"1" + std::string(1000, '\x80'), "1" + std::string(799, '\x80') + "\u2026"},
       }) {
    SCOPED_TRACE(c.text.size());
    EXPECT_EQ(ShortenedForMessage(c.text), c.quoted);
    try {
      StrToInt(c.text);
      ADD_FAILURE() << "no error";
    } catch (const InvalidIntegerError& error) {
      EXPECT_EQ(error.what(), '"' + c.quoted + "\" is an invalid integer");
      EXPECT_EQ(error.text(), c.text);
    }
  }
}

}  // namespace
}  // namespace kwelvox
