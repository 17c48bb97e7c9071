/*
 * Checks quantile() and summarize_pairs() on samples whose figures can be worked out by hand; the
 * bootstrap interval is held to bounds, not to exact values.
 */
#include "pair_stats.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace tessmerel::bench {
namespace {

TEST(BenchPairStats, QuantileInterpolatesBetweenSortedSamples) {
  // Sorted, 4, 1, 3, 2 at q 0.25 gives position 0.25 * 3 = 0.75, so 1 + 0.75 * (2 - 1) = 1.75. A q
  // outside 0..1 is clamped to an end sample.
  struct Case {
    std::vector<double> v;
    double q, want;
  } cases[] = {
      {{4, 1, 3, 2}, 0.0, 1},   {{4, 1, 3, 2}, 1.0, 4},  {{4, 1, 3, 2}, 0.5, 2.5},
      {{4, 1, 3, 2}, 0.25, 1.75}, {{7}, 0.75, 7},        {{10, 0}, 0.3, 3},
      {{1, 2, 3}, -1.0, 1},     {{1, 2, 3}, 2.0, 3},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(quantile(c.v, c.q), c.want) << "q " << c.q;
  EXPECT_TRUE(std::isnan(quantile({}, 0.5)));
}

TEST(BenchPairStats, SummaryHoldsMedianQuartilesAndAnIntervalAroundIt) {
  std::vector<double> v;
  // 401 is prime, so i * 37 % 401 takes each value 0..400 once, out of order: 200 gives the median
  // 1.0, 100 the quartile 0.95.
  for (int i = 0; i < 401; ++i) v.push_back(0.9 + 0.2 * double((i * 37) % 401) / 400.0);  // 0.9 .. 1.1
  const PairSummary s = summarize_pairs(v);
  EXPECT_EQ(s.pairs, 401u);
  EXPECT_NEAR(s.median, 1.0, 1e-12);
  EXPECT_NEAR(s.q1, 0.95, 1e-12);
  EXPECT_NEAR(s.q3, 1.05, 1e-12);
  EXPECT_LE(s.low, s.median);
  EXPECT_GE(s.high, s.median);
  // Uniform over 0.2 with 401 samples: the median's spread is about 0.005, its 95 % about ±0.01.
  EXPECT_GT(s.low, 0.98);
  EXPECT_LT(s.high, 1.02);
  // An interval collapsed onto the median would pass the checks above; these two demand some
  // width.
  EXPECT_LT(s.low, 0.999);
  EXPECT_GT(s.high, 1.001);
  const PairSummary again = summarize_pairs(v);
  EXPECT_EQ(again.low, s.low);
  EXPECT_EQ(again.high, s.high);
}

TEST(BenchPairStats, FewerPairsGiveAWiderInterval) {
  std::vector<double> many, few;
  for (int i = 0; i < 400; ++i) many.push_back(double((i * 7) % 100));
  for (int i = 0; i < 25; ++i) few.push_back(double((i * 7) % 100));
  const PairSummary a = summarize_pairs(many), b = summarize_pairs(few);
  EXPECT_LT(a.high - a.low, b.high - b.low);
}

TEST(BenchPairStats, NoPairsGiveNoFigures) {
  const PairSummary s = summarize_pairs({});
  EXPECT_EQ(s.pairs, 0u);
  // NaN equals nothing, itself included, hence isnan.
  for (double x : {s.median, s.q1, s.q3, s.low, s.high}) EXPECT_TRUE(std::isnan(x));
}

}  // namespace
}  // namespace tessmerel::bench
