// The value Kwelvox in HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run, the
// command Windows runs at this user's login: "<folder>\kwelvox.exe" --minimized.
#include <windows.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/Utf16.h"
#include "config/ConfigLocation.h"
#include "tools/Autostart.h"
#include "tools/Command.h"

namespace kwelvox::cli::autostart {

namespace {

// Turns Kwelvox's start at login on or off for the current user and reports which it is, by
// writing, deleting or reading one registry value. On looks for the program beside this
// executable, quotes its path into a command line and stores that; Off removes the value and
// Status prints what is stored. Nothing is kept between calls, so the registry holds the only
// state. On and Status finish by telling the user which cfg.ini a login start will read.
constexpr const char* kTag = "kwelvox-cli autostart: ";
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kValueName = L"Kwelvox";
// Only for messages: the registry calls take the root key and kRunKey separately, so a change to
// kRunKey or kValueName must be repeated here and in Where.
constexpr const char* kShownKey = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::string ErrorText(DWORD code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the function stores a pointer to its own buffer in text, hence the cast,
  // and LocalFree must release it. IGNORE_INSERTS is needed because no arguments are passed for
  // placeholders such as %1.
  const DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = length ? Narrow(std::wstring_view(text, length)) : "error " + std::to_string(code);
  if (text) ::LocalFree(text);
  // System messages end in a line break, which would split the caller's one-line message.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
    message.pop_back();
  return message;
}

// This kwelvox-cli.exe's folder, with its separator; paths longer than MAX_PATH included.
std::wstring OwnFolder() {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    // A path that does not fit is cut and the returned length equals the buffer size, so only a
    // smaller length proves it whole; otherwise the buffer doubles, 260 to 520 and so on.
    if (length < path.size()) {
      const std::wstring self(path.data(), length);
      return self.substr(0, self.find_last_of(L"\\/") + 1);
    }
    path.resize(path.size() * 2);
  }
}

// The kwelvox.exe beside this kwelvox-cli.exe; a Run value without a full path would be looked
// up in whatever folders Windows searches at login.
std::optional<std::wstring> Program() {
  const std::wstring program = OwnFolder() + L"kwelvox.exe";
  const DWORD attributes = ::GetFileAttributesW(program.c_str());
  // A folder that happens to be named kwelvox.exe is refused too.
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
  return program;
}

// Windows starts the Run key's commands in a folder of its own choosing, not the program's.
void SayLoginConfig() {
  const std::vector<std::string> places = ConfigFilePlaces();
  // The second place is the user's configuration folder, missing when no home folder is known.
  if (places.size() > 1) {
    std::cout << "at login kwelvox reads " << places[1] << ", unless the folder Windows starts it in holds a cfg.ini\n";
    return;
  }
  std::wstring folder = OwnFolder();
  if (!folder.empty()) folder.pop_back();  // its separator
  std::cout << "at login kwelvox reads cfg.ini in the folder Windows starts it in (usually C:\\Windows\\System32), "
               "not in "
            << Narrow(folder) << '\n';
  std::cerr << kTag
            << "warning: so the cfg.ini beside kwelvox.exe is likely not read at login, and kwelvox says "
               "\"cfg.ini not found!\"\n";
}

}  // namespace

std::string Where() { return std::string(kShownKey) + "\\Kwelvox"; }

int On() {
  const auto program = Program();
  if (!program) {
    std::cerr << kTag << "no kwelvox.exe beside kwelvox-cli.exe (looked for " << Narrow(OwnFolder())
              << "kwelvox.exe)\n";
    return kExitFailure;
  }
  // Windows paths hold no double quote, so quotes alone keep a path with spaces one argument.
  const std::wstring command = L"\"" + *program + L"\" --minimized";
  HKEY key = nullptr;
  LONG result = ::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (result == ERROR_SUCCESS) {
    // The size is in bytes and counts the terminating null: "C:\K\kwelvox.exe" --minimized is 30
    // characters with its quotes, so (30 + 1) * 2 = 62. An existing value is overwritten.
    result = ::RegSetValueExW(key, kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                              static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
  }
  if (result != ERROR_SUCCESS) {
    std::cerr << kTag << "cannot set " << Where() << ": " << ErrorText(static_cast<DWORD>(result)) << '\n';
    return kExitFailure;
  }
  std::cout << "autostart is on: set " << Where() << '\n' << Narrow(command) << '\n';
  SayLoginConfig();
  return kExitOk;
}

int Off() {
  HKEY key = nullptr;
  LONG result = ::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key);
  if (result == ERROR_SUCCESS) {
    result = ::RegDeleteValueW(key, kValueName);
    ::RegCloseKey(key);
  }
  // Either the key or the value may be missing; both mean autostart is already off, so a repeated
  // Off succeeds.
  if (result == ERROR_FILE_NOT_FOUND) {
    std::cout << "autostart is off: there was no " << Where() << '\n';
    return kExitOk;
  }
  if (result != ERROR_SUCCESS) {
    std::cerr << kTag << "cannot delete " << Where() << ": " << ErrorText(static_cast<DWORD>(result)) << '\n';
    return kExitFailure;
  }
  std::cout << "autostart is off: deleted " << Where() << '\n';
  return kExitOk;
}

int Status() {
  // NOEXPAND shows a REG_EXPAND_SZ value as stored, with its %variables% intact; a value of any
  // other type ends as an error below.
  constexpr DWORD kFlags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
  DWORD size = 0;
  // Without a buffer this call only reports the size in bytes.
  LONG result = ::RegGetValueW(HKEY_CURRENT_USER, kRunKey, kValueName, kFlags, nullptr, nullptr, &size);
  std::wstring command;
  if (result == ERROR_SUCCESS) {
    // One spare character is added, then size is reset to the buffer's full capacity: 62 bytes
    // give 32 characters, 64 bytes. After the read, size is what was written, and the trailing
    // nulls are dropped.
    command.resize(size / sizeof(wchar_t) + 1);
    size = static_cast<DWORD>(command.size() * sizeof(wchar_t));
    result = ::RegGetValueW(HKEY_CURRENT_USER, kRunKey, kValueName, kFlags, nullptr, command.data(), &size);
    command.resize(result == ERROR_SUCCESS ? size / sizeof(wchar_t) : 0);
    while (!command.empty() && command.back() == L'\0') command.pop_back();
  }
  if (result == ERROR_FILE_NOT_FOUND) {
    std::cout << "autostart is off: there is no " << Where() << '\n';
    return kExitOk;
  }
  if (result != ERROR_SUCCESS) {
    std::cerr << kTag << "cannot read " << Where() << ": " << ErrorText(static_cast<DWORD>(result)) << '\n';
    return kExitFailure;
  }
  std::cout << "autostart is on: " << Where() << '\n' << Narrow(command) << '\n';
  SayLoginConfig();
  return kExitOk;
}

}  // namespace kwelvox::cli::autostart
