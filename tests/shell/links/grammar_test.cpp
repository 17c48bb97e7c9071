/*
 * Checks how link text becomes a typed link and back into a line for the log. One table pairs
 * accepted texts with the link each must give, and another lists texts the parser must refuse. The
 * later tests go below the parser, to the reading of the query, the debug text and the small
 * predicates for paths, request ids and labels. Malformed input gives no value, so the tests look
 * for a result before they use it.
 */
#include "shell/links/grammar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessmerel {
namespace {

// A key is exactly 32 lowercase hex digits. The refusals below cut it to 31, extend it to 33 and
// put capitals in it.
const std::string kKey = "0123456789abcdef0123456789abcdef";

struct Accepted {
  std::string text;
  DeepLink link;
};

// Compares whole links, so both the variant and its fields must match. The table also fixes what
// is lenient: the scheme ignores case, the slashes may be missing before "local", and `local` and
// `auth/logout` ignore parameters they do not know.
TEST(LinkGrammar, EveryRouteParsesToItsLink) {
  const std::vector<Accepted> cases = {
      {"tessmerel://open?path=/o/team1", OpenLink{"/o/team1"}},
      {"tessmerel://open/?path=%2Fo%2Fteam1", OpenLink{"/o/team1"}},
      {"TESSMEREL://open?path=/o/team1", OpenLink{"/o/team1"}},
      {"tessmerel://local", LocalLink{}},
      {"tessmerel://local/", LocalLink{}},
      {"tessmerel://local?x=1", LocalLink{}},
      {"tessmerel:local", LocalLink{}},
      {"tessmerel://team", TeamLink{}},
      {"tessmerel://team?path=/workspace/p/1", TeamLink{"/workspace/p/1", std::nullopt}},
      {"tessmerel://team?organization=acme&path=/workspace", TeamLink{"/workspace", "acme"}},
      {"tessmerel://auth/login", AuthLoginLink{}},
      {"tessmerel://auth/login/?screen=signup", AuthLoginLink{std::nullopt, SignInIntent::Signup}},
      {"tessmerel://auth/login?organization=team_1&screen=join", AuthLoginLink{"team_1", SignInIntent::Join}},
      {"tessmerel://auth/logout?anything=else", AuthLogoutLink{}},
      {"tessmerel://auth/done", AuthDoneLink{}},
      {"tessmerel://updates/check", CheckUpdatesLink{}},
      {"tessmerel://connections", ConnectionsLink{}},
      {"tessmerel://connections/manage", ConnectionsManageLink{}},
      {"tessmerel://connect?to=build-box", ConnectLink{"build-box"}},
      {"tessmerel://connections/check?key=" + kKey + "&id=box-2", ConnectionCheckLink{kKey, "box-2"}},
      {"tessmerel://connections/remove?key=" + kKey + "&id=b", ConnectionRemoveLink{kKey, "b"}},
      {"tessmerel://connections/add?key=" + kKey + "&request=req12345&label=Build+box&target=me%40host",
       ConnectionAddLink{kKey, "req12345", "Build box", "me@host"}},
      {"tessmerel://connections/add?key=" + kKey + "&request=req12345&label=Build%20box&target=h",
       ConnectionAddLink{kKey, "req12345", "Build box", "h"}},
      {"tessmerel://connections/add?key=" + kKey + "&request=req12345&label=" + std::string(60, 'x') + "&target=h",
       ConnectionAddLink{kKey, "req12345", std::string(60, 'x'), "h"}},
      // Sixty characters, not bytes.
      {"tessmerel://connections/add?key=" + kKey + "&request=req12345&label=" + [] {
         // Each round adds one é as two escaped bytes. The label is thus 360 characters in the
         // link and 120 bytes once decoded, yet counts as 60 and just fits the limit.
         std::string s;
         for (int i = 0; i < 60; ++i) s += "%C3%A9";
         return s;
       }() + "&target=h",
       ConnectionAddLink{kKey, "req12345", [] {
                           std::string s;
                           // The expected label holds the same sixty characters as raw UTF-8
                           // bytes.
                           for (int i = 0; i < 60; ++i) s += "\xC3\xA9";
                           return s;
                         }(),
                         "h"}},
  };
  for (const auto& c : cases) {
    const auto got = parse_deep_link(c.text);
    // Has to be an ASSERT: the next line dereferences the result, and an empty one must end the
    // test first.
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.link) << c.text << " gave " << fmt_deep_link(*got);
  }
}

TEST(LinkGrammar, RefusesWhatIsNotExactlyALink) {
  // Many rows sit one step past a limit: 33 characters for a connection name, 7 for a request id,
  // 61 for a label, 256 for a target. The add link also fixes the order of its parameters, so
  // `request` before `key` is refused, as is an extra one at the end. `%09` is a tab and `%C2%85`
  // is U+0085, both control characters that only show after decoding.
  const std::vector<std::string> refused = {
      "", "tessmerel", "tessmerel:", "tessmerel:?", "tessmerel:#", "tessmerel://", "https://open?path=/o/x",
      "tessmerel-app://local",
      // Routes compare exactly: no case folding, no decoding of the host or path.
      "tessmerel://LOCAL", "tessmerel://op%65n?path=/o/x", "tessmerel://auth/log%69n", "tessmerel:///local",
      "tessmerel://nowhere",
      // open
      "tessmerel://open", "tessmerel://open?path=/o/../x", "tessmerel://open?path=o/x",
      "tessmerel://open:8080?path=/o/x", "tessmerel://open:?path=/o/x", "tessmerel://user@open?path=/o/x",
      "tessmerel://user:pw@open?path=/o/x",
      // local and team
      "tessmerel://local?path=/x", "tessmerel://local?organization=Bad!", "tessmerel://team?path=/settings",
      "tessmerel://team?organization=-acme", "tessmerel://team?path=/workspace/../x",
      // auth
      "tessmerel://auth/login?screen=SignUp", "tessmerel://auth/login?screen=",
      // exact texts
      "tessmerel://updates/check/", "tessmerel://updates/check?x=1", "tessmerel://connections?x=1",
      "tessmerel://connections/", "tessmerel://connections/manage#x",
      // connect
      "tessmerel://connect?to=Build", "tessmerel://connect?to=a&b=c", "tessmerel://connect?to=",
      "tessmerel://connect?to=-a", "tessmerel://connect?to=" + std::string(33, 'a'),
      "tessmerel://connect?x=1&to=a",
      // keyed links
      "tessmerel://connections/check?key=" + kKey.substr(1) + "&id=b",
      "tessmerel://connections/check?key=" + kKey + "0&id=b",
      "tessmerel://connections/check?key=0123456789ABCDEF0123456789abcdef&id=b",
      "tessmerel://connections/check?key=" + kKey + "&id=b&x=1",
      "tessmerel://connections/remove?key=" + kKey + "&id=",
      "tessmerel://connections/remove?key=" + kKey,
      // add links
      "tessmerel://connections/add?request=req12345&key=" + kKey + "&label=a&target=h",
      "tessmerel://connections/add?key=" + kKey + "&request=req12345&label=a&target=h&x=1",
      "tessmerel://connections/add?key=" + kKey + "&request=req1234&label=a&target=h",
      "tessmerel://connections/add?key=" + kKey + "&request=req12345&label=a&target=h#",
      "tessmerel://connections/add?key=" + kKey + "&request=req12345&label=" + std::string(61, 'x') + "&target=h",
      "tessmerel://connections/add?key=" + kKey + "&request=req12345&label=a%09b&target=h",
      "tessmerel://connections/add?key=" + kKey + "&request=req12345&label=a%C2%85b&target=h",
      "tessmerel://connections/add?key=" + kKey + "&request=req12345&label=&target=h",
      "tessmerel://connections/add?key=" + kKey + "&request=req12345&label=a&target=" + std::string(256, 'h'),
      // Raw white space and control characters are never part of a link.
      "tessmerel://local ", " tessmerel://local", "tessmerel://lo\tcal", "tessmerel://open?path=/o/x\n",
  };
  for (const auto& text : refused) {
    const auto got = parse_deep_link(text);
    // The streamed text is evaluated only when the expectation fails, and then `got` holds a link,
    // so the dereference is valid.
    EXPECT_FALSE(got) << text << " gave " << fmt_deep_link(*got);
  }
}

TEST(LinkGrammar, QueryValuesAreFormDataMadeValidUtf8) {
  // A plus becomes a space before the escapes are decoded, so `x+y%2Bz` gives "x y+z" and keeps
  // its escaped plus. Broken escapes such as `%zz` and `%4` stay as they are written.
  const auto url = read_link_url("tessmerel://x?a=1&&b=x+y%2Bz&a=2&c&d=%E2%82%AC&e=%FF%41&f=%zz%4");
  ASSERT_TRUE(url);
  EXPECT_EQ(read_query_value(*url, "a"), "1");
  EXPECT_EQ(read_query_value(*url, "b"), "x y+z");
  EXPECT_EQ(read_query_value(*url, "c"), "");
  EXPECT_EQ(read_query_value(*url, "d"), "\xE2\x82\xAC");
  // `%FF` is not UTF-8 and becomes U+FFFD. The literal is split because "A" is a hex digit and
  // would otherwise be read as part of the escape before it.
  EXPECT_EQ(read_query_value(*url, "e"), "\xEF\xBF\xBD" "A");
  EXPECT_EQ(read_query_value(*url, "f"), "%zz%4");
  // A missing key gives no value at all, unlike `c` above, which is present without an equals sign
  // and gives empty text.
  EXPECT_FALSE(read_query_value(*url, "g"));
  // The gap between the two ampersands and the end after the last one make no pair, so two remain.
  EXPECT_EQ(read_form_pairs("a=1&&b=2&").size(), 2u);
  // Raw bytes that are not UTF-8 are replaced too, in keys as in values, escaped or not.
  const auto raw = read_link_url("tessmerel://x?h=\xFF\xE2\x82\xAC&\xC3=1&%C3=2");
  ASSERT_TRUE(raw);
  EXPECT_EQ(read_query_value(*raw, "h"), "\xEF\xBF\xBD\xE2\x82\xAC");
  // The raw byte and its escaped form turn into the same key, and both pairs are kept in order:
  // the list does not merge repeated keys. Choosing the first one is left to the lookup.
  EXPECT_EQ(read_form_pairs(*raw->query),
            (std::vector<std::pair<std::string, std::string>>{
                {"h", "\xEF\xBF\xBD\xE2\x82\xAC"}, {"\xEF\xBF\xBD", "1"}, {"\xEF\xBF\xBD", "2"}}));
  // Each field of a link is read from one pass over its query: the first of a repeated key counts.
  EXPECT_EQ(parse_deep_link("tessmerel://team?path=/workspace/a&organization=acme&path=/workspace/b"),
            (DeepLink{TeamLink{"/workspace/a", "acme"}}));
}

TEST(LinkGrammar, DebugTextNamesTheVariantAndItsFields) {
  // The text gives the variant's name and then its fields in braces, or the name alone when it has
  // none. Optional fields show as `None` or `Some(...)`, so an absent value cannot be mistaken for
  // an empty one.
  EXPECT_EQ(fmt_deep_link(OpenLink{"/o/x"}), R"(Open { path: "/o/x" })");
  EXPECT_EQ(fmt_deep_link(LocalLink{}), "Local");
  EXPECT_EQ(fmt_deep_link(TeamLink{std::nullopt, "acme"}), R"(Team { path: None, organization_id: Some("acme") })");
  EXPECT_EQ(fmt_deep_link(AuthLoginLink{std::nullopt, SignInIntent::Join}),
            "AuthLogin { organization_id: None, screen: Some(Join) }");
  EXPECT_EQ(fmt_sign_in_intent(SignInIntent::Signup), "Some(Signup)");
  EXPECT_EQ(fmt_deep_link(ConnectLink{"box"}), R"(Connect { to: "box" })");
  // A label with a quote or a control byte cannot break the log line.
  EXPECT_EQ(fmt_deep_link(ConnectionAddLink{"k", "r", "a\"b", "t"}),
            R"(ConnectionAdd { key: "k", request: "r", label: "a\"b", target: "t" })");
}

TEST(LinkGrammar, SmallChecks) {
  EXPECT_TRUE(is_hosted_path("/workspace"));
  EXPECT_TRUE(is_hosted_path("/workspace/p/1?page=x"));
  // The prefix has to end at a path boundary: sharing the first letters with "/workspace" is not
  // enough.
  EXPECT_FALSE(is_hosted_path("/workspaces"));
  EXPECT_FALSE(is_hosted_path("/settings"));
  // Eight characters is the shortest id accepted here; the table of refusals has one of seven. The
  // next line has the same length, so its capital alone is what fails.
  EXPECT_TRUE(is_request_id("abcdefgh"));
  EXPECT_FALSE(is_request_id("abcdefgH"));
  // The limit of 10 is far above the length, so the refusal comes from the DEL byte.
  EXPECT_FALSE(is_clean_text("a\x7f", 10));
  // The explicit length of 3 keeps the NUL inside the string; built from the bare literal it would
  // end after "a" and the check would never see the byte.
  EXPECT_FALSE(is_clean_text(std::string("a\0b", 3), 10));
}

}  // namespace
}  // namespace tessmerel
