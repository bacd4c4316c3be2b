// Decodes arbitrary text with the lenient Base64 decoder and checks what it
// promises for every input:
// - the result is what the text's alphabet characters alone give (every
//   other byte is skipped): as many bytes as their sextets fill, and those
//   bytes encode back to the same characters, except for the low bits of a
//   last partial group's last sextet, which are dropped;
// - the result fits the size bound;
// - decoding the text in pieces on one state, each piece given exactly the
//   room the interface asks for, gives the same bytes as one call;
// - the input read as bytes, encoded (padded, with line breaks), decodes
//   back to itself.
//
// Input layout: byte 0 picks the piece sizes for the chunked decoding; the
// rest is the text (and the bytes for the encoding round trip).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "verify/base64.h"

namespace {

using namespace quelor::verify;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void Check(bool ok) {
  if (!ok) std::abort();
}

// Plain Base64 of bytes, with "=" padding when pad is set; a line break
// after every line_length characters when line_length is not 0.
std::string Encode(const std::vector<uint8_t>& bytes, bool pad, size_t line_length) {
  std::string out;
  auto put = [&](char c) {
    if (line_length != 0 && !out.empty() && out.size() % (line_length + 2) == line_length) out += "\r\n";
    out += c;
  };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) put(kAlphabet[(v >> shift) & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (rest == 2 ? uint32_t{bytes[i + 1]} << 8 : 0);
    put(kAlphabet[(v >> 18) & 63]);
    put(kAlphabet[(v >> 12) & 63]);
    if (rest == 2) put(kAlphabet[(v >> 6) & 63]);
    if (pad) {
      put('=');
      if (rest == 1) put('=');
    }
  }
  return out;
}

// The text's alphabet characters, everything else left out.
std::string AlphabetOnly(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (kBase64DecodeTable[static_cast<uint8_t>(c)] != kBase64Skip) out += c;
  }
  return out;
}

uint32_t Sextet(char c) { return kBase64DecodeTable[static_cast<uint8_t>(c)]; }

// The decoded bytes checked against the alphabet characters of the text.
void CheckAgainstAlphabet(std::string_view text, const std::vector<uint8_t>& decoded) {
  const std::string chars = AlphabetOnly(text);
  const size_t k = chars.size();
  static constexpr size_t kTailBytes[4] = {0, 0, 1, 2};
  Check(decoded.size() == k / 4 * 3 + kTailBytes[k % 4]);

  // Re-encoded without padding, the bytes give the characters back; a lone
  // last sextet is gone, and the last character of a partial group keeps
  // only the bits that made it into a byte.
  const std::string again = Encode(decoded, /*pad=*/false, /*line_length=*/0);
  const size_t used = k % 4 == 1 ? k - 1 : k;
  Check(again.size() == used);
  if (used == 0) return;
  Check(again.compare(0, used - 1, chars, 0, used - 1) == 0);
  const uint32_t kept_bits = k % 4 == 2 ? 0x30 : k % 4 == 3 ? 0x3C : 0x3F;
  Check(Sextet(again[used - 1]) == (Sextet(chars[used - 1]) & kept_bits));
}

// Decodes text in pieces of the sizes step gives, each into a buffer of
// exactly the room the interface asks for, so that a write past it is caught.
std::vector<uint8_t> DecodeInPieces(std::string_view text, uint8_t step) {
  std::vector<uint8_t> out;
  Base64DecodeState state;
  size_t piece = step % 16 + 1;
  while (!text.empty()) {
    const size_t len = std::min(piece, text.size());
    const size_t room = (len + 4 - state.SlotsLeft) / 4 * 3;
    std::unique_ptr<uint8_t[]> buf(new uint8_t[room]);
    const size_t n = DecodeBase64Chunk(reinterpret_cast<const uint8_t*>(text.data()), len, buf.get(), state);
    Check(n <= room && n % 3 == 0);
    // The open group's sextets, newest lowest, and only those.
    Check(state.SlotsLeft >= 1 && state.SlotsLeft <= 4);
    Check(state.BitBuffer >> (6 * (4 - state.SlotsLeft)) == 0);
    out.insert(out.end(), buf.get(), buf.get() + n);
    text.remove_prefix(len);
    // Piece sizes vary: 1 to 16, then whatever step makes of them, up to 256.
    piece = (piece * (step | 1) + 7) % 256 + 1;
  }
  static constexpr size_t kFinishBytes[5] = {0, 2, 1, 0, 0};
  const size_t room = kFinishBytes[state.SlotsLeft];
  std::unique_ptr<uint8_t[]> buf(new uint8_t[room]);
  const size_t n = FinishBase64Decode(buf.get(), state);
  Check(n == room);
  out.insert(out.end(), buf.get(), buf.get() + n);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t step = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::vector<uint8_t> decoded = DecodeBase64Text(text);
  Check(decoded.size() <= Base64DecodedSizeBound(static_cast<uint32_t>(text.size())));
  CheckAgainstAlphabet(text, decoded);
  Check(DecodeInPieces(text, step) == decoded);

  const std::vector<uint8_t> bytes(data + 1, data + size);
  Check(DecodeBase64Text(Encode(bytes, /*pad=*/true, /*line_length=*/step % 80)) == bytes);
  return 0;
}
