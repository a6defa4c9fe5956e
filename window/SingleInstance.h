#pragma once
// One router per user: two would capture the same sound and play it twice. The first kwelvox
// holds an advisory lock (flock) on a file in the user's runtime directory for as long as its
// process exists; the kernel drops it when the process ends, however it ends, so a crash never
// leaves a stale lock behind. Where that file cannot be trusted (in a shared /tmp another user
// may have put a link, a directory or a file of their own at its path), the lock is a socket
// name in the abstract namespace instead, which also goes with the process, and whose holder's
// user the kernel vouches for. Window's thread, at start-up.

#include <string>

namespace kwelvox {

// $XDG_RUNTIME_DIR/kwelvox.lock; without a usable runtime directory (unset, empty or not an
// absolute path), <fallbackDir>/kwelvox-<uid>.lock.
std::string SingleInstanceLockPath(const std::string& fallbackDir = "/tmp");

// The abstract socket name that stands in for the file: kwelvox-<uid>.
std::string SingleInstanceSocketName();

class SingleInstance {
 public:
  enum class Outcome {
    First,           // the lock is ours
    AlreadyRunning,  // another process holds it
    NoLock,          // neither lock could be taken safely: another user holds the socket name
  };

  // Tries the lock once, without waiting.
  explicit SingleInstance(const std::string& path = SingleInstanceLockPath(),
                          const std::string& socketName = SingleInstanceSocketName());
  // Releases the lock, unless it is kept for the process's lifetime.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Outcome Result() const noexcept { return outcome_; }
  // Why the file was not used, when it was not ("... is a symbolic link"); empty otherwise.
  const std::string& FileProblem() const noexcept { return fileProblem_; }
  // The lock then stays until the process ends, audio threads and all, whatever path the
  // process takes out (EndProcessNow included): nothing closes its file before.
  void KeepUntilExit() noexcept { fd_ = -1; }

 private:
  // The lock file; false with fileProblem_ said when it cannot be trusted or locked.
  bool LockFile(const std::string& path);
  void LockSocket(const std::string& name);

  int fd_ = -1;
  Outcome outcome_ = Outcome::NoLock;
  std::string fileProblem_;
};

}  // namespace kwelvox
