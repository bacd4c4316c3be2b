#include "verify/signing_date.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "verify/crypto_error.h"

namespace quelor::verify {
namespace {

using namespace std::string_literals;

// 00:00 UTC of y-m-d as 100 ns units since 1601, computed through timegm.
uint64_t FileTimeOfDay(int y, int m, int d) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  const int64_t secondsSince1970 = static_cast<int64_t>(timegm(&tm));
  return static_cast<uint64_t>(secondsSince1970 + 11644473600LL) * 10000000ULL;
}

struct DateCase {
  const char* name;
  std::string field;
  std::string format;
  std::string separator;
  int y, m, d;          // the expected day, when it converts
  std::string failure;  // the expected failure text otherwise
};

void PrintTo(const DateCase& c, std::ostream* os) { *os << c.name; }

class SigningDate : public ::testing::TestWithParam<DateCase> {};

TEST_P(SigningDate, ConvertsOrFailsWithItsText) {
  const DateCase& c = GetParam();
  if (c.failure.empty()) {
    const platform::FILETIME ft = ConvertSigningDateField(c.field, c.format, c.separator);
    EXPECT_EQ(platform::FileTimeToU64(ft), FileTimeOfDay(c.y, c.m, c.d));
  } else {
    try {
      ConvertSigningDateField(c.field, c.format, c.separator);
      ADD_FAILURE() << "converted";
    } catch (const CryptoError& e) {
      // message(), not what(): a quoted NUL must not cut the text.
      EXPECT_EQ(e.message(), c.failure);
    }
  }
}

const char* const kMdy = "M/d/yyyy";
const char* const kDmy = "d/M/yyyy";

INSTANTIATE_TEST_SUITE_P(
    Fields, SigningDate,
    ::testing::Values(
        // Month-first format.
        DateCase{"MarchFifteenth", "3080315", kMdy, "/", 2008, 3, 15, ""},
        DateCase{"AfterSeventhIgnored", "3080315XYZ", kMdy, "/", 2008, 3, 15, ""},
        DateCase{"SixCharacters", "308031", kMdy, "/", 2008, 3, 1, ""},
        DateCase{"FirstDayOf1601", "-990101", kMdy, "/", 1601, 1, 1, ""},
        DateCase{"LastDayOf2699", "9991231", kMdy, "/", 2699, 12, 31, ""},
        DateCase{"HexYear", "$100704", kMdy, "/", 1716, 7, 4, ""},
        DateCase{"BlankBeforeYear", " 300315", kMdy, "/", 1730, 3, 15, ""},
        DateCase{"OtherSeparator", "3080315", kMdy, ".", 2008, 3, 15, ""},
        DateCase{"SeparatorEndingInBlank", "3080315", kMdy, "/ ", 2008, 3, 15, ""},
        // Blanks are skipped before a separator is looked for, so one that
        // begins with a blank is never found (the settings refuse it).
        DateCase{"SeparatorBeginningWithBlank", "3080315", kMdy, " ", 0, 0, 0, "'03 15 2008' is not a valid date"},
        DateCase{"LeapDay2008", "3080229", kMdy, "/", 2008, 2, 29, ""},
        DateCase{"LeapDay2000", "3000229", kMdy, "/", 2000, 2, 29, ""},
        DateCase{"DigitThenBlank", "3083 1 ", kMdy, "/", 2008, 3, 1, ""},
        DateCase{"BlankThenDigit", "308 3 1", kMdy, "/", 2008, 3, 1, ""},
        DateCase{"MonthThirteen", "3081345", kMdy, "/", 0, 0, 0, "'13/45/2008' is not a valid date"},
        DateCase{"NoLeapDay2007", "3070229", kMdy, "/", 0, 0, 0, "'02/29/2007' is not a valid date"},
        DateCase{"NoLeapDay1900", "2000229", kMdy, "/", 0, 0, 0, "'02/29/1900' is not a valid date"},
        DateCase{"AprilThirtyFirst", "3080431", kMdy, "/", 0, 0, 0, "'04/31/2008' is not a valid date"},
        DateCase{"MonthZero", "3080015", kMdy, "/", 0, 0, 0, "'00/15/2008' is not a valid date"},
        DateCase{"DayZero", "3080300", kMdy, "/", 0, 0, 0, "'03/00/2008' is not a valid date"},
        DateCase{"LetterInMonth", "3080a15", kMdy, "/", 0, 0, 0, "'0a/15/2008' is not a valid date"},
        DateCase{"SignInDay", "30803+1", kMdy, "/", 0, 0, 0, "'03/+1/2008' is not a valid date"},
        DateCase{"BlankMonth", "308  15", kMdy, "/", 0, 0, 0, "'  /15/2008' is not a valid date"},
        DateCase{"NoDay", "30803", kMdy, "/", 0, 0, 0, "'03//2008' is not a valid date"},
        DateCase{"YearOnly", "308", kMdy, "/", 0, 0, 0, "'//2008' is not a valid date"},
        DateCase{"LettersYear", "ABC0315", kMdy, "/", 0, 0, 0, "'ABC' is not a valid integer value"},
        DateCase{"TrailingBlankYear", "30 0315", kMdy, "/", 0, 0, 0, "'30 ' is not a valid integer value"},
        DateCase{"TwoCharacters", "30", kMdy, "/", 0, 0, 0, "'//1730' is not a valid date"},
        // The quoted part keeps every byte, a NUL too.
        DateCase{"NulInYear", "3\0" "80315"s, kMdy, "/", 0, 0, 0, "'3\0" "8' is not a valid integer value"s},
        DateCase{"NulInMonth", "308\0" "315"s, kMdy, "/", 0, 0, 0, "'\0" "3/15/2008' is not a valid date"s},
        // Day-first format: the parts swap places in the date text.
        DateCase{"DayFirst", "3080315", kDmy, "/", 2008, 3, 15, ""},
        DateCase{"DayFirstInvalid", "3081503", kDmy, "/", 0, 0, 0, "'03/15/2008' is not a valid date"},
        // Any other format builds no date text.
        DateCase{"OtherFormat", "3080315", "dd/MM/yyyy", "/", 0, 0, 0, "'' is not a valid date"},
        DateCase{"OtherFormatCase", "3080315", "m/d/yyyy", "/", 0, 0, 0, "'' is not a valid date"},
        DateCase{"OtherFormatYearFirst", "ABC0315", "dd/MM/yyyy", "/", 0, 0, 0,
                 "'ABC' is not a valid integer value"}),
    [](const ::testing::TestParamInfo<DateCase>& info) { return std::string(info.param.name); });

TEST(SigningDateEmpty, GivesZeroUnderEveryFormat) {
  for (const char* format : {kMdy, kDmy, "yyyy-MM-dd"}) {
    EXPECT_EQ(platform::FileTimeToU64(ConvertSigningDateField("", format, "/")), 0u) << format;
  }
}

TEST(SigningDateEpoch, FirstDayOf1601IsZero) {
  EXPECT_EQ(platform::FileTimeToU64(ConvertSigningDateField("-990101", kMdy, "/")), 0u);
}

}  // namespace
}  // namespace quelor::verify
