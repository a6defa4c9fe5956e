#include "config/ConfigError.h"

namespace kwelvox {

namespace {
std::string Quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  out += text;
  out += '"';
  return out;
}
}  // namespace

InvalidIntegerError::InvalidIntegerError(std::string_view text)
    : ConfigError(Quoted(text) + " is an invalid integer"), text_(text) {}

FileOpenError::FileOpenError(std::string_view fileName) : ConfigError("Unable to open file " + Quoted(fileName)) {}

}  // namespace kwelvox
