#include "shell/core/url.h"

#include <gtest/gtest.h>

namespace tessmerel {
namespace {

TEST(SameOrigin, ComparesSchemeHostAndEffectivePort) {
  struct Case { const char* a; const char* b; bool same; };
  const Case cases[] = {
      {"http://127.0.0.1/x", "http://127.0.0.1:80/y?z", true},
      {"http://127.0.0.1/", "https://127.0.0.1/", false},
      {"http://127.0.0.1:8080/", "http://127.0.0.1/", false},
      {"HTTP://LocalHost:4100/a", "http://localhost:4100/b#c", true},
      {"https://example.test:443/", "https://example.test/", true},
      {"tessmerel-app://shell/index.html#/starting", "tessmerel-app://shell/", true},
      {"tessmerel-app://shell/", "tessmerel-app://other/", false},
      {"tessmerel-app://shell:7/", "tessmerel-app://shell/", false},
      {"about:blank", "about:srcdoc", true},
  };
  for (const auto& c : cases) {
    auto a = parse_url(c.a);
    auto b = parse_url(c.b);
    ASSERT_TRUE(a && b) << c.a << " / " << c.b;
    EXPECT_EQ(is_same_origin(*a, *b), c.same) << c.a << " / " << c.b;
  }
}

TEST(ParseUrl, RefusesWhatIsNotAnAbsoluteAddress) {
  EXPECT_FALSE(parse_url("/relative/path"));
  EXPECT_FALSE(parse_url("http://host:99999/"));
  EXPECT_FALSE(parse_url("not a url"));
  auto u = parse_url("http://127.0.0.1:4100/o/acme?x=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->path, "/o/acme");
  EXPECT_EQ(u->query, "x=1");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->origin(), "http://127.0.0.1:4100");
  EXPECT_EQ(parse_url("https://Example.TEST:443/")->origin(), "https://example.test");
}

}  // namespace
}  // namespace tessmerel
