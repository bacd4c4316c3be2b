// Summaries of repeated benchmark measurements.
#pragma once

#include <algorithm>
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

}  // namespace quelor::bench
