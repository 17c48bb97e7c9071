#pragma once
// The figures of a run that times two variants back to back in pairs: the median of the pairs'
// ratios (or differences), their quartiles, and a bootstrap interval of that median, so that one
// run says how far its median can be trusted.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "median.h"

namespace tessmerel::bench {

// The q-quantile (0 <= q <= 1) of `v`, linear between the two nearest samples; not a number when
// `v` is empty.
inline double quantile(std::vector<double> v, double q) {
  if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::sort(v.begin(), v.end());
  const double at = std::clamp(q, 0.0, 1.0) * double(v.size() - 1);
  const auto below = static_cast<std::size_t>(std::floor(at));
  const std::size_t above = std::min(below + 1, v.size() - 1);
  return v[below] + (v[above] - v[below]) * (at - double(below));
}

struct PairSummary {
  std::size_t pairs = 0;
  double median = std::numeric_limits<double>::quiet_NaN();
  double q1 = median, q3 = median;  // the quartiles of the pairs' figures
  double low = median, high = median;  // the bootstrap interval of the median
};

// Summarises the pairs' figures `v`; the interval holds the middle `level` of the medians of
// `resamples` resamples of `v` (drawn with replacement, from a fixed seed: the same samples give
// the same interval).
inline PairSummary summarize_pairs(const std::vector<double>& v, double level = 0.95, int resamples = 2000) {
  PairSummary s;
  s.pairs = v.size();
  if (v.empty()) return s;
  s.median = median(v);
  s.q1 = quantile(v, 0.25);
  s.q3 = quantile(v, 0.75);
  std::mt19937_64 draw(0x5eed);
  std::uniform_int_distribution<std::size_t> pick(0, v.size() - 1);
  std::vector<double> medians, sample(v.size());
  medians.reserve(std::size_t(std::max(resamples, 1)));
  for (int r = 0; r < resamples; ++r) {
    for (double& x : sample) x = v[pick(draw)];
    medians.push_back(median(sample));
  }
  const double tail = (1.0 - level) / 2;
  s.low = quantile(medians, tail);
  s.high = quantile(medians, 1.0 - tail);
  return s;
}

}  // namespace tessmerel::bench
