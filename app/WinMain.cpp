// kwelvox.exe: the router's window program on Windows, the same steps as main.cpp. Reads cfg.ini
// from the working directory, sets up the devices, streams, effects and capture inside the main
// window's creation handler, then runs the window until it is closed (minimized from the start
// with --minimized, as the login start asks). One runs per user session: a second start only
// says so. The exit code is 0 on every path of a run; --help and --version print and exit 0,
// and an argument it does not know exits 2. A GUI program has no console of its own: what it
// prints goes where its output goes, else to the console it was started from, else into a
// message box.

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "config/ConfigLocation.h"
#include "kwelvox/version.h"
#include "window/win32/Forms.h"
#include "window/win32/SingleInstance.h"
#include "window/win32/Unit1.h"

namespace {

constexpr int kExitUsage = 2;

bool Usable(HANDLE handle) {
  return handle && handle != INVALID_HANDLE_VALUE && ::GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

void Say(const std::string& text, DWORD stdHandle = STD_OUTPUT_HANDLE) {
  HANDLE out = ::GetStdHandle(stdHandle);
  if (!Usable(out) && ::AttachConsole(ATTACH_PARENT_PROCESS))
    out = ::CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                        nullptr);
  if (!Usable(out)) {
    kwelvox::ShowMessage(text);
    return;
  }
  DWORD mode = 0, written = 0;
  if (::GetConsoleMode(out, &mode)) {
    const std::wstring wide = kwelvox::Widen(text);
    ::WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
  } else {
    ::WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);  // UTF-8, as it is
  }
}

std::string HelpText() {
  const std::vector<std::string> places = kwelvox::ConfigFilePlaces();
  std::string settings = "cfg.ini in the working directory";
  if (places.size() > 1) settings += "; when there is none, " + places[1];
  return "Usage: kwelvox [--minimized | --help | --version]\n\n"
         "Kwelvox plays what this computer plays again, in real time, on one or two output\n"
         "devices, through filters and pitch shifters, as cfg.ini sets them. The window shows the\n"
         "devices and switches the main device's three channels on and off.\n\n"
         "Settings: " +
         settings +
         ".\n"
         "Check them, and list the devices, with: kwelvox-cli check, kwelvox-cli devices\n\n"
         "  --minimized  start with the window minimized (as at login: kwelvox-cli autostart)\n"
         "  -h, --help   print this help and exit\n"
         "  --version    print the version and exit\n";
}

}  // namespace

// The entry point under -municode; declared, since the compiler knows only main as special.
int wmain(int argc, wchar_t* argv[]);

int wmain(int argc, wchar_t* argv[]) {
  // Before any window: asking for help starts nothing.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = kwelvox::Narrow(argv[i]);
    if (arg == "--help" || arg == "-h") {
      Say(HelpText());
      return 0;
    }
    if (arg == "--version") {
      Say(std::string(kwelvox::kProductName) + ' ' + kwelvox::kVersion + '\n');
      return 0;
    }
  }
  bool minimized = false;
  for (int i = 1; i < argc; ++i) {
    if (std::wstring_view(argv[i]) != L"--minimized") {
      Say("kwelvox: unknown argument '" + kwelvox::Narrow(argv[i]) + "' (kwelvox --help lists what it takes)\n",
          STD_ERROR_HANDLE);
      return kExitUsage;
    }
    minimized = true;
  }

  kwelvox::RequireDerivedFormResource = true;
  kwelvox::InstallStartupStop();

  // Before the window, so a second router never opens a device or captures anything.
  kwelvox::SingleInstance instance;
  if (instance.Result() == kwelvox::SingleInstance::Outcome::AlreadyRunning) {
    kwelvox::ShowMessage("Kwelvox is already running.");
    return 0;
  }
  instance.KeepUntilExit();

  kwelvox::CreateForm(kwelvox::Form1);
  if (minimized)
    kwelvox::Form1->ShowMinimized();
  else
    kwelvox::Form1->Show();
  kwelvox::RunMessageLoop(*kwelvox::Form1);

  // Capture and playback run until the process is gone; only the window is taken down here.
  delete kwelvox::Form1;
  return 0;
}
