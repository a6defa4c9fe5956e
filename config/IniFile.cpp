#include "config/IniFile.h"

#include "config/SettingsBytes.h"

namespace kwelvox {

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

bool IsBlank(char c) noexcept { return static_cast<unsigned char>(c) <= 0x20; }

std::string_view Trim(std::string_view s) noexcept {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

char AsciiLower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only ASCII letters fold; every other byte must match exactly.
bool NamesEqual(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// UTF-16 as Windows editors write it: a byte-order mark, or, without one, ASCII text whose
// every other byte is zero. No settings file made of bytes holds a zero byte that early.
bool IsUtf16Text(std::string_view bytes) noexcept {
  if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) return true;
  if (bytes.size() < 2) return false;
  const auto ascii = [](char c) { return c != 0 && static_cast<unsigned char>(c) < 0x80; };
  return (ascii(bytes[0]) && bytes[1] == 0) || (bytes[0] == 0 && ascii(bytes[1]));
}

}  // namespace

IniFile IniFile::Load(const std::string& fileName) { return Parse(ReadSettingsBytes(fileName, kMaxFileBytes)); }

IniFile IniFile::Parse(std::string_view bytes) {
  IniFile ini;
  ini.utf16_ = IsUtf16Text(bytes);
  if (bytes.starts_with(kUtf8Bom)) bytes.remove_prefix(kUtf8Bom.size());

  Section* current = nullptr;
  std::size_t pos = 0;
  int number = 0;
  while (pos < bytes.size()) {
    ++number;
    std::size_t end = bytes.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = bytes.size();
    const std::string_view line = Trim(bytes.substr(pos, end - pos));
    pos = end;
    if (pos < bytes.size()) {
      // CR LF is one line end; a lone CR or LF is one too.
      pos += (bytes[pos] == '\r' && pos + 1 < bytes.size() && bytes[pos + 1] == '\n') ? 2 : 1;
    }

    if (line.empty() || line.front() == ';') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      ini.sections_.push_back(Section{std::string(line.substr(1, line.size() - 2)), {}});
      current = &ini.sections_.back();
      continue;
    }
    if (current == nullptr) continue;

    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    current->entries.push_back(
        Entry{std::string(Trim(line.substr(0, eq))), std::string(Trim(line.substr(eq + 1))), number});
  }
  return ini;
}

bool IniFile::SameName(std::string_view a, std::string_view b) noexcept { return NamesEqual(a, b); }

const IniFile::Section* IniFile::FindSection(std::string_view section) const {
  for (const Section& s : sections_)
    if (NamesEqual(s.name, section)) return &s;
  return nullptr;
}

// Only the first section of that name counts, even if a later one has the key.
const IniFile::Entry* IniFile::Find(std::string_view section, std::string_view key) const {
  const Section* s = FindSection(section);
  if (!s) return nullptr;
  for (const Entry& e : s->entries)
    if (NamesEqual(e.key, key)) return &e;
  return nullptr;
}

std::string IniFile::ReadString(std::string_view section, std::string_view key, std::string_view defaultText) const {
  const Entry* e = Find(section, key);
  if (!e) return std::string(defaultText);
  std::string_view value = e->value;
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

}  // namespace kwelvox
