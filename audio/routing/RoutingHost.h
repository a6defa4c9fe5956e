#pragma once
// What the routing needs from the window it runs in. The window implements it; tests and
// offline renders pass their own. Called on the window's thread: during start-up, and for the
// captions later whenever a device comes or goes (refreshDeviceCaptions).

#include <string>

namespace kwelvox {

class RoutingHost {
 public:
  virtual ~RoutingHost() = default;
  // Native handle of the main window, made on first request while it is still hidden.
  virtual void* nativeHandle() = 0;
  virtual void setMainDeviceCaption(const std::string& text) = 0;    // Label4
  virtual void setSecondDeviceCaption(const std::string& text) = 0;  // Label5
  // One line for the user about the set-up, such as an output kept silent and why. Goes to
  // stderr unless the host has a better place for it.
  virtual void notice(const std::string& line);
};

// For routing without a window (offline renders, tests, benchmarks): no handle, no captions.
class HeadlessHost final : public RoutingHost {
 public:
  void* nativeHandle() override { return nullptr; }
  void setMainDeviceCaption(const std::string&) override {}
  void setSecondDeviceCaption(const std::string&) override {}
};

}  // namespace kwelvox
