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
  // A port followed by anything but a path is not a port.
  EXPECT_FALSE(parse_url("http://127.0.0.1:4100evil/x"));
  EXPECT_FALSE(parse_url("tessmerel-app://shell:x"));
  auto u = parse_url("http://127.0.0.1:4100/o/acme?x=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->path, "/o/acme");
  EXPECT_EQ(u->query, "x=1");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->origin(), "http://127.0.0.1:4100");
  EXPECT_EQ(parse_url("https://Example.TEST:443/")->origin(), "https://example.test");
}

// Escapes in a host are never decoded: an origin's text always reads back as the same origin,
// and nothing but our scheme's literal host "shell" is the shell origin.
TEST(ParseUrl, OriginsCannotBeForgedWithEscapes) {
  const auto shell = parse_url("tessmerel-app://shell/index.html");
  ASSERT_TRUE(shell);
  struct Case {
    const char* url;
    const char* origin;
  };
  const Case cases[] = {
      {"tessmerel-app://sh%65ll/index.html", "tessmerel-app://sh%65ll"},
      {"tessmerel-app://SH%65LL/", "tessmerel-app://sh%65ll"},
      {"hth.p://%23c/x", "hth.p://%23c"},
      {"x://%2Fshell/", "x://%2fshell"},
      {"tessmerel-app://%73hell", "tessmerel-app://%73hell"},
      {"http://a%40b.test:8080/", "http://a%40b.test:8080"},
      {"x://%CC/", "x://%cc"},
      {"http://ex%61mple.test/", "http://ex%61mple.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = parse_url(c.url);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->origin(), c.origin);
    auto back = parse_url(u->origin());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->host, u->host);
    EXPECT_TRUE(is_same_origin(*back, *u));
    EXPECT_FALSE(is_same_origin(*u, *shell));
  }
  EXPECT_TRUE(is_same_origin(*parse_url("TESSMEREL-APP://Shell/x"), *shell));
}

}  // namespace
}  // namespace tessmerel
