// Feeds arbitrary bytes to the INI parser, then every value it can return through the
// number conversion, checking the properties ReadConfig depends on.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/Config.h"
#include "config/IniFile.h"
#include "config/StrToInt.h"

namespace {

using namespace kwelvox;

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

const IniFile::Section& FirstNamed(const std::vector<IniFile::Section>& sections, std::string_view name) {
  const std::string upper = Upper(name);
  for (const IniFile::Section& s : sections) {
    if (Upper(s.name) == upper) return s;
  }
  std::abort();
}

// The conversion's two forms must agree; the error keeps the text unchanged and quotes it,
// cut to a bounded length when long.
void Convert(std::string_view text) {
  const auto value = TryStrToInt(text);
  try {
    const int32_t converted = StrToInt(text);
    Check(value.has_value() && *value == converted);
  } catch (const InvalidIntegerError& e) {
    Check(!value.has_value());
    Check(e.text() == text);
    // what() is a C string, so a NUL inside the text cuts the message short there.
    const std::string quoted = ShortenedForMessage(text);
    const std::string message = "\"" + quoted + "\" is an invalid integer";
    Check(std::string_view(e.what()) == std::string_view(message.c_str()));
    // At most kMaxQuotedChars characters of up to 4 bytes each, and the ellipsis.
    Check(quoted.size() <= 4 * kMaxQuotedChars + 3);
    Check(quoted == text || text.starts_with(std::string_view(quoted).substr(0, quoted.size() - 3)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Convert(bytes);

  const IniFile ini = IniFile::Parse(bytes);

  // What ReadConfig asks for.
  for (const ConfigKey& key : ConfigKeys()) Convert(ini.ReadString(kConfigSection, key.name, key.defaultText));

  // Everything the file holds, looked up by its own names and by their upper-case forms.
  // A value never holds a line break, so "\n" as the default shows a failed lookup.
  const auto& sections = ini.Sections();
  for (const IniFile::Section& section : sections) {
    Check(!HasLineBreak(section.name));
    const bool firstOfItsName = &FirstNamed(sections, section.name) == &section;
    for (const IniFile::Entry& entry : section.entries) {
      Check(!HasLineBreak(entry.key) && !HasLineBreak(entry.value));
      Check(entry.value.empty() || (!IsBlank(entry.value.front()) && !IsBlank(entry.value.back())));
      const std::string value = ini.ReadString(section.name, entry.key, "\n");
      Check(value == ini.ReadString(Upper(section.name), Upper(entry.key), "\n"));
      if (firstOfItsName) Check(value != "\n");
      Convert(value);
    }
  }
  return 0;
}
