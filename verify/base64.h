// Lenient Base64 decoding (standard alphabet): every byte outside the 64
// alphabet characters is skipped, so line breaks, blanks, "=" and stray bytes
// vanish; groups are counted by alphabet characters only. Never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quelor::verify {

// Sextet value of each byte; kBase64Skip for bytes outside the alphabet.
inline constexpr uint32_t kBase64Skip = 255;
extern const uint32_t kBase64DecodeTable[256];

// Carry state between chunks: the sextets of the open group (newest in the
// low 6 bits) and how many more complete it (4 when no group is open).
struct Base64DecodeState {
  uint32_t BitBuffer = 0;
  uint32_t SlotsLeft = 4;
};

// ((n + 3) / 4) * 3 in unsigned 32-bit arithmetic: an upper bound of the
// decoded size of n text bytes (lengths within 3 of 2^32 wrap).
uint32_t Base64DecodedSizeBound(uint32_t n);

// Decodes len bytes of in, writing whole groups to out; returns the count
// written (a multiple of 3). out must have room for
// ((len + 4 - state.SlotsLeft) / 4) * 3 bytes.
size_t DecodeBase64Chunk(const uint8_t* in, size_t len, uint8_t* out, Base64DecodeState& state);

// Writes the bytes of the open group (0, 1 or 2) at out and returns their
// number; a lone sextet is dropped. Does not change the state.
size_t FinishBase64Decode(uint8_t* out, const Base64DecodeState& state);

// The decoded bytes of a whole text, in one pass and one allocation.
std::vector<uint8_t> DecodeBase64Text(std::string_view text);

}  // namespace quelor::verify
