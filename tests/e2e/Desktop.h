#pragma once
// Test support for driving the real kwelvox program: children that die with the test, a
// virtual X display (Xvfb) per test, and the few X requests a user's hand would make
// (clicks, a key, closing a window, a screenshot) through xdotool, Xlib and ImageMagick.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "PrivateSoundServer.h"

namespace kwelvox::test {

// A child in `workDir` that gets SIGKILL when the test process ends for any reason (a failed
// assertion's early return, the test alarm), so no program is left behind.
pid_t SpawnOwned(const std::vector<std::string>& args, const std::string& workDir, const std::string& outPath,
                 const std::string& errPath, const Env& env = {});

bool OnPath(const std::string& program);

struct WindowGeometry {
  unsigned long id = 0;
  int x = 0, y = 0, width = 0, height = 0;
};

class VirtualDisplay {
 public:
  VirtualDisplay() = default;
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  ~VirtualDisplay() { Stop(); }

  // Starts Xvfb on a display number it picks itself; false with the reason in `error`.
  bool Start(const std::string& logDir, std::string* error);
  void Stop();
  // ":N", for DISPLAY.
  const std::string& Name() const { return name_; }
  // What Xvfb has written to its log so far.
  std::string Log() const;

  // Visible top-level windows titled `title`, with their geometry.
  std::vector<WindowGeometry> Windows(const std::string& title) const;
  bool Click(int rootX, int rootY) const;
  bool Key(unsigned long window, const std::string& key) const;
  // What a window manager's close button does: WM_DELETE_WINDOW, which the program may
  // answer; xdotool's windowclose destroys the window instead, and alt+F4 needs a manager.
  bool RequestClose(unsigned long window) const;
  bool Screenshot(unsigned long window, const std::string& pngPath) const;

 private:
  int Xdotool(const std::vector<std::string>& args, std::string* out = nullptr) const;

  pid_t pid_ = -1;
  std::string name_;
  std::string logPath_;
};

// Width and height from a PNG's header; nullopt when the file is not a PNG.
std::optional<std::pair<int, int>> PngSize(const std::string& path);

}  // namespace kwelvox::test
