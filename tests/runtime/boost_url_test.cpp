// The one reader of outside addresses: where the URL parser would stop an authority short and
// read the rest as a path, the address is refused, so that no origin is taken from a host the
// browser would not connect to.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "runtime/boost_url.h"

namespace tessmerel::runtime {
namespace {

struct Authority {
  std::string host, port;
};

std::optional<Authority> authority_of(std::string_view text) {
  const auto u = parse_web_address(text);
  if (!u) return std::nullopt;
  return Authority{std::string(u->encoded_host()), std::string(u->port())};
}

TEST(ParseWebAddress, AnAuthorityTheParserWouldCutShortIsRefused) {
  const char* refused[] = {
      "http://10.1.2.3.evil.example/x.bin",   // an IPv4 address, then more of a name
      "https://203.0.113.5-evil.example/",
      "http://1.2.3.4.5/",
      "http://10.1.2.3:8080.evil/",           // the port, then more
      "http://h:1x",
      "http://h:80abc",
      "https://x@hosted.example@evil.example/",  // a second "@"
      "https://a@b@c",
      "http://a:b@c:1@d/",
      "http://[::1]x/",                       // an IP literal, then more
      "http://[v1.x]y/",
      "http://1.2.3.4%41/",                   // a name the parser begins as an IPv4 address
      "http://h:65536/",                      // a port no connection can use
      "http://h:99999999999999999999999/",
  };
  for (const char* text : refused) EXPECT_FALSE(parse_web_address(text)) << text;
}

TEST(ParseWebAddress, TheAuthorityIsAllUpToThePathQueryOrFragment) {
  struct Case {
    const char* text;
    const char* host;
    const char* port;
  } cases[] = {
      {"http://10.1.2.3/", "10.1.2.3", ""},
      {"http://10.1.2.3", "10.1.2.3", ""},
      {"http://10.1.2.3?x#y", "10.1.2.3", ""},
      {"http://10.1.2.3#.evil.example", "10.1.2.3", ""},
      {"https://hosted.example:443/app", "hosted.example", "443"},
      {"https://x@hosted.example/", "hosted.example", ""},
      {"http://h:/", "h", ""},
      {"http://h:00080/", "h", "00080"},
      {"http://h:65535/", "h", "65535"},
      {"http://[::1]:4242/a[1]", "[::1]", "4242"},
      {"http://256.1.1.1/", "256.1.1.1", ""},  // no IPv4 address: a name
      {"tessmerel-app://shell/index.html", "shell", ""},
  };
  for (const auto& c : cases) {
    const auto a = authority_of(c.text);
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(a->host, c.host) << c.text;
    EXPECT_EQ(a->port, c.port) << c.text;
  }
}

TEST(ParseWebAddress, AddressesWithoutAnAuthorityAreNotJudgedByOne) {
  for (const char* text : {"mailto:a@b?#", "mailto:a@b@c", "about:blank", "tessmerel:open?x=1"})
    EXPECT_TRUE(parse_web_address(text)) << text;
}

}  // namespace
}  // namespace tessmerel::runtime
