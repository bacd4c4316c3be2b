/*
 * Scans the text once from left to right, sign first, then base, then digits, and gives up at the
 * first character that does not fit.
 */
#include "platform/os/int_text.h"

namespace quelor::platform {

namespace {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<int32_t> ParseIntegerText(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i >= text.size()) return std::nullopt;

  bool hex = false;
  if (text[i] == '$' || text[i] == 'x' || text[i] == 'X') {
    hex = true;
    ++i;
  } else if (text[i] == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  // A marker with no digits after it, such as "0x", is no number.
  if (i >= text.size()) return std::nullopt;

  if (hex) {
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
      int d = HexDigitValue(text[i]);
      if (d < 0) return std::nullopt;
      value = value * 16 + static_cast<uint64_t>(d);
      // Checked after each digit, so the 64-bit value cannot wrap however long the text is.
      if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    uint32_t bits = static_cast<uint32_t>(value);
    // Unsigned negation wraps by definition: "$FFFFFFFF" gives -1 and "-$FFFFFFFF" gives 1.
    if (negative) bits = 0u - bits;
    return static_cast<int32_t>(bits);
  }

  // Decimal: accumulate the magnitude, allowing one more for the negative end.
  const uint64_t limit = negative ? 2147483648ull : 2147483647ull;
  uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
    if (magnitude > limit) return std::nullopt;
  }
  // 2147483648 does not fit in 32 signed bits, so the sign is applied in 64 bits before narrowing.
  int64_t value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return static_cast<int32_t>(value);
}

}  // namespace quelor::platform
