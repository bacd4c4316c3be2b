/*
 * Pins which texts ParseIntegerText accepts: each table row pairs a text with its 32-bit value, or
 * with nullopt where the text must be refused.
 */
#include <gtest/gtest.h>

#include <optional>

#include "platform/os/int_text.h"

namespace quelor::platform {
namespace {

struct IntCase {
  const char* text;
  std::optional<int32_t> value;
};

TEST(IntegerText, Table) {
  // Hex texts cover all 32 bits and wrap to signed, so $FFFFFFFF gives -1, while decimal
  // 2147483648 is refused. Leading spaces are accepted; a tab, a trailing space or a space after
  // the sign is not. Leading zeros never overflow.
  const IntCase cases[] = {
      {"12", 12},
      {"  12", 12},
      {"+12", 12},
      {"-12", -12},
      {"007", 7},
      {"-00", 0},
      {"$1F", 31},
      {"x1f", 31},
      {"X0A", 10},
      {"0x1F", 31},
      {"0X1f", 31},
      {"-$10", -16},
      {"$FFFFFFFF", -1},
      {"$80000000", INT32_MIN},
      {"$100000000", std::nullopt},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"00000000000000000012", 12},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"$", std::nullopt},
      {"0x", std::nullopt},
      {"- 1", std::nullopt},
      {"12 ", std::nullopt},
      {"1 2", std::nullopt},
      {"\t12", std::nullopt},
      {"abc", std::nullopt},
      {"0", 0},
      {"0x0", 0},
      {"0$1", std::nullopt},
      {"$G", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const IntCase& c : cases) {
    EXPECT_EQ(ParseIntegerText(c.text), c.value) << "text '" << c.text << "'";
  }
}

}  // namespace
}  // namespace quelor::platform
