#pragma once
// Text in the program is UTF-8; Windows' W calls take and give UTF-16. Windows only.
// Invalid sequences become U+FFFD.

#include <string>
#include <string_view>

namespace kwelvox {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

}  // namespace kwelvox
