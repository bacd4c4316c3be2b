// The signing date field (seven characters: the year less 1700 in three, the
// month in two, the day in two) as a point in time: 00:00 UTC of that day.
// The conversion goes through a date text laid out like the machine's short
// date format, so only "M/d/yyyy" and "d/M/yyyy" convert.
#pragma once

#include <string>
#include <string_view>

#include "platform/crypto/crypto.h"

namespace quelor::verify {

// Converts field; an empty field gives 0. Throws CryptoError with
// "'<year part>' is not a valid integer value" or "'<date text>' is not a
// valid date". Only the first seven characters are read.
platform::FILETIME ConvertSigningDateField(std::string_view field, std::string_view shortDateFormat,
                                           std::string_view dateSeparator);

}  // namespace quelor::verify
