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

// What the engine hands over raw, as browsers follow it, is read as its escapes (RFC 3986's
// form) after the authority; the origin is the one a browser sees. A host, user info or port that
// RFC 3986 refuses, and any space, control character or byte that is no UTF-8, refuse the text.
TEST(ParseUrl, ReadsAddressesAsABrowserDoes) {
  struct Case {
    const char* text;
    const char* origin;  // null: refused
    const char* path;
    const char* query;     // null: none
    const char* fragment;  // null: none
  };
  const Case cases[] = {
      {"https://Docs.Example/a|b", "https://docs.example", "/a%7Cb", nullptr, nullptr},
      {"https://docs.example/x?family=A|B", "https://docs.example", "/x", "family=A%7CB", nullptr},
      {"https://docs.example/x?a[0]=1&b={2}", "https://docs.example", "/x", "a%5B0%5D=1&b=%7B2%7D", nullptr},
      {"https://docs.example/x#sec{1}", "https://docs.example", "/x", nullptr, "sec%7B1%7D"},
      {"https://docs.example/x#a#b[1]", "https://docs.example", "/x", nullptr, "a%23b%5B1%5D"},
      {"https://docs.example/100%zz", "https://docs.example", "/100%25zz", nullptr, nullptr},
      {"https://docs.example/100%4", "https://docs.example", "/100%254", nullptr, nullptr},
      {"https://docs.example/%41%e9?q=%", "https://docs.example", "/%41%e9", "q=%25", nullptr},
      {"https://docs.example/^`\\\"<>?^`\\", "https://docs.example", "/%5E%60%5C%22%3C%3E", "%5E%60%5C", nullptr},
      {"https://docs.example/caf\xc3\xa9?q=\xc3\xa9#\xc3\xa9", "https://docs.example", "/caf%C3%A9", "q=%C3%A9", "%C3%A9"},
      {"http://127.0.0.1:4242/search?tags[]=a", "http://127.0.0.1:4242", "/search", "tags%5B%5D=a", nullptr},
      {"http://[::1]:4242/a[1]", "http://[::1]:4242", "/a%5B1%5D", nullptr, nullptr},
      {"http://evil.example#@127.0.0.1:4242/", "http://evil.example", "", nullptr, "@127.0.0.1:4242/"},
      {"http://127.0.0.1:4242@evil.example/", "http://evil.example", "/", nullptr, nullptr},
      {"http://h:00080/", "http://h", "/", nullptr, nullptr},
      {"http://h:65535/", "http://h:65535", "/", nullptr, nullptr},
      {"http://h:/", "http://h", "/", nullptr, nullptr},
      {"http://h:65536/", nullptr, nullptr, nullptr, nullptr},
      // Refused: what a host, user info or port cannot hold, and text that is no address.
      {"https://docs|example/", nullptr, nullptr, nullptr, nullptr},
      {"https://docs{1}.example/", nullptr, nullptr, nullptr, nullptr},
      {"https://docs%zz.example/", nullptr, nullptr, nullptr, nullptr},
      {"https://docs example/", nullptr, nullptr, nullptr, nullptr},
      {"https://docs.example\\@127.0.0.1:4242/", nullptr, nullptr, nullptr, nullptr},
      {"http://127.0.0.1:4242\\@evil.example/", nullptr, nullptr, nullptr, nullptr},
      {"http://a@b@127.0.0.1:4242/", nullptr, nullptr, nullptr, nullptr},
      {"http://[::1|]/", nullptr, nullptr, nullptr, nullptr},
      {"http://127.0.0.1:42|42/", nullptr, nullptr, nullptr, nullptr},
      {"https://docs.example/a b", nullptr, nullptr, nullptr, nullptr},
      {"https://docs.example/a\x01" "b", nullptr, nullptr, nullptr, nullptr},
      {"https://docs.example/a\tb", nullptr, nullptr, nullptr, nullptr},
      {"https://docs.example/a\x7f", nullptr, nullptr, nullptr, nullptr},
      {"https://docs.example/\xdd", nullptr, nullptr, nullptr, nullptr},
      {"|https://docs.example/", nullptr, nullptr, nullptr, nullptr},
      {"/a|b", nullptr, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto u = parse_url(c.text);
    if (!c.origin) {
      EXPECT_FALSE(u);
      continue;
    }
    ASSERT_TRUE(u);
    EXPECT_EQ(u->text, c.text);
    EXPECT_EQ(u->origin(), c.origin);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->query, c.query ? std::optional<std::string>(c.query) : std::nullopt);
    EXPECT_EQ(u->fragment, c.fragment ? std::optional<std::string>(c.fragment) : std::nullopt);
  }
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
