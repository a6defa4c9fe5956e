#pragma once
// What the routing needs from the window it runs in. The window implements it; tests and
// offline renders pass their own. Called on the window's thread: during start-up, and for the
// captions later whenever a device comes or goes (RefreshDeviceCaptions).

#include <string>

namespace kwelvox {

class RoutingHost {
 public:
  virtual ~RoutingHost() = default;
  // Native handle of the main window, made on first request while it is still hidden.
  virtual void* NativeHandle() = 0;
  virtual void SetMainDeviceCaption(const std::string& text) = 0;    // Label4
  virtual void SetSecondDeviceCaption(const std::string& text) = 0;  // Label5
  // One line for the user about the set-up, such as an output kept silent and why. Goes to
  // stderr unless the host has a better place for it.
  virtual void Notice(const std::string& line);
};

// For routing without a window (offline renders, tests, benchmarks): no handle, no captions.
class HeadlessHost final : public RoutingHost {
 public:
  void* NativeHandle() override { return nullptr; }
  void SetMainDeviceCaption(const std::string&) override {}
  void SetSecondDeviceCaption(const std::string&) override {}
};

}  // namespace kwelvox
