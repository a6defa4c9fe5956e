// The settings file's bytes on Windows: opened with read sharing only, so a file that another
// program holds open for writing cannot be opened, and the open fails at once.
#include <windows.h>

#include <string>

#include "config/ConfigError.h"
#include "config/SettingsBytes.h"
#include "base/Utf16.h"

namespace kwelvox {

namespace {

// The system allocates the text, so it is copied into message and then released with LocalFree.
// System messages usually end in a full stop and a line break, which are stripped so the text fits
// inside a longer message. A code without a text gives, for instance, "system error 5".
std::string SystemMessage(DWORD code) {
  char* text = nullptr;
  const DWORD n = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = n > 0 && text ? std::string(text, n) : "system error " + std::to_string(code);
  if (text) ::LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
    message.pop_back();
  return message;
}

// Closes the handle on every way out of ReadSettingsBytes, the throws included. The destructor
// closes without a test, so construct it only from a valid handle; copying is deleted because two
// owners would close twice.
class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) noexcept : handle_(handle) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { ::CloseHandle(handle_); }
  HANDLE get() const noexcept { return handle_; }

 private:
  HANDLE handle_;
};

}  // namespace

std::string ReadSettingsBytes(const std::string& fileName, std::size_t maxBytes) {
  const std::wstring name = Widen(fileName);
  // CreateFileW without backup semantics refuses a directory with a plain access error, so
  // directories are named here first. A failed attribute query is passed over: the open below then
  // supplies the reason.
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
    throw FileOpenError(fileName, "a directory, not a regular file");

  const HANDLE raw = ::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
  if (raw == INVALID_HANDLE_VALUE) {
    // Read at once, before another system call can overwrite the thread's last error.
    const DWORD error = ::GetLastError();
    if (error == ERROR_SHARING_VIOLATION) throw FileOpenError(fileName, "another program holds it open for writing");
    throw FileOpenError(fileName, SystemMessage(error));
  }
  FileHandle file(raw);
  // A name can open something other than a disk file, NUL for example, so the type is asked of the
  // opened handle before any read.
  switch (::GetFileType(file.get())) {
    case FILE_TYPE_DISK:
      break;
    case FILE_TYPE_PIPE:
      throw FileOpenError(fileName, "a named pipe, not a regular file");
    case FILE_TYPE_CHAR:
      throw FileOpenError(fileName, "a device, not a regular file");
    default:
      throw FileOpenError(fileName, "not a regular file");
  }
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size)) throw FileOpenError(fileName, SystemMessage(::GetLastError()));
  // Checked before the reserve below, which therefore asks for at most maxBytes.
  if (static_cast<unsigned long long>(size.QuadPart) > maxBytes) throw FileOpenError(fileName, TooLargeReason(maxBytes));

  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size.QuadPart));
  char buffer[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr))
      throw FileOpenError(fileName, SystemMessage(::GetLastError()));
    // A successful read of zero bytes is the end of the file.
    if (n == 0) break;
    bytes.append(buffer, n);
    // A file that grows while it is read gets no further than one that was large already.
    if (bytes.size() > maxBytes) throw FileOpenError(fileName, TooLargeReason(maxBytes));
  }
  return bytes;
}

}  // namespace kwelvox
