/*
 * Detects a settled change by comparing file stamps from successive polls. taken_ is the state
 * last reported and seen_ the state at the previous poll; look() yields a default Stamp when the
 * file cannot be examined. A disappearance is thus a change like any other.
 */
#include "config/SettingsWatch.h"

#include <sys/stat.h>

#include <utility>

#ifdef _WIN32
#include <windows.h>

#include "base/Utf16.h"
#endif

namespace kwelvox {

// look() reads path_, so path_ must stay declared before the stamps.
SettingsWatch::SettingsWatch(std::string path) : path_(std::move(path)), taken_(look()), seen_(taken_) {}

bool SettingsWatch::changed() {
  const Stamp now = look();
  // With A taken, polls finding B, B, B return false, true, false. B, C, C reports only at the
  // second C, and a return to A before settling reports nothing.
  if (now == taken_ || now != seen_) {
    seen_ = now;
    return false;
  }
  taken_ = now;
  return true;
}

#ifdef _WIN32
SettingsWatch::Stamp SettingsWatch::look() const {
  Stamp stamp;
  // Access 0 asks for metadata only, and full sharing keeps this handle from blocking another
  // program's save or rename.
  const HANDLE file = CreateFileW(Widen(path_).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return stamp;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(file, &info)) {
    stamp.exists = true;
    stamp.modified = static_cast<std::int64_t>((std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                               info.ftLastWriteTime.dwLowDateTime);
    stamp.size = (std::uintmax_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    stamp.identity = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  }
  CloseHandle(file);
  return stamp;
}
#else
SettingsWatch::Stamp SettingsWatch::look() const {
  Stamp stamp;
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return stamp;
  stamp.exists = true;
  stamp.modified = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  stamp.size = static_cast<std::uintmax_t>(st.st_size);
  // The device number is mixed in because inode numbers are unique only within one file system.
  stamp.identity = static_cast<std::uint64_t>(st.st_ino) ^ (static_cast<std::uint64_t>(st.st_dev) << 40);
  return stamp;
}
#endif

}  // namespace kwelvox
