#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kwelvox {

// The settings file as the program understands it: bytes, no code-page conversion; an
// optional UTF-8 BOM; lines ending in CR LF, LF or CR; lines trimmed of bytes 0x00-0x20;
// ';' starts a comment line; "[name]" starts a section (name kept untrimmed); "key=value"
// lines inside a section; everything before the first section ignored. No inline comments,
// escapes or continuations. Sections and keys keep file order, duplicates included.
class IniFile {
 public:
  struct Entry {
    std::string key;
    std::string value;
  };
  struct Section {
    std::string name;
    std::vector<Entry> entries;
  };

  // Reads the whole file. Throws FileOpenError when it cannot be opened for reading,
  // including while another program holds a write lock on it.
  static IniFile Load(const std::string& fileName);

  // Parses bytes already in memory; never fails.
  static IniFile Parse(std::string_view bytes);

  // The value of `key` in the first section named `section`, taken from the first line
  // that names `key` there; `defaultText` when either is missing. Names match with ASCII
  // case folding. Matching surrounding quotes are dropped; an empty value stays empty.
  std::string ReadString(std::string_view section, std::string_view key, std::string_view defaultText) const;

  const std::vector<Section>& Sections() const noexcept { return sections_; }

 private:
  std::vector<Section> sections_;
};

}  // namespace kwelvox
