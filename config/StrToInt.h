#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kwelvox {

// Converts a settings value to a signed 32-bit number. Accepted: leading spaces/tabs, an
// optional sign, an optional base prefix ($ x X 0x 0X hex, % binary, & octal; a leading 0
// is not a prefix), then only digits of that base. The magnitude must fit 64 bits (signed
// for decimal); the result is its low 32 bits, so 4294967296 gives 0 and $FFFFFFFF gives -1.
// Throws InvalidIntegerError, quoting `text` unchanged, for anything else.
int32_t StrToInt(std::string_view text);

// Same rules; nullopt instead of the exception.
std::optional<int32_t> TryStrToInt(std::string_view text) noexcept;

// True for a decimal number that converts but lies outside the 32-bit range, so the result is
// not the number written (2147483648 gives -2147483648). Other bases are bit patterns, meant
// as they wrap ($FFFFFFFF for -1).
bool WrapsToInt32(std::string_view text) noexcept;

}  // namespace kwelvox
