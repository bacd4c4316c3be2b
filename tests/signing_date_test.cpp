/*
 * Checks ConvertSigningDateField, which turns a compact date field into a FILETIME through an
 * intermediate date text laid out by a format and a separator. One parameterized test runs the
 * whole table: a row either names the expected day, compared with a value computed independently
 * through timegm, or the exact failure text carried by CryptoError. Two small tests at the end
 * cover the results that are zero, the empty field and the first day of 1601.
 */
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
  // Zeroed, so the hour, minute and second stay at midnight.
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so 1601 becomes -299 and March becomes 2.
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  // timegm reads the fields as UTC, where mktime would shift the result by the machine's time
  // zone. It also normalizes impossible days instead of failing, so callers must pass a real date;
  // rows that expect a failure never get here. Days before 1970 come out negative, hence the
  // signed type.
  const int64_t secondsSince1970 = static_cast<int64_t>(timegm(&tm));
  // The constant is the number of seconds from 1601 to 1970. For 2008-03-15, 1205539200 +
  // 11644473600 = 12850012800 seconds, times ten million ticks per second. For 1601-01-01 the two
  // terms cancel to 0.
  return static_cast<uint64_t>(secondsSince1970 + 11644473600LL) * 10000000ULL;
}

// One table row. The rows use designated initializers, which C++ requires in declaration order, so
// reordering these members means reordering the table.
struct DateCase {
  // Becomes the test's name suffix, so it must be unique and hold only letters, digits and
  // underscores, as GoogleTest demands.
  const char* name;
  // A std::string rather than a char pointer, because some rows hold a NUL inside the field and
  // its length must survive.
  std::string field;
  std::string format;
  std::string separator;
  int y, m, d;          // the expected day, when it converts
  // Empty means the row must convert, so this member also selects the branch the test takes; y, m
  // and d are ignored when it is set.
  std::string failure;  // the expected failure text otherwise
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DateCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const DateCase& c, std::ostream* os) { *os << c.name; }

class SigningDate : public ::testing::TestWithParam<DateCase> {};

TEST_P(SigningDate, ConvertsOrFailsWithItsText) {
  const DateCase& c = GetParam();
  if (c.failure.empty()) {
    const platform::FILETIME ft = ConvertSigningDateField(c.field, c.format, c.separator);
    // Both sides are compared as 64-bit counts, so a wrong time of day fails just as a wrong day
    // does.
    EXPECT_EQ(platform::FileTimeToU64(ft), FileTimeOfDay(c.y, c.m, c.d));
  } else {
    try {
      ConvertSigningDateField(c.field, c.format, c.separator);
      // Reached only when the call returned; a row expecting a failure must not pass because
      // nothing was thrown.
      ADD_FAILURE() << "converted";
    } catch (const CryptoError& e) {
      // message(), not what(): a quoted NUL must not cut the text.
      EXPECT_EQ(e.message(), c.failure);
    }
  }
}

// The format is matched whole and by case: the table shows that m/d/yyyy and dd/MM/yyyy are not
// taken as variants of these two.
const char* const kMdy = "M/d/yyyy";
const char* const kDmy = "d/M/yyyy";

// The rows show the field cut by position: three characters of year offset from 1700, two of
// month, two of day. So 3080315 is 308 + 1700 = 2008, March 15, -99 gives 1601 and $10, read as
// hex, gives 1716. The year is converted first, which is why ABC fails with the integer message
// even under an unsupported format. Literals with a NUL are split after it, since \0315 would be
// read as the octal escape \031 followed by 5.
INSTANTIATE_TEST_SUITE_P(
    Fields, SigningDate,
    ::testing::Values(
        // Month-first format.
        DateCase{.name = "MarchFifteenth", .field = "3080315", .format = kMdy, .separator = "/",
                 .y = 2008, .m = 3, .d = 15, .failure = ""},
        DateCase{.name = "AfterSeventhIgnored", .field = "3080315XYZ", .format = kMdy, .separator = "/",
                 .y = 2008, .m = 3, .d = 15, .failure = ""},
        DateCase{.name = "SixCharacters", .field = "308031", .format = kMdy, .separator = "/",
                 .y = 2008, .m = 3, .d = 1, .failure = ""},
        DateCase{.name = "FirstDayOf1601", .field = "-990101", .format = kMdy, .separator = "/",
                 .y = 1601, .m = 1, .d = 1, .failure = ""},
        DateCase{.name = "LastDayOf2699", .field = "9991231", .format = kMdy, .separator = "/",
                 .y = 2699, .m = 12, .d = 31, .failure = ""},
        DateCase{.name = "HexYear", .field = "$100704", .format = kMdy, .separator = "/",
                 .y = 1716, .m = 7, .d = 4, .failure = ""},
        DateCase{.name = "BlankBeforeYear", .field = " 300315", .format = kMdy, .separator = "/",
                 .y = 1730, .m = 3, .d = 15, .failure = ""},
        DateCase{.name = "OtherSeparator", .field = "3080315", .format = kMdy, .separator = ".",
                 .y = 2008, .m = 3, .d = 15, .failure = ""},
        DateCase{.name = "SeparatorEndingInBlank", .field = "3080315", .format = kMdy, .separator = "/ ",
                 .y = 2008, .m = 3, .d = 15, .failure = ""},
        // Blanks are skipped before a separator is looked for, so one that
        // begins with a blank is never found (the settings refuse it).
        DateCase{.name = "SeparatorBeginningWithBlank", .field = "3080315", .format = kMdy, .separator = " ",
                 .y = 0, .m = 0, .d = 0, .failure = "'03 15 2008' is not a valid date"},
        DateCase{.name = "LeapDay2008", .field = "3080229", .format = kMdy, .separator = "/",
                 .y = 2008, .m = 2, .d = 29, .failure = ""},
        DateCase{.name = "LeapDay2000", .field = "3000229", .format = kMdy, .separator = "/",
                 .y = 2000, .m = 2, .d = 29, .failure = ""},
        DateCase{.name = "DigitThenBlank", .field = "3083 1 ", .format = kMdy, .separator = "/",
                 .y = 2008, .m = 3, .d = 1, .failure = ""},
        DateCase{.name = "BlankThenDigit", .field = "308 3 1", .format = kMdy, .separator = "/",
                 .y = 2008, .m = 3, .d = 1, .failure = ""},
        DateCase{.name = "MonthThirteen", .field = "3081345", .format = kMdy, .separator = "/",
                 .y = 0, .m = 0, .d = 0, .failure = "'13/45/2008' is not a valid date"},
        DateCase{.name = "NoLeapDay2007", .field = "3070229", .format = kMdy, .separator = "/",
                 .y = 0, .m = 0, .d = 0, .failure = "'02/29/2007' is not a valid date"},
        DateCase{.name = "NoLeapDay1900", .field = "2000229", .format = kMdy, .separator = "/",
                 .y = 0, .m = 0, .d = 0, .failure = "'02/29/1900' is not a valid date"},
        DateCase{.name = "AprilThirtyFirst", .field = "3080431", .format = kMdy, .separator = "/",
                 .y = 0, .m = 0, .d = 0, .failure = "'04/31/2008' is not a valid date"},
        DateCase{.name = "MonthZero", .field = "3080015", .format = kMdy, .separator = "/",
                 .y = 0, .m = 0, .d = 0, .failure = "'00/15/2008' is not a valid date"},
        DateCase{.name = "DayZero", .field = "3080300", .format = kMdy, .separator = "/",
                 .y = 0, .m = 0, .d = 0, .failure = "'03/00/2008' is not a valid date"},
        DateCase{.name = "LetterInMonth", .field = "3080a15", .format = kMdy, .separator = "/",
                 .y = 0, .m = 0, .d = 0, .failure = "'0a/15/2008' is not a valid date"},
        DateCase{.name = "SignInDay", .field = "30803+1", .format = kMdy, .separator = "/",
                 .y = 0, .m = 0, .d = 0, .failure = "'03/+1/2008' is not a valid date"},
        DateCase{.name = "BlankMonth", .field = "308  15", .format = kMdy, .separator = "/",
                 .y = 0, .m = 0, .d = 0, .failure = "'  /15/2008' is not a valid date"},
        DateCase{.name = "NoDay", .field = "30803", .format = kMdy, .separator = "/",
                 .y = 0, .m = 0, .d = 0, .failure = "'03//2008' is not a valid date"},
        DateCase{.name = "YearOnly", .field = "308", .format = kMdy, .separator = "/",
                 .y = 0, .m = 0, .d = 0, .failure = "'//2008' is not a valid date"},
        DateCase{.name = "LettersYear", .field = "ABC0315", .format = kMdy, .separator = "/",
                 .y = 0, .m = 0, .d = 0, .failure = "'ABC' is not a valid integer value"},
        DateCase{.name = "TrailingBlankYear", .field = "30 0315", .format = kMdy, .separator = "/",
                 .y = 0, .m = 0, .d = 0, .failure = "'30 ' is not a valid integer value"},
        DateCase{.name = "TwoCharacters", .field = "30", .format = kMdy, .separator = "/",
                 .y = 0, .m = 0, .d = 0, .failure = "'//1730' is not a valid date"},
        // The quoted part keeps every byte, a NUL too.
        DateCase{.name = "NulInYear", .field = "3\0" "80315"s, .format = kMdy, .separator = "/",
                 .y = 0, .m = 0, .d = 0, .failure = "'3\0" "8' is not a valid integer value"s},
        DateCase{.name = "NulInMonth", .field = "308\0" "315"s, .format = kMdy, .separator = "/",
                 .y = 0, .m = 0, .d = 0, .failure = "'\0" "3/15/2008' is not a valid date"s},
        // Day-first format: the parts swap places in the date text.
        DateCase{.name = "DayFirst", .field = "3080315", .format = kDmy, .separator = "/",
                 .y = 2008, .m = 3, .d = 15, .failure = ""},
        DateCase{.name = "DayFirstInvalid", .field = "3081503", .format = kDmy, .separator = "/",
                 .y = 0, .m = 0, .d = 0, .failure = "'03/15/2008' is not a valid date"},
        // Any other format builds no date text.
        DateCase{.name = "OtherFormat", .field = "3080315", .format = "dd/MM/yyyy", .separator = "/",
                 .y = 0, .m = 0, .d = 0, .failure = "'' is not a valid date"},
        DateCase{.name = "OtherFormatCase", .field = "3080315", .format = "m/d/yyyy", .separator = "/",
                 .y = 0, .m = 0, .d = 0, .failure = "'' is not a valid date"},
        DateCase{.name = "OtherFormatYearFirst", .field = "ABC0315", .format = "dd/MM/yyyy", .separator = "/",
                 .y = 0, .m = 0, .d = 0, .failure = "'ABC' is not a valid integer value"}),
    [](const ::testing::TestParamInfo<DateCase>& info) { return std::string(info.param.name); });

// The third format is one that would fail a filled field, so this shows that an empty field is
// answered before the format matters.
TEST(SigningDateEmpty, GivesZeroUnderEveryFormat) {
  for (const char* format : {kMdy, kDmy, "yyyy-MM-dd"}) {
    EXPECT_EQ(platform::FileTimeToU64(ConvertSigningDateField("", format, "/")), 0u) << format;
  }
}

// Compared with a literal 0, so the epoch does not rest on FileTimeOfDay alone. An empty field
// gives the same 0, so the result cannot tell the two apart.
TEST(SigningDateEpoch, FirstDayOf1601IsZero) {
  EXPECT_EQ(platform::FileTimeToU64(ConvertSigningDateField("-990101", kMdy, "/")), 0u);
}

}  // namespace
}  // namespace quelor::verify
