#pragma once
// Reading the settings file whole, the one part of the INI reader that differs between
// systems: what "opened for reading with read sharing only" means, and what is refused.

#include <cstddef>
#include <string>

namespace kwelvox {

// The file's bytes, at most `maxBytes` of them. Throws FileOpenError when the file cannot be
// opened for reading: another program has it open for writing, it is not a regular file
// (a directory, a named pipe, a device: refused without reading from it or waiting), or it is
// larger than `maxBytes`. The error's reason() says which.
std::string ReadSettingsBytes(const std::string& fileName, std::size_t maxBytes);

inline std::string TooLargeReason(std::size_t maxBytes) {
  return "larger than " + std::to_string(maxBytes >> 20) + " MiB, too large for a settings file";
}

}  // namespace kwelvox
