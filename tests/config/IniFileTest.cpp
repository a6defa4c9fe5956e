/*
 * Checks the settings-file parser on text held in memory, so no test here touches the disk. One
 * table drives the lookup rules: each row is parsed afresh, one key is read from it, and the
 * result is compared with the row's text. The other tests look at the parsed section list, at the
 * detection of UTF-16 bytes, and at the time that parsing and lookups take on very large input.
 * The tests share only constant data, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "config/IniFile.h"

namespace kwelvox {
namespace {

using namespace std::string_literals;

// A new format rule needs only a new row; the label names the row in a failure message.
struct LookupCase {
  const char* label;
  // A std::string because some rows hold NUL bytes: with the s suffix the literal keeps its full
  // length instead of ending at the first NUL.
  std::string file;
  std::string_view key;
  std::string expected;  // "<default>" when the lookup must fall back
};

// No row has this text as a value, so a lookup that fell back can be told from one that found an
// empty value, as with "device=".
constexpr std::string_view kDefault = "<default>";

// Every case looks up `key` in section "config" with kDefault as the default text.
const LookupCase kLookupCases[] = {
    {"plain", "[config]\ndevice=5\n", "device", "5"},
    {"empty file", "", "device", "<default>"},
    {"no such key", "[config]\nbuffer=5\n", "device", "<default>"},
    {"no such section", "[other]\ndevice=5\n", "device", "<default>"},

    // line ends
    {"CR LF", "[config]\r\ndevice=5\r\nbuffer=7\r\n", "buffer", "7"},
    {"CR only", "[config]\rdevice=5\rbuffer=7", "buffer", "7"},
    {"LF only", "[config]\ndevice=5\nbuffer=7", "buffer", "7"},
    {"mixed, blank lines", "\r\n\n\r[config]\r\r\n\ndevice=5\n\r", "device", "5"},

    // encoding
    {"UTF-8 BOM dropped", "\xEF\xBB\xBF[config]\ndevice=5\n", "device", "5"},
    {"BOM only at start",
     "[config]\n\xEF\xBB\xBF"
     "device=5\n",
     "device", "<default>"},
    {"UTF-16LE holds no section",
     "\xFF\xFE[\0c\0o\0n\0f\0i\0g\0]\0\r\0\n\0d\0e\0v\0i\0c\0e\0=\0"
     "5\0"s,
     "device", "<default>"},
    {"non-ASCII names match exactly", "[config]\nd\xC3\xA9vice=1\n", "d\xC3\x89vice", "<default>"},

    // trimming: bytes 0x00-0x20 at both ends of lines, keys and values
    {"blanks and controls trimmed", " \t[config]\x01 \n \t device \t=\t 5 \x1F\n", "device", "5"},
    {"NUL trimmed", "[config]\0\n\0device=5\0\n"s, "device", "5"},
    {"inner blanks kept", "[config]\ndevice= 5 6 \n", "device", "5 6"},

    // comments
    {"comment line", "[config]\n;device=1\ndevice=2\n", "device", "2"},
    {"indented comment", "[config]\n  \t; device=1\ndevice=2\n", "device", "2"},
    {"no comment after a value", "[config]\ndevice=5 ; main\n", "device", "5 ; main"},
    {"semicolon inside a key", "[config]\nde;vice=5\n", "de;vice", "5"},

    // sections
    {"section name case-insensitive", "[Config]\nDEVICE=5\n", "device", "5"},
    {"section name untrimmed", "[ config ]\ndevice=5\n", "device", "<default>"},
    {"unclosed bracket is no section", "[config]\ndevice=1\n[other\ndevice=2\n", "device", "1"},
    {"keys above the first section ignored", "device=5\n[config]\n", "device", "<default>"},
    {"no section at all", "device=5\nbuffer=6\n", "device", "<default>"},
    {"first section of a name wins", "[config]\ndevice=1\n[config]\ndevice=2\nbuffer=9\n", "buffer", "<default>"},
    {"other sections skipped", "[a]\ndevice=1\n[config]\ndevice=2\n[b]\ndevice=3\n", "device", "2"},

    // key lines
    {"first key wins", "[config]\ndevice=1\ndevice=2\n", "device", "1"},
    {"key case-insensitive", "[config]\nDeViCe=1\n", "device", "1"},
    {"blanks around '='", "[config]\ndevice \t = \t 3\n", "device", "3"},
    {"value keeps later '='", "[config]\ndevice=a=b\n", "device", "a=b"},
    {"line without '=' ignored", "[config]\ndevice\ndevice=3\n", "device", "3"},
    {"empty value is not the default", "[config]\ndevice=\n", "device", ""},
    {"blank value is empty", "[config]\ndevice=  \t\n", "device", ""},

    // quotes
    {"double quotes", "[config]\ndevice=\"5\"\n", "device", "5"},
    {"single quotes", "[config]\ndevice='5'\n", "device", "5"},
    {"blanks inside quotes kept", "[config]\ndevice=\" CHANGE_ME \"\n", "device", " CHANGE_ME "},
    {"empty quotes", "[config]\ndevice=\"\"\n", "device", ""},
    {"lone quote kept", "[config]\ndevice=\"\n", "device", "\""},
    {"mismatched quotes kept", "[config]\ndevice=\"5'\n", "device", "\"5'"},
    {"one pair only", "[config]\ndevice=\"\"5\"\"\n", "device", "\"5\""},
    {"quote at one end kept", "[config]\ndevice=5\"\n", "device", "5\""},
};

TEST(IniFile, LookupFollowsTheFormatRules) {
  for (const LookupCase& c : kLookupCases) {
    SCOPED_TRACE(c.label);
    // The section is asked for in lower case, so the "[Config]" row passes only if names match
    // without regard to case.
    EXPECT_EQ(IniFile::Parse(c.file).ReadString("config", c.key, kDefault), c.expected);
  }
}

TEST(IniFile, KeepsEverySectionAndKeyInFileOrder) {
  // x=0 stands above the first section and must appear in none. The second k and the second [a]
  // must stay in the list, although a lookup stops at the first of each.
  const IniFile ini = IniFile::Parse("x=0\n[a]\nk=1\nk=2\n[b]\n[a]\nk=3\n");
  const auto& s = ini.Sections();
  // Asserted, not just expected, because the indexing below would run past the end of a shorter
  // list.
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].name, "a");
  ASSERT_EQ(s[0].entries.size(), 2u);
  EXPECT_EQ(s[0].entries[1].value, "2");
  EXPECT_EQ(s[1].name, "b");
  EXPECT_TRUE(s[1].entries.empty());
  EXPECT_EQ(s[2].entries.at(0).value, "3");
}

// UTF-16, as Windows editors save it, with or without its byte-order mark; nothing else.
TEST(IniFile, TellsUtf16TextApart) {
  // Both byte orders are covered with and without a mark. The last two rows are single bytes, too
  // short for a UTF-16 unit or a whole mark.
  const std::pair<std::string, bool> cases[] = {
      {"\xFF\xFE[\0c\0"s, true},
      {"\xFE\xFF\0[\0c"s, true},
      {"[\0c\0o\0"s, true},
      {"\0[\0c\0o"s, true},
      {"\xEF\xBB\xBF[config]\n"s, false},
      {"[config]\ndevice=1\n"s, false},
      {""s, false},
      {"["s, false},
      {"\xFF"s, false},
  };
  for (const auto& [bytes, utf16] : cases) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    EXPECT_EQ(IniFile::Parse(bytes).LooksLikeUtf16(), utf16);
  }
}

// Reading stays linear in the file's size whatever its shape: a file of the largest size the
// reader accepts, of each shape, takes well under a second (seconds are allowed for slow,
// sanitized builds; quadratic work would take minutes).
TEST(IniFile, ReadingTheLargestFileOfAnyShapeIsQuick) {
  // The 64 spare bytes leave room for the text around the filler: the longest shape adds 17 bytes,
  // "[config]", a line end, "xover=1" and the final "2".
  constexpr std::size_t kSize = IniFile::kMaxFileBytes - 64;
  // Adds whole units only, so no line is cut short at the end. The unit must not be empty, or the
  // loop would never finish.
  const auto repeat = [&](std::string_view unit) {
    std::string out = "[config]\n";
    while (out.size() + unit.size() <= kSize) out += unit;
    return out;
  };
  // In the blank shape the blanks lie between 1 and 2, so trimming the ends of the value cannot
  // remove them.
  const std::pair<const char*, std::string> shapes[] = {
      {"one long value", "[config]\nxover=" + std::string(kSize, '9')},
      {"one long blank line", "[config]\nxover=1" + std::string(kSize, ' ') + "2"},
      {"many keys", repeat("k=1\n")},
      {"many sections", repeat("[c]\n")},
      {"many equals signs", "[config]\nxover" + std::string(kSize, '=')},
      {"many line ends", repeat("\r")},
  };
  for (const auto& [shape, bytes] : shapes) {
    SCOPED_TRACE(shape);
    // The shapes are built before the loop, so only parsing and the four lookups are timed.
    const auto start = std::chrono::steady_clock::now();
    const IniFile ini = IniFile::Parse(bytes);
    // The results are dropped, as only the time counts. No shape holds device or buffer, so those
    // lookups cannot stop early at a match.
    for (const char* key : {"device", "xover", "k", "buffer"}) ini.ReadString("config", key, "0");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
}

}  // namespace
}  // namespace kwelvox
