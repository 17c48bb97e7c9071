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

// Links as the engine hands them over (raw where a browser follows them though RFC 3986 does
// not allow them) are judged by their place: an outside one goes to the browser, one of a known
// place loads. What is refused stays refused: other schemes, hosts that are no hosts, user
// info that hides the host, our links outside the grammar, spaces and control characters.
TEST(NavigationPolicy, AddressesAreJudgedAsABrowserReadsThem) {
  const NavState nav = known_places();
  const std::vector<std::string> tails = {
      "/a|b", "/a[0]", "/100%zz", "/a{1}^`", "/caf\xc3\xa9",              // in the path
      "/x?family=A|B", "/x?a[0]=1", "/x?tags[]=a", "/x?q={1}`^", "/x?q=%", // in the query
      "/x#sec{1}", "/x#a|b[1]", "/x#a#b", "/x#100%zz",                    // in the fragment
  };
  for (const auto& tail : tails) {
    SCOPED_TRACE(tail);
    EXPECT_EQ(decide_navigation("https://docs.example" + tail, nav, false), browser("https://docs.example" + tail));
    EXPECT_EQ(decide_navigation("http://127.0.0.1:4242" + tail, nav, false), allow(OriginClass::LocalWorkbench));
    EXPECT_EQ(decide_navigation("http://127.0.0.1:5555" + tail, nav, false), allow(OriginClass::DistantWorkbench));
    EXPECT_EQ(decide_navigation("https://app.tessmerel.test" + tail, nav, true), allow(OriginClass::HostedApp));
    EXPECT_EQ(decide_navigation("tessmerel-app://shell" + tail, nav, false), allow(OriginClass::Shell));
    EXPECT_EQ(decide_navigation("mailto:a@docs.example?subject=" + tail, nav, false),
              browser("mailto:a@docs.example?subject=" + tail));
    EXPECT_EQ(decide_navigation("blob:http://127.0.0.1:4242" + tail, nav, false), allow(OriginClass::Inline));
    for (const char* refused : {"file:///etc", "data:text/html,x", "javascript:x", "ws://127.0.0.1:4242", "about:blank"})
      EXPECT_EQ(decide_navigation(refused + tail, nav, false), block(kBlockScheme)) << refused;
  }
  const std::vector<Case> refused = {
      {"https://docs|example/", false, block(kBlockScheme)},
      {"https://docs{1}.example/", false, block(kBlockScheme)},
      {"https://docs example/", false, block(kBlockScheme)},
      {"https://docs.example/a b", false, block(kBlockScheme)},
      {"https://docs.example/a\x01", false, block(kBlockScheme)},
      {"https://docs.example/a\x7f", false, block(kBlockScheme)},
      {"https://docs.example/\xdd", false, block(kBlockScheme)},
      {"http://127.0.0.1:42|42/", false, block(kBlockScheme)},
      // A browser reads the host of the first as 127.0.0.1 and of the second as docs.example; no
      // reading takes another host than the browser's.
      {"http://a@b@127.0.0.1:4242/", false, block(kBlockScheme)},
      {"https://docs.example\\@127.0.0.1:4242/", false, block(kBlockScheme)},
      {"http://127.0.0.1:4242@docs.example/x|y", false, browser("http://127.0.0.1:4242@docs.example/x|y")},
      {"http://docs.example#@127.0.0.1:4242/{x}", false, browser("http://docs.example#@127.0.0.1:4242/{x}")},
      {"tessmerel-app://sh|ell/index.html", false, block(kBlockScheme)},
      {"blob:http://127.0.0.1:4242|/x", false, block(kBlockForeignBlob)},
      // Our links are read by the grammar alone, as before.
      {"tessmerel://connect?to=a|b", false, block(kBlockOutsideGrammar)},
      {"tessmerel://open?path=/o/a|b", false, block(kBlockOutsideGrammar)},
      {"tessmerel://open?path=/o/a%7Cb", false, block(kBlockOutsideGrammar)},
      {"tessmerel://lo|cal", false, block(kBlockOutsideGrammar)},
      {"tessmerel://local#{x}", false, NavRoute{LocalLink{}}},
  };
  for (const auto& c : refused) EXPECT_EQ(decide_navigation(c.url, nav, c.signed_in), c.verdict) << c.url;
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
        "http://app.tessmerel.test/", "http://127.0.0.1:4243/", "https://outside.test/", "tessmerel://local",
        // What a browser follows raw after the authority.
        "http://127.0.0.1:4242/x|y?a[0]=1#{z}", "http://127.0.0.1:4242/100%zz", "https://app.tessmerel.test/login/a|b",
        "https://app.tessmerel.test/login?next={x}", "https://app.tessmerel.test/workspace/%zz", "https://outside.test/a|b",
        "http://127.0.0.1:42|42/"}) {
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
