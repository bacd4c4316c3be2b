// Converts arbitrary signing date fields under fuzzed short date formats and
// date separators, and checks what the conversion promises:
// - it gives a point or fails with one of its two texts, nothing else; the
//   failure text quotes the year part, or the date text laid out by the
//   format (the empty text for any format but the two date formats);
// - an empty field gives 0; characters after the seventh change nothing;
// - a point is 00:00 UTC of a day from 1601 to 2699 whose year is the year
//   part plus 1700, and the field written plainly for that day (three digits,
//   two, two) converts to the same point;
// - "M/d/yyyy" and "d/M/yyyy" read the same field as the same day, or both
//   fail;
// - with a separator free of digits and blanks, a field whose month and day
//   parts hold only digits and blanks gives the day those digits name, the
//   same as with "/".
//
// Input layout: byte 0 picks the format (low 2 bits: 0 "M/d/yyyy", 1
// "d/M/yyyy", 2 a format text from the input, 3 "M/d/yyyy") and the separator
// length (bits 2 and 3: 0 to 3 bytes); then the separator bytes; then, for a
// format text, its length (one byte, up to 15) and its bytes; the rest is the
// field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/crypto.h"
#include "platform/os/int_text.h"
#include "verify/crypto_error.h"
#include "verify/signing_date.h"

namespace {

using quelor::platform::FileTimeToU64;
using quelor::platform::ParseIntegerText;
using quelor::verify::ConvertSigningDateField;
using quelor::verify::CryptoError;

constexpr std::string_view kMdy = "M/d/yyyy";
constexpr std::string_view kDmy = "d/M/yyyy";
constexpr uint64_t kTicksPerDay = 864000000000ull;
// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t kDays1601To1970 = 134774;

void Check(bool ok) {
  if (!ok) std::abort();
}

// A conversion's outcome: the point, or the failure text.
struct Outcome {
  std::optional<uint64_t> point;
  std::string failure;
  bool operator==(const Outcome&) const = default;
};

Outcome Convert(std::string_view field, std::string_view format, std::string_view separator) {
  try {
    return {FileTimeToU64(ConvertSigningDateField(field, format, separator)), {}};
  } catch (const CryptoError& e) {
    Check(!e.message().empty());
    return {std::nullopt, e.message()};
  }
}

struct Civil {
  int64_t y;
  unsigned m, d;
};

// The calendar day of a day count since 1970-01-01 (proleptic Gregorian),
// by eras of 400 years.
Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {m <= 2 ? y + 1 : y, m, d};
}

bool OnlyDigitsAndBlanks(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && (c < '0' || c > '9')) return false;
  }
  return true;
}

// The number the digits of s make (blanks left out); nothing without digits.
std::optional<unsigned> DigitsValue(std::string_view s) {
  std::optional<unsigned> v;
  for (char c : s) {
    if (c >= '0' && c <= '9') v = v.value_or(0) * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

std::string Pad(unsigned v, size_t width) {
  std::string s = std::to_string(v);
  return std::string(width - std::min(width, s.size()), '0') + s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.empty()) return 0;
  const uint8_t control = static_cast<uint8_t>(in[0]);
  in.remove_prefix(1);
  const size_t separator_length = std::min<size_t>((control >> 2) & 3, in.size());
  const std::string_view separator = in.substr(0, separator_length);
  in.remove_prefix(separator_length);
  std::string_view format = (control & 3) == 1 ? kDmy : kMdy;
  if ((control & 3) == 2) {
    const size_t length = in.empty() ? 0 : std::min<size_t>(static_cast<uint8_t>(in[0]) & 15, in.size() - 1);
    format = in.substr(in.empty() ? 0 : 1, length);
    in.remove_prefix(in.empty() ? 0 : 1 + length);
  }
  const std::string_view field = in;

  const Outcome got = Convert(field, format, separator);
  if (field.empty()) {
    Check(got.point == 0u);
    return 0;
  }
  Check(Convert(field.substr(0, 7), format, separator) == got);

  const std::string_view year_part = field.substr(0, 3);
  const std::string_view month_part = field.size() > 3 ? field.substr(3, 2) : std::string_view();
  const std::string_view day_part = field.size() > 5 ? field.substr(5, 2) : std::string_view();
  const std::optional<int32_t> year_less_1700 = ParseIntegerText(year_part);
  if (!year_less_1700) {
    Check(got.failure == "'" + std::string(year_part) + "' is not a valid integer value");
    return 0;
  }
  const int64_t year = int64_t{*year_less_1700} + 1700;
  Check(year >= 1601 && year <= 2699);

  const bool mdy = format == kMdy;
  if (!mdy && format != kDmy) {
    Check(got.failure == "'' is not a valid date");
    return 0;
  }
  if (!got.point) {
    const std::string sep(separator);
    const std::string date_text = std::string(mdy ? month_part : day_part) + sep +
                                  std::string(mdy ? day_part : month_part) + sep + std::to_string(year);
    Check(got.failure == "'" + date_text + "' is not a valid date");
  }

  // Both date formats read the field's month and day parts as the same day.
  Check(Convert(field, mdy ? kDmy : kMdy, separator).point == got.point);

  // A separator that cannot be taken for part of a number: parts of digits
  // and blanks convert exactly when their digits make a day, that day.
  const bool plain_separator =
      !separator.empty() && separator.find_first_of("0123456789 ") == std::string_view::npos;
  if (plain_separator && OnlyDigitsAndBlanks(month_part) && OnlyDigitsAndBlanks(day_part)) {
    Check(Convert(field, format, "/").point == got.point);
    if (got.point) {
      const Civil day = CivilFromDays(static_cast<int64_t>(*got.point / kTicksPerDay) - kDays1601To1970);
      Check(DigitsValue(month_part) == day.m && DigitsValue(day_part) == day.d);
    }
  }

  if (!got.point) return 0;
  Check(*got.point % kTicksPerDay == 0);
  const Civil day = CivilFromDays(static_cast<int64_t>(*got.point / kTicksPerDay) - kDays1601To1970);
  Check(day.y == year);
  const std::string year_text =
      year >= 1700 ? Pad(static_cast<unsigned>(year - 1700), 3) : "-" + Pad(static_cast<unsigned>(1700 - year), 2);
  const std::string plain = year_text + Pad(day.m, 2) + Pad(day.d, 2);
  Check(Convert(plain, format, "/").point == got.point);
  return 0;
}
