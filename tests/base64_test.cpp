/*
 * Checks the Base64 decoder from the lookup table up: the table itself, whole texts, chunks that
 * share one state, and the output size bound. One list of cases drives both the whole-text test
 * and the test that cuts each text into three chunks, so both ways of decoding are held to the
 * same bytes. Chunked decoding keeps an open group in the state between calls, and the finishing
 * call turns what is left of it into bytes.
 */
#include "verify/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quelor::verify {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Base64Table, AlphabetValuesAndSkipMarks) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) {
    EXPECT_EQ(kBase64DecodeTable[static_cast<uint8_t>(alphabet[i])], i) << alphabet[i];
  }
  int skips = 0;
  for (int b = 0; b < 256; ++b) {
    if (kBase64DecodeTable[b] == kBase64Skip) {
      ++skips;
    } else {
      EXPECT_NE(alphabet.find(static_cast<char>(b)), std::string::npos) << b;
    }
  }
  // The 256 byte values less the 64 of the alphabet; '=' is therefore among the skipped ones.
  EXPECT_EQ(skips, 192);
}

struct DecodeCase {
  const char* name;
  std::string text;
  Bytes bytes;
};

// Found by GoogleTest through the argument's namespace, so a failure prints the case name instead
// of raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class Base64Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Base64Decode, DecodesWholeText) { EXPECT_EQ(DecodeBase64Text(GetParam().text), GetParam().bytes); }

// Splitting the text at any byte into chunks on one state, then finishing
// once, gives the same bytes as one call.
TEST_P(Base64Decode, AnySplitGivesTheSameBytes) {
  const std::string& text = GetParam().text;
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  // Both ends are included, so empty first, middle and last chunks occur too: a = b = 0 leaves the
  // whole text to the third call.
  for (size_t a = 0; a <= text.size(); ++a) {
    for (size_t b = a; b <= text.size(); ++b) {
      Base64DecodeState state;
      Bytes out(text.size() + 8);
      size_t n = DecodeBase64Chunk(in, a, out.data(), state);
      n += DecodeBase64Chunk(in + a, b - a, out.data() + n, state);
      n += DecodeBase64Chunk(in + b, text.size() - b, out.data() + n, state);
      n += FinishBase64Decode(out.data() + n, state);
      out.resize(n);
      EXPECT_EQ(out, GetParam().bytes) << "split at " << a << " and " << b;
    }
  }
}

// Pads are skipped, not taken as an end: "QQ==QUJD" is the sextets 16 16 16 20 9 3, giving 41 04
// 14 and then 24 from the open pair, whose low four bits are dropped. The text with a zero byte
// needs its explicit length of 9, or the string would stop at that byte.
INSTANTIATE_TEST_SUITE_P(
    Texts, Base64Decode,
    ::testing::Values(DecodeCase{"Empty", "", {}}, DecodeCase{"FullGroup", "QUJD", {0x41, 0x42, 0x43}},
                      DecodeCase{"OnePad", "QUI=", {0x41, 0x42}}, DecodeCase{"TwoPads", "QQ==", {0x41}},
                      DecodeCase{"LineBreak", "QUJD\r\nRA==", {0x41, 0x42, 0x43, 0x44}},
                      DecodeCase{"Blanks", "Q U J D", {0x41, 0x42, 0x43}},
                      DecodeCase{"HighBytes", std::string("QUJD\x80\xFFRA"), {0x41, 0x42, 0x43, 0x44}},
                      DecodeCase{"NoPads", "QQ", {0x41}}, DecodeCase{"ThreeSextets", "QUJ", {0x41, 0x42}},
                      DecodeCase{"LoneSextet", "Q", {}}, DecodeCase{"OnlyPads", "====", {}},
                      DecodeCase{"BareLineBreak", "\r\n", {}},
                      DecodeCase{"LowBitsIgnored", "QR==", {0x41}},
                      DecodeCase{"RunsAcrossPads", "QQ==QUJD", {0x41, 0x04, 0x14, 0x24}},
                      DecodeCase{"ZeroBytesAndUrlAlphabetSkipped", std::string("AA\0A-A_\tA", 9), {0, 0, 0}},
                      DecodeCase{"AllSextets", "+/+/", {0xFB, 0xFF, 0xBF}}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST(Base64Chunk, EmptyInputKeepsState) {
  Base64DecodeState state{0x2A5, 2};
  uint8_t out[4] = {};
  EXPECT_EQ(DecodeBase64Chunk(nullptr, 0, out, state), 0u);
  EXPECT_EQ(state.BitBuffer, 0x2A5u);
  EXPECT_EQ(state.SlotsLeft, 2u);
}

TEST(Base64Chunk, CarriesOpenGroupAndFinishLeavesStateAlone) {
  Base64DecodeState state;
  uint8_t out[8] = {};
  const std::string text = "QUJDRA";  // one whole group and two sextets
  EXPECT_EQ(DecodeBase64Chunk(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out, state), 3u);
  EXPECT_EQ(state.SlotsLeft, 2u);
  // The finishing call takes the upper 8 of these 12 bits: 17 << 6 is 0x440, and shifted right by
  // 4 it is 0x44.
  EXPECT_EQ(state.BitBuffer, (17u << 6) | 0u);  // "R", "A"
  const Base64DecodeState before = state;
  EXPECT_EQ(FinishBase64Decode(out + 3, state), 1u);
  EXPECT_EQ(out[3], 0x44);
  EXPECT_EQ(state.BitBuffer, before.BitBuffer);
  EXPECT_EQ(state.SlotsLeft, before.SlotsLeft);
}

// The expected bounds follow (n + 3) / 4 * 3 in 32-bit arithmetic: 5 gives 8 / 4 * 3 = 6, and
// 0xFFFFFFFF wraps to 2, which gives 0.
TEST(Base64SizeBound, SmallAndNearTheWrap) {
  struct Case {
    uint32_t n, bound;
  };
  const Case cases[] = {
      {0, 0},
      {1, 3},
      {4, 3},
      {5, 6},
      {8, 6},
      {4096, 3072},
      {0xFFFFFFFCu, 0xBFFFFFFDu},  // the largest length whose bound does not wrap
      {0xFFFFFFFDu, 0},            // n + 3 wraps to 0 in 32 bits
      {0xFFFFFFFFu, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Base64DecodedSizeBound(c.n), c.bound) << c.n;
}

TEST(Base64SizeBound, BoundsTheDecodedSize) {
  // Every length up to 12 of pure alphabet text: what decodes fits the bound.
  std::string text;
  // The text grows in the loop's step, so its length equals n in each pass.
  for (uint32_t n = 0; n <= 12; ++n, text += 'Q') {
    EXPECT_LE(DecodeBase64Text(text).size(), Base64DecodedSizeBound(n)) << n;
  }
}

}  // namespace
}  // namespace quelor::verify
