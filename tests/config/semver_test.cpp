/*
 * Checks parsing, printing and ordering of semantic versions. Texts are either parsed into a
 * SemVer or handed to compare_versions and is_newer_version, which give no order and false when a
 * text does not parse.
 */
#include <gtest/gtest.h>

#include "config/semver.h"

namespace tessmerel::config {
namespace {

TEST(SemVer, ParsesValidVersionsAndPrintsThemBack) {
  struct Case {
    const char* text;
    std::uint64_t major, minor, patch;
    std::vector<std::string> pre, build;
  };
  // Identifiers split at dots only, so the hyphens in 10000aaa-kk-0 stay and that build has five
  // parts. 0A is legal because the ban on leading zeros covers purely numeric identifiers. The
  // last case is the largest 64-bit value.
  const Case cases[] = {
      {"1.2.4", 1, 2, 4, {}, {}},
      {"0.0.0", 0, 0, 0, {}, {}},
      {"10.20.30", 10, 20, 30, {}, {}},
      {"1.0.0-rc.1", 1, 0, 0, {"rc", "1"}, {}},
      {"1.0.0-alpha-a.b-c", 1, 0, 0, {"alpha-a", "b-c"}, {}},
      {"1.0.0-0A.is.legal", 1, 0, 0, {"0A", "is", "legal"}, {}},
      {"1.0.0+20130313144700", 1, 0, 0, {}, {"20130313144700"}},
      {"1.0.0-beta+exp.sha.5114f85", 1, 0, 0, {"beta"}, {"exp", "sha", "5114f85"}},
      {"1.0.0+0.build.1-rc.10000aaa-kk-0.1", 1, 0, 0, {}, {"0", "build", "1-rc", "10000aaa-kk-0", "1"}},
      {"18446744073709551615.0.0", 18446744073709551615ull, 0, 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = SemVer::parse(c.text);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
    EXPECT_EQ(v->pre, c.pre);
    EXPECT_EQ(v->build, c.build);
    EXPECT_EQ(v->to_string(), c.text);
  }
}

TEST(SemVer, RejectsInvalidTexts) {
  // 18446744073709551616 is one more than 64 bits can hold and must be refused, not wrapped to 0.
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "v1.2.3", " 1.2.3", "1.2.3 ", "01.2.3", "1.02.3", "1.2.03",
                           "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b", "1.2.3-a_b", "1.2.3+a..b", "1.2.-3",
                           "-1.2.3", "1.2.3-rc.1+", "a.b.c", "18446744073709551616.0.0", "1.2.3\n"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(SemVer::parse(text).has_value());
  }
}

TEST(SemVer, FollowsPrecedenceIncludingPreReleases) {
  // Strictly ascending, so a position stands for a rank. Numeric parts compare as numbers: beta.2
  // comes before beta.11, and 1.2.4 before 1.10.0.
  const char* ordered[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                           "1.0.0-beta.11", "1.0.0-rc.1",   "1.0.0",            "1.0.1",      "1.1.0",
                           "1.2.4",        "1.10.0",        "2.0.0-0",          "2.0.0",      "10.0.0"};
  const std::size_t n = std::size(ordered);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      SCOPED_TRACE(std::string(ordered[i]) + " vs " + ordered[j]);
      auto c = compare_versions(ordered[i], ordered[j]);
      ASSERT_TRUE(c.has_value());
      // Every pair is tried in both directions, 15 × 15 = 225, including each text against itself,
      // which must compare equal and not newer.
      EXPECT_EQ(*c, i <=> j);
      EXPECT_EQ(is_newer_version(ordered[i], ordered[j]), i > j);
    }
  }
}

TEST(SemVer, IgnoresBuildMetadataWhenComparing) {
  // Equality here means equal precedence, so two equal versions can still print differently.
  EXPECT_EQ(*SemVer::parse("1.2.4+a"), *SemVer::parse("1.2.4+b"));
  EXPECT_EQ(*SemVer::parse("1.2.4+a"), *SemVer::parse("1.2.4"));
  EXPECT_FALSE(is_newer_version("1.2.4+zzz", "1.2.4"));
  EXPECT_LT(*SemVer::parse("1.2.4-rc.1+build.9"), *SemVer::parse("1.2.4"));
}

TEST(SemVer, ComparingAnUnparsableTextGivesNothing) {
  EXPECT_FALSE(compare_versions("1.2.4", "latest").has_value());
  EXPECT_FALSE(compare_versions("", "1.2.4").has_value());
  // False covers both "not newer" and "cannot tell", whichever side fails to parse;
  // compare_versions keeps the two apart.
  EXPECT_FALSE(is_newer_version("2.0", "1.2.4"));
  EXPECT_FALSE(is_newer_version("2.0.0", "garbage"));
}

}  // namespace
}  // namespace tessmerel::config
