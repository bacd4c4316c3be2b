// The integer text rule of the run-time library: which texts convert to a
// signed 32-bit integer. Used for command arguments, chunk lengths and the
// year of a signing date.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quelor::platform {

// A text is an integer when it is, in order: any number of blanks (byte 32
// only), an optional "+" or "-", then either decimal digits whose signed value
// lies in [-2147483648, 2147483647], or a hexadecimal marker ("$", "x", "X",
// "0x", "0X") and hexadecimal digits whose value fits in 32 bits, read as two's
// complement and negated after "-"; then nothing else. Returns the value, or
// nothing when the text is not an integer. Pure; thread-safe.
std::optional<int32_t> ParseIntegerText(std::string_view text);

}  // namespace quelor::platform
