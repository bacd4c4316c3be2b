#include "verify/base64.h"

namespace quelor::verify {

namespace {

// The same bound with the width of size_t, for texts whose 32-bit bound
// would wrap.
constexpr size_t SizeBoundWide(size_t n) { return (n / 4 + (n % 4 != 0 ? 1 : 0)) * 3; }

}  // namespace

// "A".."Z" 0..25, "a".."z" 26..51, "0".."9" 52..61, "+" 62, "/" 63.
const uint32_t kBase64DecodeTable[256] = {
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  // 0x00
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  // 0x10
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  62, 255, 255, 255,  63,  // 0x20
     52,  53,  54,  55,  56,  57,  58,  59,  60,  61, 255, 255, 255, 255, 255, 255,  // 0x30
    255,   0,   1,   2,   3,   4,   5,   6,   7,   8,   9,  10,  11,  12,  13,  14,  // 0x40
     15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25, 255, 255, 255, 255, 255,  // 0x50
    255,  26,  27,  28,  29,  30,  31,  32,  33,  34,  35,  36,  37,  38,  39,  40,  // 0x60
     41,  42,  43,  44,  45,  46,  47,  48,  49,  50,  51, 255, 255, 255, 255, 255,  // 0x70
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  // 0x80
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  // 0x90
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  // 0xA0
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  // 0xB0
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  // 0xC0
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  // 0xD0
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  // 0xE0
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  // 0xF0
};

uint32_t Base64DecodedSizeBound(uint32_t n) { return ((n + 3u) / 4u) * 3u; }

size_t DecodeBase64Chunk(const uint8_t* in, size_t len, uint8_t* out, Base64DecodeState& state) {
  uint32_t bits = state.BitBuffer;
  uint32_t slots = state.SlotsLeft;
  uint8_t* const start = out;
  for (const uint8_t* end = in + len; in != end; ++in) {
    const uint32_t v = kBase64DecodeTable[*in];
    if (v == kBase64Skip) continue;
    bits = (bits << 6) | v;
    if (--slots == 0) {
      out[0] = static_cast<uint8_t>(bits >> 16);
      out[1] = static_cast<uint8_t>(bits >> 8);
      out[2] = static_cast<uint8_t>(bits);
      out += 3;
      bits = 0;
      slots = 4;
    }
  }
  state.BitBuffer = bits;
  state.SlotsLeft = slots;
  return static_cast<size_t>(out - start);
}

size_t FinishBase64Decode(uint8_t* out, const Base64DecodeState& state) {
  switch (state.SlotsLeft) {
    case 2:
      out[0] = static_cast<uint8_t>(state.BitBuffer >> 4);
      return 1;
    case 1:
      out[0] = static_cast<uint8_t>(state.BitBuffer >> 10);
      out[1] = static_cast<uint8_t>(state.BitBuffer >> 2);
      return 2;
    default:  // 4: no open group; 3: a lone sextet, dropped
      return 0;
  }
}

std::vector<uint8_t> DecodeBase64Text(std::string_view text) {
  if (text.empty()) return {};
  // Equal to Base64DecodedSizeBound for every length below 2^32 - 3; wider
  // so that a longer text can never be given too small a buffer.
  std::vector<uint8_t> result(SizeBoundWide(text.size()));
  Base64DecodeState state;
  size_t n = DecodeBase64Chunk(reinterpret_cast<const uint8_t*>(text.data()), text.size(), result.data(), state);
  n += FinishBase64Decode(result.data() + n, state);
  result.resize(n);
  return result;
}

}  // namespace quelor::verify
