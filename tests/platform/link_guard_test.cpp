// What the link guard's message may say, and when its page counts as the page on show; the
// redirect memory of a window. The guard itself runs in the real engine: gtk_link_guard_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/link_guard.h"
#include "platform/redirect_targets.h"

namespace tessmerel::platform {
namespace {

TEST(LinkGuardMessage, ReadsTheThreeKindsAndRefusesAnythingElse) {
  auto link = read_guarded_click(R"({"to":"https://docs.example/a?b=1","page":"http://127.0.0.1:4242/o/x","kind":"link"})");
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ(link->to, "https://docs.example/a?b=1");
  EXPECT_EQ(link->page, "http://127.0.0.1:4242/o/x");
  EXPECT_EQ(link->kind, GuardedKind::Link);
  EXPECT_EQ(read_guarded_click(R"({"kind":"form","to":"https://x.example/s?q=a","page":"about:blank"})")->kind,
            GuardedKind::Form);
  EXPECT_EQ(read_guarded_click(R"({"to":"https://x.example/s","page":"p","kind":"post"})")->kind,
            GuardedKind::PostedForm);

  struct Bad {
    std::string text;
    std::string error;
  };
  const std::vector<Bad> bad = {
      {"", "not JSON"},
      {R"(["https://x.example"])", "not an object"},
      {R"({"to":"https://x.example","page":"p"})", "`kind` is not link, form or post"},
      {R"({"to":"https://x.example","page":"p","kind":"Link"})", "`kind` is not link, form or post"},
      {R"({"to":"","page":"p","kind":"link"})", "`to` or `page` is missing"},
      {R"({"to":"https://x.example","kind":"link"})", "`to` or `page` is missing"},
      {R"({"to":"https://x.example","to":"https://y.example","page":"p","kind":"link"})", "a repeated field `to`"},
      {R"({"to":"https://x.example","page":"p","kind":"link","token":"t"})", "an unknown field `token`"},
      {R"({"to":["https://x.example"],"page":"p","kind":"link"})", "`to` is not a text"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    auto r = read_guarded_click(b.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().substr(0, b.error.size()), b.error);
  }
}

TEST(LinkGuardMessage, ThePageOnShowIsTheOneOfTheSameOrigin) {
  struct Case {
    std::string page, on_show;
    bool same;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:4242/o/a#x", "http://127.0.0.1:4242/o/b?y=1", true},
      {"http://LOCALHOST:80/a", "http://localhost/b", true},
      {"https://app.example/a", "https://app.example:443/", true},
      {"http://127.0.0.1:4242/", "http://127.0.0.1:4243/", false},
      {"http://127.0.0.1:4242/", "https://127.0.0.1:4242/", false},
      {"http://localhost:4242/", "http://127.0.0.1:4242/", false},
      {"tessmerel-app://shell/index.html#/a", "tessmerel-app://shell/index.html", true},
      {"about:blank", "about:blank", true},
      {"about:blank", "http://127.0.0.1:4242/", false},
      {"", "", false},
      // Read as the navigation policy reads addresses: what a browser follows raw after the
      // authority is no reason to take a page for another.
      {"http://127.0.0.1:4242/100%zz?a[0]=1#{x}", "http://127.0.0.1:4242/o/a|b", true},
      {"http://127.0.0.1:4242/a|b", "http://127.0.0.1:4243/a|b", false},
      {"http://127.0.0.1:42|42/", "http://127.0.0.1:4242/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page + " | " + c.on_show);
    EXPECT_EQ(is_page_on_show(c.page, c.on_show), c.same);
  }
}

// A port is read as its number: written with leading zeros or as the scheme's default, it is the
// same origin; another number, or one past 65535, is not.
TEST(LinkGuardOrigins, PortsAreComparedAsNumbers) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"http://h/", "http://h:80/x", true},
      {"http://h:00080/", "http://h/", true},
      {"https://h:443/", "https://h/", true},
      {"http://h:/", "http://h:80/", true},
      {"http://h:65535/", "http://h:65535/a", true},
      {"http://h:8080/", "http://h:80/", false},
      {"http://h:443/", "https://h/", false},
      {"http://h:65536/", "http://h:65536/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_same_web_origin(c.a, c.b), c.same) << c.a << " | " << c.b;
}

// Every origin is read as the navigation policy reads it: where the URL parser would stop an
// authority short and read the rest as a path, the host a browser connects to is another one,
// and the address has no origin to share with anyone.
TEST(LinkGuardOrigins, AnAuthorityReadOnlyInPartSharesNoOrigin) {
  struct Case {
    std::string page, other;
  };
  const std::vector<Case> cases = {
      {"http://10.1.2.3/", "http://10.1.2.3.evil.example/x.bin"},
      {"https://203.0.113.5/app", "https://203.0.113.5-evil.example/"},
      {"https://hosted.example/app", "https://x@hosted.example@evil.example/"},
      {"https://b/", "https://a@b@c"},
      {"http://h:1/", "http://h:1x"},
      {"http://[::1]/", "http://[::1]x/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page + " | " + c.other);
    EXPECT_FALSE(is_same_web_origin(c.page, c.other));
    EXPECT_FALSE(is_same_web_origin(c.other, c.page));
    EXPECT_FALSE(is_page_on_show(c.page, c.other));
    EXPECT_FALSE(is_page_on_show(c.other, c.page));
    // Neither the page's own origin nor a passed one lets the click through unjudged.
    EXPECT_FALSE(link_guard_leaves({}, c.page, c.other));
    const auto page_origin = c.page.substr(0, c.page.find('/', c.page.find("//") + 2));
    EXPECT_FALSE(link_guard_leaves({GuardPass{page_origin, ""}}, "tessmerel-app://shell/", c.other)) << page_origin;
  }
}

TEST(RedirectTargets, AnAddressAskedForDirectlyIsThePagesOwnAgainAndOnlyTheLastFewAreKept) {
  RedirectTargets t;
  t.reached_by_redirect("tessmerel://connect?to=box");
  EXPECT_TRUE(t.only_by_redirect("tessmerel://connect?to=box"));
  EXPECT_FALSE(t.only_by_redirect("tessmerel://connect?to=bo"));
  t.asked_directly("tessmerel://connect?to=box");
  EXPECT_FALSE(t.only_by_redirect("tessmerel://connect?to=box"));

  for (std::size_t i = 0; i <= RedirectTargets::kKept; ++i) t.reached_by_redirect("https://x.example/" + std::to_string(i));
  EXPECT_FALSE(t.only_by_redirect("https://x.example/0"));
  EXPECT_TRUE(t.only_by_redirect("https://x.example/1"));
  EXPECT_TRUE(t.only_by_redirect("https://x.example/" + std::to_string(RedirectTargets::kKept)));
  // A repeated redirect counts as the newest.
  t.reached_by_redirect("https://x.example/1");
  t.reached_by_redirect("https://x.example/new");
  EXPECT_TRUE(t.only_by_redirect("https://x.example/1"));
  EXPECT_FALSE(t.only_by_redirect("https://x.example/2"));
}

}  // namespace
}  // namespace tessmerel::platform
