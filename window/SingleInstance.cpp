#include "window/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace kwelvox {

std::string SingleInstanceLockPath(const std::string& fallbackDir) {
  // The runtime directory is the user's own, private, and emptied at logout; relative values
  // are invalid there and ignored.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return std::string(runtime) + "/kwelvox.lock";
  return fallbackDir + "/kwelvox-" + std::to_string(::getuid()) + ".lock";
}

std::string SingleInstanceSocketName() { return "kwelvox-" + std::to_string(::getuid()); }

SingleInstance::SingleInstance(const std::string& path, const std::string& socketName) {
  if (!LockFile(path)) LockSocket(socketName);
}

bool SingleInstance::LockFile(const std::string& path) {
  // A link is not followed and a file that is not ours is not trusted.
  // Close-on-exec: a child must not inherit the lock and hold it after we are gone.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) {
    fileProblem_ = path + (errno == ELOOP ? " is a symbolic link" : ": " + std::string(std::strerror(errno)));
    return false;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    fileProblem_ = path + (S_ISREG(st.st_mode) ? " belongs to another user" : " is not a regular file");
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  int r;
  do {
    r = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r == 0 || errno == EWOULDBLOCK) {
    outcome_ = r == 0 ? Outcome::First : Outcome::AlreadyRunning;
    if (r != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    return true;
  }
  fileProblem_ = path + ": " + std::strerror(errno);
  ::close(fd_);
  fd_ = -1;
  return false;
}

void SingleInstance::LockSocket(const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Abstract: a leading zero byte, no file; the name is gone when its last socket is.
  const std::size_t length = std::min(name.size(), sizeof address.sun_path - 1);
  std::memcpy(address.sun_path + 1, name.data(), length);
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), size) == 0 && ::listen(fd_, 4) == 0) {
    outcome_ = Outcome::First;
    return;
  }
  // Taken: by another Kwelvox of ours, or planted by someone else, whose user the kernel says.
  ::close(fd_);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ucred peer{};
  socklen_t peerSize = sizeof peer;
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), size) == 0 &&
      ::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) == 0) {
    outcome_ = peer.uid == ::geteuid() ? Outcome::AlreadyRunning : Outcome::NoLock;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

SingleInstance::~SingleInstance() {
  if (fd_ >= 0) ::close(fd_);  // the lock goes with the file's last descriptor
}

}  // namespace kwelvox
