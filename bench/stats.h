// Summaries of repeated benchmark measurements, and the lists of counts the
// benchmarks take as arguments.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace quelor::bench {

// The middle value (the mean of the two middle ones for an even count).
// values must not be empty.
inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline double Min(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }
inline double Max(const std::vector<double>& values) { return *std::max_element(values.begin(), values.end()); }

// The counts of a comma-separated argument such as "1,4,16", up to the first
// that is no number of at least 1 (so empty when the first is not).
inline std::vector<int> CountList(const char* text) {
  std::vector<int> counts;
  for (const char* s = text; *s != '\0';) {
    char* end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (end == s || v < 1) break;
    counts.push_back(static_cast<int>(v));
    s = *end == ',' ? end + 1 : end;
  }
  return counts;
}

}  // namespace quelor::bench
