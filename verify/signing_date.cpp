#include "verify/signing_date.h"

#include <cstdint>
#include <optional>

#include "platform/os/int_text.h"
#include "verify/crypto_error.h"
#include "verify/cryptography.h"

namespace quelor::verify {

namespace {

// Reads a date text: number, separator, number, separator, year, then an
// optional separator and blanks. Blanks may stand before every number and
// separator, and the whole text must be used up.
class DateTextReader {
 public:
  DateTextReader(std::string_view text, std::string_view separator) : text_(text), sep_(separator) {}

  std::optional<uint32_t> Number() {
    SkipBlanks();
    const size_t start = pos_;
    uint32_t value = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      // Saturate: any value this large is not a date part anyway.
      if (value < 100000) value = value * 10 + static_cast<uint32_t>(text_[pos_] - '0');
      ++pos_;
    }
    if (pos_ == start) return std::nullopt;
    return value;
  }

  bool Separator() {
    SkipBlanks();
    if (sep_.empty() || text_.substr(pos_, sep_.size()) != sep_) return false;
    pos_ += sep_.size();
    return true;
  }

  // The optional trailing separator and blanks, then the end of the text.
  bool End() {
    Separator();
    SkipBlanks();
    return pos_ == text_.size();
  }

 private:
  void SkipBlanks() {
    while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
  }

  std::string_view text_;
  std::string_view sep_;
  size_t pos_ = 0;
};

bool IsLeapYear(uint32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

uint32_t DaysInMonth(uint32_t y, uint32_t m) {
  static constexpr uint32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// Days from 1601-01-01 to y-m-d of the proleptic Gregorian calendar.
int64_t DaysSince1601(uint32_t y, uint32_t m, uint32_t d) {
  int64_t days = 0;
  const int64_t years = static_cast<int64_t>(y) - 1601;
  days += years * 365 + years / 4 - years / 100 + years / 400;
  for (uint32_t i = 1; i < m; ++i) days += DaysInMonth(y, i);
  return days + (d - 1);
}

[[noreturn]] void InvalidDate(std::string_view dateText) {
  throw CryptoError("'" + std::string(dateText) + "' is not a valid date");
}

}  // namespace

platform::FILETIME ConvertSigningDateField(std::string_view field, std::string_view shortDateFormat,
                                           std::string_view dateSeparator) {
  if (field.empty()) return {};
  // Three characters of year less 1700, two of month, two of day; anything after them is ignored.
  field = field.substr(0, 7);
  const std::string_view yearPart = field.substr(0, 3);
  const std::string_view monthPart = field.size() > 3 ? field.substr(3, 2) : std::string_view();
  const std::string_view dayPart = field.size() > 5 ? field.substr(5, 2) : std::string_view();

  const std::optional<int32_t> yearLess1700 = platform::ParseIntegerText(yearPart);
  if (!yearLess1700) throw CryptoError("'" + std::string(yearPart) + "' is not a valid integer value");
  const std::string year = std::to_string(static_cast<int64_t>(*yearLess1700) + 1700);

  const bool monthFirst = shortDateFormat == "M/d/yyyy";
  const bool dayFirst = shortDateFormat == "d/M/yyyy";
  std::string dateText;
  if (monthFirst || dayFirst) {
    const std::string sep(dateSeparator);
    dateText = std::string(monthFirst ? monthPart : dayPart) + sep + std::string(monthFirst ? dayPart : monthPart) +
               sep + year;
  }
  if (dateText.empty()) InvalidDate(dateText);

  DateTextReader reader(dateText, dateSeparator);
  const std::optional<uint32_t> first = reader.Number();
  if (!first || !reader.Separator()) InvalidDate(dateText);
  const std::optional<uint32_t> second = reader.Number();
  if (!second || !reader.Separator()) InvalidDate(dateText);
  const std::optional<uint32_t> y = reader.Number();
  if (!y || !reader.End()) InvalidDate(dateText);
  const uint32_t m = monthFirst ? *first : *second;
  const uint32_t d = monthFirst ? *second : *first;
  if (*y < 1 || *y > 9999 || m < 1 || m > 12 || d < 1 || d > DaysInMonth(*y, m)) InvalidDate(dateText);
  // FILETIME counts from 1601; earlier days have no FILETIME.
  if (*y < 1601) InvalidDate(dateText);

  constexpr uint64_t kTicksPerDay = 864000000000ull;  // 100 ns units
  return platform::U64ToFileTime(static_cast<uint64_t>(DaysSince1601(*y, m, d)) * kTicksPerDay);
}

void tCryptography::ConvertSigningDate() {
  fSigningTime = {};
  fSigningTime = ConvertSigningDateField(fSigningDate, settings_.short_date_format, settings_.date_separator);
}

}  // namespace quelor::verify
