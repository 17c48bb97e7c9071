#pragma once
// The median every benchmark reports: the middle sample, or the mean of the two middle ones when
// the count is even; not a number when there is no sample (printed as "nan", never as a figure).
#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

namespace tessmerel::bench {

inline double median(std::vector<double> v) {
  if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
  const auto middle = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), middle, v.end());
  if (v.size() % 2 == 1) return *middle;
  return (*middle + *std::max_element(v.begin(), middle)) / 2;
}

}  // namespace tessmerel::bench
