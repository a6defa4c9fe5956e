#include "window/win32/SingleInstance.h"

#include <windows.h>

#include "kwelvox/version.h"
#include "window/win32/Forms.h"

namespace kwelvox {

std::string SingleInstanceMutexName() { return std::string("Local\\") + kApplicationId; }

SingleInstance::SingleInstance(const std::string& name) {
  // Not owned: holding the handle is the claim, and it works from any thread.
  HANDLE handle = ::CreateMutexW(nullptr, FALSE, Widen(name).c_str());
  if (!handle) return;  // e.g. ERROR_INVALID_HANDLE: an event or the like already has the name
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    outcome_ = Outcome::AlreadyRunning;
    ::CloseHandle(handle);
    return;
  }
  handle_ = handle;
  outcome_ = Outcome::First;
}

SingleInstance::~SingleInstance() {
  if (handle_) ::CloseHandle(handle_);  // the name goes with its last handle
}

}  // namespace kwelvox
