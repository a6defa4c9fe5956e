// The settings file's bytes on Linux and other POSIX systems.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "config/ConfigError.h"
#include "config/SettingsBytes.h"

namespace kwelvox {

namespace {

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

}  // namespace

std::string ReadSettingsBytes(const std::string& fileName, std::size_t maxBytes) {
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
  if (static_cast<std::uintmax_t>(st.st_size) > maxBytes) throw FileOpenError(fileName, TooLargeReason(maxBytes));
  if (!TakeReadLocks(handle)) throw FileOpenError(fileName, "another program holds it open for writing");

  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(handle.fd(), buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
      // A file that grows while it is read gets no further than one that was large already.
      if (bytes.size() > maxBytes) throw FileOpenError(fileName, TooLargeReason(maxBytes));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      throw FileOpenError(fileName, std::strerror(errno));  // an I/O error
    }
  }
  return bytes;
}

}  // namespace kwelvox
