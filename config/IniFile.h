#pragma once

#include <cstddef>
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
    int line = 0;  // 1-based, in the file as read
  };
  struct Section {
    std::string name;
    std::vector<Entry> entries;
  };

  // A settings file is a few hundred bytes; anything past this is not one, and is refused
  // before it is read into memory.
  static constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;

  // Reads the whole file. Throws FileOpenError when it cannot be opened for reading: while
  // another program holds a write lock on it, when it is not a regular file (a named pipe, a
  // device: refused without blocking and without reading from it) or larger than
  // kMaxFileBytes. The error's reason() says which.
  static IniFile Load(const std::string& fileName);

  // Parses bytes already in memory; never fails.
  static IniFile Parse(std::string_view bytes);

  // The bytes looked like UTF-16 text (a UTF-16 byte-order mark, or an ASCII character and a
  // zero byte in the first two). Such a file is still read as bytes, so none of its lines
  // names a section or key anyone asks for.
  bool LooksLikeUtf16() const noexcept { return utf16_; }

  // The value of `key` in the first section named `section`, taken from the first line
  // that names `key` there; `defaultText` when either is missing. Names match with ASCII
  // case folding. Matching surrounding quotes are dropped; an empty value stays empty.
  std::string ReadString(std::string_view section, std::string_view key, std::string_view defaultText) const;
  // The line ReadString takes `key` from; null when it takes the default.
  const Entry* Find(std::string_view section, std::string_view key) const;
  // The first section named `section`; null when there is none.
  const Section* FindSection(std::string_view section) const;

  // Names compare as ReadString compares them: ASCII letters fold, every other byte must match.
  static bool SameName(std::string_view a, std::string_view b) noexcept;

  const std::vector<Section>& Sections() const noexcept { return sections_; }

 private:
  std::vector<Section> sections_;
  bool utf16_ = false;
};

}  // namespace kwelvox
