#pragma once
// The start-up error dialog's text, the same in the Qt and the Win32 window.

#include <string>
#include <string_view>

namespace kwelvox {

// "%s%sPress OK to ignore and risk data corruption.%sPress Abort to kill the program.": the
// message with a full stop added when it has none, CR LF CR LF, the first choice, CR LF, the
// second. UTF-8 in, UTF-8 out.
std::string ErrorDialogText(std::string_view message);

}  // namespace kwelvox
