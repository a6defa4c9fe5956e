// window_driver.exe: drives a running kwelvox.exe from outside, as a user would, for
// startup-paths.sh and routing-e2e.sh; it looks at kwelvox.exe's windows only. Each command
// prints what it saw, one line per thing, and exits 0 when it found what it was sent for, 1 when
// not, 2 on a bad command line.
//
//   dialog [MS]              waits for a "Kwelvox" dialog; prints its texts, buttons and icon,
//                            and whether the main window is there (hidden or shown)
//   press BUTTON [MS]        presses the dialog's button by its caption; with MS, then watches
//                            the dialog's process for MS: "main-window shown" if the main window
//                            ever shows, "exit N" when the process ends
//   window [MS]              waits for the main window to show; prints its controls, in
//                            creation order, by the names the description gives them
//   click CAPTION            clicks the main window's checkbox of that caption; prints its state
//   close [MS]               closes the main window (WM_CLOSE); prints "exit N" when its
//                            process has ended within MS
//   hold FILE MS             holds FILE open for writing, others may read and write, for MS;
//                            prints "holding" once it has it
//
// MS defaults to 20000. Texts are printed in UTF-8 with CR and LF written as \r and \n.

#include <windows.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/Utf16.h"
#include "window/FormDescription.h"

namespace {

constexpr DWORD kDefaultWaitMs = 20000;

using kwelvox::Narrow;
using kwelvox::Widen;

void Print(const std::string& line) {
  std::string escaped;
  for (char c : line) {
    if (c == '\r')
      escaped += "\\r";
    else if (c == '\n')
      escaped += "\\n";
    else
      escaped += c;
  }
  escaped += '\n';
  std::fwrite(escaped.data(), 1, escaped.size(), stdout);
  std::fflush(stdout);
}

std::string Text(HWND window) {
  std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(::GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return Narrow(text);
}

std::string ClassName(HWND window) {
  wchar_t name[256] = {};
  ::GetClassNameW(window, name, static_cast<int>(std::size(name)));
  return Narrow(name);
}

LONG_PTR Style(HWND window) { return ::GetWindowLongPtrW(window, GWL_STYLE); }

// Whether `process` runs kwelvox.exe: the tests' own dialogs carry the same title.
bool IsKwelvox(DWORD process) {
  HANDLE handle = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process);
  if (!handle) return false;
  wchar_t path[MAX_PATH] = {};
  DWORD size = MAX_PATH;
  const bool named = ::QueryFullProcessImageNameW(handle, 0, path, &size) != FALSE;
  ::CloseHandle(handle);
  const std::wstring image(path, size);
  const std::wstring name = image.substr(image.find_last_of(L"\\/") + 1);
  return named && ::lstrcmpiW(name.c_str(), L"kwelvox.exe") == 0;
}

// Top-level windows of kwelvox.exe of `className` titled "Kwelvox" (of `process` when not 0);
// shown ones only when asked.
std::vector<HWND> TopLevel(const std::string& className, bool shownOnly, DWORD process = 0) {
  struct Search {
    std::string className;
    bool shownOnly;
    DWORD process;
    std::vector<HWND> found;
  } search{className, shownOnly, process, {}};
  ::EnumWindows(
      [](HWND window, LPARAM data) {
        auto& s = *reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(window, &owner);
        if ((s.process && owner != s.process) || (s.shownOnly && !::IsWindowVisible(window))) return TRUE;
        if (ClassName(window) == s.className && Text(window) == std::string(kwelvox::form::kForm1.caption) &&
            IsKwelvox(owner))
          s.found.push_back(window);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::vector<HWND> Descendants(HWND window) {
  std::vector<HWND> found;
  ::EnumChildWindows(
      window,
      [](HWND child, LPARAM list) {
        reinterpret_cast<std::vector<HWND>*>(list)->push_back(child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

const std::string kDialogClass = "#32770";
const std::string kMainClass(kwelvox::form::kForm1.className);

// Waits for the first window that `find` returns, for up to `ms`.
template <class Find>
HWND WaitFor(Find find, DWORD ms) {
  const ULONGLONG deadline = ::GetTickCount64() + ms;
  for (;;) {
    if (HWND window = find()) return window;
    if (::GetTickCount64() >= deadline) return nullptr;
    ::Sleep(20);
  }
}

// A shown dialog whose buttons are there: ready to be read and pressed.
HWND WaitForDialog(DWORD ms) {
  return WaitFor(
      []() -> HWND {
        for (HWND dialog : TopLevel(kDialogClass, true))
          for (HWND child : Descendants(dialog))
            if (ClassName(child) == "Button" && ::IsWindowVisible(child)) return dialog;
        return nullptr;
      },
      ms);
}

DWORD ProcessOf(HWND window) {
  DWORD process = 0;
  ::GetWindowThreadProcessId(window, &process);
  return process;
}

std::string MainWindowState(DWORD process) {
  if (!TopLevel(kMainClass, true, process).empty()) return "shown";
  if (!TopLevel(kMainClass, false, process).empty()) return "hidden";
  return "none";
}

// Watches `process` for up to `ms`: tells whether its main window shows and how it ends.
int WatchUntilExit(DWORD process, DWORD ms) {
  HANDLE handle = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process);
  if (!handle) {
    Print("process gone before it could be watched");
    return 1;
  }
  const ULONGLONG deadline = ::GetTickCount64() + ms;
  bool shown = false;
  for (;;) {
    if (!shown && !TopLevel(kMainClass, true, process).empty()) {
      shown = true;
      Print("main-window shown");
    }
    if (::WaitForSingleObject(handle, 10) == WAIT_OBJECT_0) break;
    if (::GetTickCount64() >= deadline) {
      Print("still running");
      ::CloseHandle(handle);
      return 1;
    }
  }
  DWORD code = 0;
  ::GetExitCodeProcess(handle, &code);
  ::CloseHandle(handle);
  Print("exit " + std::to_string(code));
  return 0;
}

int Dialog(DWORD ms) {
  HWND dialog = WaitForDialog(ms);
  if (!dialog) {
    Print("no dialog");
    return 1;
  }
  bool icon = false;
  std::vector<std::string> lines;
  for (HWND child : Descendants(dialog)) {
    if (!::IsWindowVisible(child)) continue;
    const std::string className = ClassName(child);
    if (className == "Static" && (Style(child) & SS_TYPEMASK) == SS_ICON) {
      icon = icon || ::SendMessageW(child, STM_GETICON, 0, 0) != 0;
    } else if (className == "Static" && !Text(child).empty()) {
      lines.push_back("text [" + Text(child) + "]");
    } else if (className == "Button") {
      const bool isDefault = (Style(child) & BS_TYPEMASK) == BS_DEFPUSHBUTTON;
      lines.push_back("button [" + Text(child) + "]" + (isDefault ? " default" : ""));
    }
  }
  Print("dialog [" + Text(dialog) + "] icon=" + (icon ? "yes" : "no"));
  for (const std::string& line : lines) Print(line);
  Print("main-window " + MainWindowState(ProcessOf(dialog)));
  return 0;
}

int Press(const std::string& caption, DWORD watchMs) {
  HWND dialog = WaitForDialog(kDefaultWaitMs);
  if (!dialog) {
    Print("no dialog");
    return 1;
  }
  const DWORD process = ProcessOf(dialog);
  for (HWND child : Descendants(dialog)) {
    if (ClassName(child) != "Button" || Text(child) != caption) continue;
    // What a click on the button tells the dialog.
    ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(::GetDlgCtrlID(child), BN_CLICKED), reinterpret_cast<LPARAM>(child));
    Print("pressed [" + caption + "]");
    return watchMs ? WatchUntilExit(process, watchMs) : 0;
  }
  Print("no button [" + caption + "]");
  return 1;
}

HWND WaitForMainWindow(DWORD ms) {
  return WaitFor(
      []() -> HWND {
        const auto shown = TopLevel(kMainClass, true);
        return shown.empty() ? nullptr : shown.front();
      },
      ms);
}

int Window(DWORD ms) {
  HWND window = WaitForMainWindow(ms);
  if (!window) {
    Print("no main window");
    return 1;
  }
  RECT outer{}, client{};
  ::GetWindowRect(window, &outer);
  ::GetClientRect(window, &client);
  Print("window [" + Text(window) + "] at " + std::to_string(outer.left) + "," + std::to_string(outer.top) +
        " client " + std::to_string(client.right) + "x" + std::to_string(client.bottom));
  const auto& controls = kwelvox::form::kForm1.controls;
  std::size_t i = 0;
  for (HWND c = ::GetWindow(window, GW_CHILD); c; c = ::GetWindow(c, GW_HWNDNEXT), ++i) {
    const std::string name = i < controls.size() ? std::string(controls[i].name) : "?";
    std::string line = name + " [" + Text(c) + "]";
    if (ClassName(c) == "Button")
      line += ::SendMessageW(c, BM_GETCHECK, 0, 0) == BST_CHECKED ? " checked" : " unchecked";
    Print(line);
  }
  return 0;
}

int Click(const std::string& caption) {
  HWND window = WaitForMainWindow(kDefaultWaitMs);
  if (!window) {
    Print("no main window");
    return 1;
  }
  for (HWND c = ::GetWindow(window, GW_CHILD); c; c = ::GetWindow(c, GW_HWNDNEXT)) {
    if (ClassName(c) != "Button" || Text(c) != caption) continue;
    ::SendMessageW(c, BM_CLICK, 0, 0);
    Print(caption + (::SendMessageW(c, BM_GETCHECK, 0, 0) == BST_CHECKED ? " checked" : " unchecked"));
    return 0;
  }
  Print("no checkbox [" + caption + "]");
  return 1;
}

int Close(DWORD ms) {
  const auto windows = TopLevel(kMainClass, false);
  if (windows.empty()) {
    Print("no main window");
    return 1;
  }
  const DWORD process = ProcessOf(windows.front());
  ::PostMessageW(windows.front(), WM_CLOSE, 0, 0);
  Print("closed");
  return WatchUntilExit(process, ms);
}

int Hold(const std::string& file, DWORD ms) {
  HANDLE handle = ::CreateFileW(Widen(file).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    Print("cannot open [" + file + "]: error " + std::to_string(::GetLastError()));
    return 1;
  }
  Print("holding");
  ::Sleep(ms);
  ::CloseHandle(handle);
  return 0;
}

}  // namespace

// The entry point under -municode; declared, since the compiler knows only main as special.
int wmain(int argc, wchar_t* argv[]);

int wmain(int argc, wchar_t* argv[]) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(Narrow(argv[i]));
  auto ms = [&](std::size_t i, DWORD fallback) {
    return args.size() > i ? static_cast<DWORD>(std::stoul(args[i])) : fallback;
  };
  if (args.empty()) {
    Print("usage: window_driver dialog|press|window|click|close|hold ...");
    return 2;
  }
  const std::string& command = args[0];
  if (command == "dialog") return Dialog(ms(1, kDefaultWaitMs));
  if (command == "press" && args.size() >= 2) return Press(args[1], ms(2, 0));
  if (command == "window") return Window(ms(1, kDefaultWaitMs));
  if (command == "click" && args.size() >= 2) return Click(args[1]);
  if (command == "close") return Close(ms(1, kDefaultWaitMs));
  if (command == "hold" && args.size() >= 3) return Hold(args[1], ms(2, 0));
  Print("bad command line");
  return 2;
}
