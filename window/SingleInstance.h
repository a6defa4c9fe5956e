#pragma once
// One router per user: two would capture the same sound and play it twice. The first kwelvox
// holds an advisory lock (flock) on a file in the user's runtime directory for as long as its
// process exists; the kernel drops it when the process ends, however it ends, so a crash never
// leaves a stale lock behind. Window's thread, at start-up.

#include <string>

namespace kwelvox {

// $XDG_RUNTIME_DIR/kwelvox.lock; without a usable runtime directory (unset, empty or not an
// absolute path), <fallbackDir>/kwelvox-<uid>.lock.
std::string SingleInstanceLockPath(const std::string& fallbackDir = "/tmp");

class SingleInstance {
 public:
  enum class Outcome {
    First,           // the lock is ours
    AlreadyRunning,  // another process holds it
    NoLock,          // the file could not be opened or is not ours: run anyway, unguarded
  };

  // Tries the lock once, without waiting.
  explicit SingleInstance(const std::string& path = SingleInstanceLockPath());
  // Releases the lock, unless it is kept for the process's lifetime.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Outcome Result() const noexcept { return outcome_; }
  // The lock then stays until the process ends, audio threads and all, whatever path the
  // process takes out (EndProcessNow included): nothing closes its file before.
  void KeepUntilExit() noexcept { fd_ = -1; }

 private:
  int fd_ = -1;
  Outcome outcome_ = Outcome::NoLock;
};

}  // namespace kwelvox
