#include "config/IniFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "config/ConfigError.h"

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

// Closes the descriptor and drops whatever locks it took, on every path out of Load.
class ReadHandle {
 public:
  explicit ReadHandle(int fd) noexcept : fd_(fd) {}
  ReadHandle(const ReadHandle&) = delete;
  ReadHandle& operator=(const ReadHandle&) = delete;
  ~ReadHandle() {
    if (fd_ < 0) return;
    if (flockHeld) ::flock(fd_, LOCK_UN);
    if (ofdHeld) {
      struct flock unlock {};
      unlock.l_type = F_UNLCK;
      unlock.l_whence = SEEK_SET;
      ::fcntl(fd_, F_OFD_SETLK, &unlock);
    }
    ::close(fd_);
  }
  int fd() const noexcept { return fd_; }

  bool flockHeld = false;
  bool ofdHeld = false;

 private:
  int fd_;
};

// Linux has no share modes, so "open for reading, refuse while someone writes" becomes:
// open read-only, then take shared locks without waiting. Writers that announce themselves
// with an exclusive flock() or a POSIX/OFD write lock make this fail; writers that take no
// lock at all cannot be detected. Both lock families are tried because Linux keeps them
// apart and programs use either.
bool TakeReadLocks(ReadHandle& handle) noexcept {
  if (::flock(handle.fd(), LOCK_SH | LOCK_NB) != 0) {
    // Filesystems without flock support do not count as a conflict.
    if (errno != ENOLCK && errno != EINVAL && errno != EOPNOTSUPP) return false;
  } else {
    handle.flockHeld = true;
  }

  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file, however long it grows
  if (::fcntl(handle.fd(), F_OFD_SETLK, &lock) != 0) {
    if (errno == EAGAIN || errno == EACCES) return false;
  } else {
    handle.ofdHeld = true;
  }
  return true;
}

// Why an entry cannot be read as the settings file; nullptr for a regular file.
const char* NotARegularFile(mode_t mode) noexcept {
  if (S_ISREG(mode)) return nullptr;
  if (S_ISDIR(mode)) return "a directory, not a regular file";
  if (S_ISFIFO(mode)) return "a named pipe (FIFO), not a regular file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device, not a regular file";
  if (S_ISSOCK(mode)) return "a socket, not a regular file";
  return "not a regular file";
}

std::string TooLarge() {
  return "larger than " + std::to_string(IniFile::kMaxFileBytes >> 20) + " MiB, too large for a settings file";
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

IniFile IniFile::Load(const std::string& fileName) {
  // Looked at before opening: opening a device can do something of its own (a tape rewinds,
  // a serial line hangs up), and a named pipe would wait for a writer.
  struct stat st {};
  if (::stat(fileName.c_str(), &st) == 0) {
    if (const char* why = NotARegularFile(st.st_mode)) throw FileOpenError(fileName, why);
  }

  int fd;
  do {
    // O_NONBLOCK: should a named pipe take the file's place after the look above, the open
    // still returns at once. Reads from a regular file are not affected by it.
    fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw FileOpenError(fileName, std::strerror(errno));

  ReadHandle handle(fd);
  // What was opened is what counts, whatever the name pointed to a moment before.
  if (::fstat(handle.fd(), &st) != 0) throw FileOpenError(fileName, std::strerror(errno));
  if (const char* why = NotARegularFile(st.st_mode)) throw FileOpenError(fileName, why);
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxFileBytes) throw FileOpenError(fileName, TooLarge());
  if (!TakeReadLocks(handle)) throw FileOpenError(fileName, "another program holds it open for writing");

  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(handle.fd(), buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
      // A file that grows while it is read gets no further than one that was large already.
      if (bytes.size() > kMaxFileBytes) throw FileOpenError(fileName, TooLarge());
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      throw FileOpenError(fileName, std::strerror(errno));  // an I/O error
    }
  }
  return Parse(bytes);
}

IniFile IniFile::Parse(std::string_view bytes) {
  IniFile ini;
  ini.utf16_ = IsUtf16Text(bytes);
  if (bytes.starts_with(kUtf8Bom)) bytes.remove_prefix(kUtf8Bom.size());

  Section* current = nullptr;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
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
    current->entries.push_back(Entry{std::string(Trim(line.substr(0, eq))), std::string(Trim(line.substr(eq + 1)))});
  }
  return ini;
}

std::string IniFile::ReadString(std::string_view section, std::string_view key, std::string_view defaultText) const {
  for (const Section& s : sections_) {
    if (!NamesEqual(s.name, section)) continue;
    // Only the first section of that name counts, even if a later one has the key.
    for (const Entry& e : s.entries) {
      if (!NamesEqual(e.key, key)) continue;
      std::string_view value = e.value;
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
    break;
  }
  return std::string(defaultText);
}

}  // namespace kwelvox
