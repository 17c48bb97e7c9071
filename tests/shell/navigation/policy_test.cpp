#include "shell/navigation/policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessmerel {
namespace {

NavState known_places(bool with_origins = true) {
  NavState nav;
  nav.shell_origins = build_shell_origins();
  if (with_origins) {
    nav.local_origin = parse_url("http://127.0.0.1:4242/");
    nav.distant_origin = parse_url("http://127.0.0.1:5555/");
    nav.hosted_origin = parse_url("https://app.tessmerel.test/");
  }
  return nav;
}

struct Case {
  std::string url;
  bool signed_in;
  NavVerdict verdict;
};

NavVerdict allow(OriginClass c) { return NavAllow{c}; }
NavVerdict browser(std::string url) { return NavOpenInBrowser{std::move(url)}; }
NavVerdict block(std::string_view reason) { return NavBlock{std::string(reason)}; }

TEST(NavigationPolicy, VerdictsByScheme) {
  const NavState nav = known_places();
  const std::vector<Case> cases = {
      {"tessmerel-app://shell/index.html#/welcome", false, allow(OriginClass::Shell)},
      {"TESSMEREL-APP://SHELL/index.html", false, allow(OriginClass::Shell)},
      {"tessmerel-app://other/index.html", false, block("a tessmerel-app:// URL that is not the app")},
      {"http://127.0.0.1:4242/o/team1", false, allow(OriginClass::LocalWorkbench)},
      {"http://127.0.0.1:4243/o/team1", false, browser("http://127.0.0.1:4243/o/team1")},
      {"http://localhost:4242/", false, browser("http://localhost:4242/")},
      {"https://127.0.0.1:4242/", false, browser("https://127.0.0.1:4242/")},
      {"http://127.0.0.1:5555/x", false, allow(OriginClass::DistantWorkbench)},
      {"https://app.tessmerel.test/workspace", false, browser("https://app.tessmerel.test/workspace")},
      {"https://app.tessmerel.test/workspace", true, allow(OriginClass::HostedApp)},
      {"https://app.tessmerel.test:443/workspace", true, allow(OriginClass::HostedApp)},
      {"https://docs.example/page?q=1", true, browser("https://docs.example/page?q=1")},
      {"mailto:someone@example.test", false, browser("mailto:someone@example.test")},
      {"about:blank", false, allow(OriginClass::Inline)},
      {"about:srcdoc", false, allow(OriginClass::Inline)},
      {"about:settings", false, block(kBlockScheme)},
      {"about:#", false, block(kBlockScheme)},
      {"about:\x07", false, block(kBlockScheme)},
      {"about:\x80", false, block(kBlockScheme)},
      {"blob:http://127.0.0.1:4242/5a0c", false, allow(OriginClass::Inline)},
      {"blob:https://app.tessmerel.test/5a0c", false, block(kBlockForeignBlob)},
      {"blob:https://app.tessmerel.test/5a0c", true, allow(OriginClass::Inline)},
      {"blob:https://evil.example/5a0c", false, block(kBlockForeignBlob)},
      {"blob:not a url", false, block(kBlockScheme)},
      {"blob:nothing", false, block(kBlockForeignBlob)},
      {"data:text/html,<b>x</b>", false, block(kBlockScheme)},
      {"file:///etc/passwd", false, block(kBlockScheme)},
      {"ws://127.0.0.1:4242/socket", false, block(kBlockScheme)},
      {"javascript:alert(1)", false, block(kBlockScheme)},
      {"tessmerel://local", false, NavRoute{LocalLink{}}},
      {"Tessmerel://open?path=/o/x", false, NavRoute{OpenLink{"/o/x"}}},
      {"tessmerel://nowhere", false, block(kBlockOutsideGrammar)},
      {"tessmerel:?", false, block(kBlockOutsideGrammar)},
      // Not read as our links: a raw space, another scheme that begins the same, no ":".
      {"tessmerel://open?path=/a b", false, block(kBlockScheme)},
      {"tessmerelx://local", false, block(kBlockScheme)},
      {"tessmerel", false, block(kBlockScheme)},
      {"not a url", false, block(kBlockScheme)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_navigation(c.url, nav, c.signed_in), c.verdict) << c.url << " signed in " << c.signed_in;
  }
}

TEST(NavigationPolicy, WithNoOriginKnownOnlyOurOwnPagesStay) {
  const NavState nav = known_places(false);
  EXPECT_EQ(decide_navigation("tessmerel-app://shell/index.html", nav, true), allow(OriginClass::Shell));
  for (const char* url : {"http://127.0.0.1:4242/", "https://app.tessmerel.test/workspace", "http://localhost/"})
    EXPECT_EQ(decide_navigation(url, nav, true), browser(url)) << url;
}

TEST(NavigationPolicy, AnOriginKnownTwiceTakesTheEarlierClass) {
  NavState nav = known_places();
  nav.hosted_origin = nav.local_origin;
  EXPECT_EQ(classify_origin(*parse_url("http://127.0.0.1:4242/x"), nav, true), OriginClass::LocalWorkbench);
  nav.distant_origin = nav.local_origin;
  EXPECT_EQ(classify_origin(*parse_url("http://127.0.0.1:4242/x"), nav, true), OriginClass::LocalWorkbench);
}

TEST(NavigationPolicy, HostedSignInPage) {
  const NavState nav = known_places();
  for (const char* url : {"https://app.tessmerel.test/login", "https://app.tessmerel.test/login?next=x",
                          "https://app.tessmerel.test/login/sso"})
    EXPECT_TRUE(is_hosted_sign_in_page(*parse_url(url), nav)) << url;
  for (const char* url : {"https://app.tessmerel.test/loginx", "https://app.tessmerel.test/login-help",
                          "https://other.test/login", "http://127.0.0.1:4242/login"})
    EXPECT_FALSE(is_hosted_sign_in_page(*parse_url(url), nav)) << url;
}

using Passes = std::vector<platform::GuardPass>;

// The guard's passes are the places `main` may show as the sign-in stands, the hosted sign-in
// page held back while signed in; they follow every change of the places and the sign-in.
TEST(NavigationPolicy, TheLinkGuardPassesWhatMainMayShow) {
  NavState nav = known_places();
  const Passes signed_out = {{"tessmerel-app://shell", ""}, {"http://127.0.0.1:4242", ""}, {"http://127.0.0.1:5555", ""}};
  EXPECT_EQ(link_guard_passes(nav), signed_out);
  nav.signed_in = true;
  Passes signed_in = signed_out;
  signed_in.push_back({"https://app.tessmerel.test", "/login"});
  EXPECT_EQ(link_guard_passes(nav), signed_in);
  nav.distant_origin.reset();
  EXPECT_EQ(link_guard_passes(nav),
            (Passes{{"tessmerel-app://shell", ""}, {"http://127.0.0.1:4242", ""}, {"https://app.tessmerel.test", "/login"}}));
  EXPECT_EQ(link_guard_passes(known_places(false)), (Passes{{"tessmerel-app://shell", ""}}));
  // A place known twice passes once; the sign-in page of the hosted origin is held whichever
  // place it is known as.
  nav.local_origin = parse_url("https://app.tessmerel.test:443/");
  EXPECT_EQ(link_guard_passes(nav), (Passes{{"tessmerel-app://shell", ""}, {"https://app.tessmerel.test", "/login"}}));
}

// Whatever the passes let go to the engine is what on_navigation would allow without acting;
// what they hold back is what it answers itself.
TEST(NavigationPolicy, TheLinkGuardPassesAgreeWithTheVerdicts) {
  NavState nav = known_places();
  nav.signed_in = true;
  const std::string page = "http://127.0.0.1:4242/o/team";
  const auto passes = link_guard_passes(nav);
  for (const char* url :
       {"http://127.0.0.1:4242/x", "http://127.0.0.1:5555/o/a?b=c", "https://app.tessmerel.test/workspace/1",
        "https://APP.tessmerel.test:443/settings", "https://app.tessmerel.test/loginx", "tessmerel-app://shell/index.html",
        "https://app.tessmerel.test/login", "https://app.tessmerel.test/login/sso?x=1", "https://app.tessmerel.test:8443/",
        "http://app.tessmerel.test/", "http://127.0.0.1:4243/", "https://outside.test/", "tessmerel://local"}) {
    const auto parsed = parse_url(url);
    const bool allowed = std::holds_alternative<NavAllow>(decide_navigation(url, nav, true));
    const bool answered_by_app = parsed && is_hosted_sign_in_page(*parsed, nav);
    EXPECT_EQ(platform::link_guard_leaves(passes, page, url), allowed && !answered_by_app) << url;
  }
}

TEST(NavigationPolicy, LogTextKeepsOnlyTheOrigin) {
  EXPECT_EQ(url_origin_text("https://app.tessmerel.test/cli/handoff?token=secret"), "https://app.tessmerel.test");
  EXPECT_EQ(url_origin_text("mailto:someone@example.test"), "mailto://");
  EXPECT_EQ(url_origin_text("tessmerel://auth/login?organization=acme"), "tessmerel://auth");
}

}  // namespace
}  // namespace tessmerel
