#pragma once
// Notices that the settings file was saved again: by an editor that writes it in place, or by
// one that writes a new file and renames it over the old. The file's time, size and identity
// are looked at on each poll (a stat, no read); a change counts once it has held still for one
// poll, so a file caught half written is not taken.

#include <cstdint>
#include <string>

namespace kwelvox {

class SettingsWatch {
 public:
  // `path` as it was read; the file as it is now is the one already taken.
  explicit SettingsWatch(std::string path);

  // True once per change, at the first poll that finds it the same as the poll before.
  bool changed();

 private:
  struct Stamp {
    bool exists = false;
    std::int64_t modified = 0;  // ns
    std::uintmax_t size = 0;
    std::uint64_t identity = 0;  // inode (or file index): a file renamed over the old is another
    bool operator==(const Stamp&) const = default;
  };
  Stamp look() const;

  std::string path_;
  Stamp taken_, seen_;
};

}  // namespace kwelvox
