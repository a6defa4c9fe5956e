#pragma once
// One router per user on Windows: two would capture the same sound and play it twice. The first
// kwelvox creates a named mutex in the session's namespace and holds its handle for as long as
// its process exists; the system closes it when the process ends, however it ends, so a crash
// never leaves a stale claim behind. Window's thread, at start-up. (window/SingleInstance.h is
// the Linux side, with a lock file.)

#include <string>

namespace kwelvox {

// "Local\" + the application id: one name per session, the user's own.
std::string SingleInstanceMutexName();

class SingleInstance {
 public:
  enum class Outcome {
    First,           // the name is ours
    AlreadyRunning,  // another holder has it
    NoLock,          // the mutex could not be made (a different object of that name): run anyway, unguarded
  };

  // Tries once, without waiting.
  explicit SingleInstance(const std::string& name = SingleInstanceMutexName());
  // Lets the name go, unless it is kept for the process's lifetime.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Outcome Result() const noexcept { return outcome_; }
  // The name then stays taken until the process ends, whatever path it takes out
  // (EndProcessNow included): nothing closes the handle before.
  void KeepUntilExit() noexcept { handle_ = nullptr; }

 private:
  void* handle_ = nullptr;
  Outcome outcome_ = Outcome::NoLock;
};

}  // namespace kwelvox
