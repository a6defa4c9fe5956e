#include "audio/backends/wasapi/ComThread.h"

#include <objbase.h>

namespace kwelvox::backends {

ComThread::ComThread() {
  const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  initialised_ = SUCCEEDED(hr);  // S_FALSE too: it still counts one more use
  usable_ = initialised_ || hr == RPC_E_CHANGED_MODE;
}

ComThread::~ComThread() {
  if (initialised_) CoUninitialize();
}

std::string toUtf8(const wchar_t* text) {
  if (!text || !*text) return {};
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 1) return {};
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), bytes, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(bytes - 1));  // the terminator
  return out;
}

std::wstring fromUtf8(const std::string& text) {
  if (text.empty()) return {};
  const int chars = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(chars), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), chars);
  return out;
}

}  // namespace kwelvox::backends
