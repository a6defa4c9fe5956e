#include "window/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kwelvox {

std::string SingleInstanceLockPath(const std::string& fallbackDir) {
  // The runtime directory is the user's own, private, and emptied at logout; relative values
  // are invalid there and ignored.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return std::string(runtime) + "/kwelvox.lock";
  return fallbackDir + "/kwelvox-" + std::to_string(::getuid()) + ".lock";
}

SingleInstance::SingleInstance(const std::string& path) {
  // In a shared /tmp another user may have put something at our path first: a link is not
  // followed and a file that is not ours is not trusted, so neither can keep us from starting.
  // Close-on-exec: a child must not inherit the lock and hold it after we are gone.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return;
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  int r;
  do {
    r = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r == 0) {
    outcome_ = Outcome::First;
    return;
  }
  outcome_ = errno == EWOULDBLOCK ? Outcome::AlreadyRunning : Outcome::NoLock;
  ::close(fd_);
  fd_ = -1;
}

SingleInstance::~SingleInstance() {
  if (fd_ >= 0) ::close(fd_);  // the lock goes with the file's last descriptor
}

}  // namespace kwelvox
