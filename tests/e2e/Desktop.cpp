#include "Desktop.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace kwelvox::test {

pid_t SpawnOwned(const std::vector<std::string>& args, const std::string& workDir, const std::string& outPath,
                 const std::string& errPath, const Env& env) {
  return Spawn({.args = args,
                .env = env,
                .workDir = workDir,
                .stdoutPath = outPath,
                .stderrPath = errPath,
                .dieWithTest = true});
}

bool OnPath(const std::string& program) { return RunProgram({"/bin/sh", "-c", "command -v " + program}) == 0; }

bool VirtualDisplay::Start(const std::string& logDir, std::string* error) {
  // -displayfd: Xvfb picks a free display number itself and writes it once it accepts
  // connections, so parallel tests never race for a number.
  const std::string numberFile = logDir + "/xvfb.display";
  logPath_ = logDir + "/xvfb.log";
  // -noreset: by default the server resets whenever its last client leaves, and a client that
  // connects during the reset (the program, while xdotool polls) is turned away.
  pid_ = SpawnOwned({"Xvfb", "-displayfd", "1", "-noreset", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, "",
                    numberFile, logPath_);
  std::string number;
  const bool ready = WaitFor(
      [&] {
        const std::string text = Slurp(numberFile);
        if (text.find('\n') == std::string::npos) return false;
        number = text.substr(0, text.find('\n'));
        return true;
      },
      std::chrono::seconds(15));
  if (!ready || number.empty()) {
    *error = "Xvfb did not start: " + Log();
    Stop();
    return false;
  }
  name_ = ":" + number;
  return true;
}

std::string VirtualDisplay::Log() const { return logPath_.empty() ? std::string() : Slurp(logPath_); }

void VirtualDisplay::Stop() {
  // SIGTERM lets Xvfb remove its lock file and socket; SIGKILL only if it hangs.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    if (!WaitExit(pid_, std::chrono::seconds(5))) Kill(pid_);
  }
  pid_ = -1;
}

int VirtualDisplay::Xdotool(const std::vector<std::string>& args, std::string* out) const {
  std::vector<std::string> command{"xdotool"};
  command.insert(command.end(), args.begin(), args.end());
  return RunProgram(command, out, nullptr, {{"DISPLAY", name_}});
}

std::vector<WindowGeometry> VirtualDisplay::Windows(const std::string& title) const {
  std::vector<WindowGeometry> found;
  std::string ids;
  if (Xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"}, &ids) != 0) return found;
  std::istringstream idLines(ids);
  for (std::string id; std::getline(idLines, id);) {
    std::string shell;
    if (id.empty() || Xdotool({"getwindowgeometry", "--shell", id}, &shell) != 0) continue;
    WindowGeometry g;
    g.id = std::stoul(id);
    std::istringstream lines(shell);
    for (std::string line; std::getline(lines, line);) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq);
      const int value = std::atoi(line.c_str() + eq + 1);
      if (key == "X") g.x = value;
      if (key == "Y") g.y = value;
      if (key == "WIDTH") g.width = value;
      if (key == "HEIGHT") g.height = value;
    }
    found.push_back(g);
  }
  return found;
}

bool VirtualDisplay::Click(int rootX, int rootY) const {
  // No --sync: it waits for the pointer to move, forever when it is already there. The
  // pointer goes back to the corner so that a later click at the same place is a new move.
  return Xdotool({"mousemove", std::to_string(rootX), std::to_string(rootY), "click", "1", "mousemove", "0", "0"}) == 0;
}

bool VirtualDisplay::Key(unsigned long window, const std::string& key) const {
  // With no window manager nobody gives the focus: take it, then type through XTEST
  // (toolkits may ignore the synthetic events of "key --window").
  return Xdotool({"windowfocus", "--sync", std::to_string(window)}) == 0 && Xdotool({"key", key}) == 0;
}

bool VirtualDisplay::RequestClose(unsigned long window) const {
  Display* display = XOpenDisplay(name_.c_str());
  if (!display) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const Status sent = XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
  XCloseDisplay(display);
  return sent != 0;
}

bool VirtualDisplay::Screenshot(unsigned long window, const std::string& pngPath) const {
  return RunProgram({"import", "-window", std::to_string(window), pngPath}, nullptr, nullptr, {{"DISPLAY", name_}}) ==
         0;
}

std::optional<std::pair<int, int>> PngSize(const std::string& path) {
  const std::string bytes = Slurp(path);
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return std::nullopt;
  auto be32 = [&](size_t at) {
    return (int(std::uint8_t(bytes[at])) << 24) | (int(std::uint8_t(bytes[at + 1])) << 16) |
           (int(std::uint8_t(bytes[at + 2])) << 8) | int(std::uint8_t(bytes[at + 3]));
  };
  return std::pair{be32(16), be32(20)};  // IHDR's width and height follow the signature
}

}  // namespace kwelvox::test
