/*
 * Feeds JSON texts to the readers for account answers and for the login and update events, and
 * checks the records or errors that come back. The answer readers give plain structs; the event
 * readers pick a variant by the "type" key, and a tag they don't know becomes Unknown instead of
 * an error. Unknown keys are skipped throughout these cases, while a missing required key, a wrong
 * type or a repeated key fails the whole read.
 */
#include <gtest/gtest.h>

#include <string>

#include "cli/records/account.h"
#include "cli/records/events.h"

namespace tessmerel::cli {
namespace {

TEST(WhoamiReader, AbsentNullAndNestedRecords) {
  auto out = read_whoami(R"({"signedIn":false})");
  ASSERT_TRUE(out) << out.error();
  // Apart from signedIn, a missing key leaves its field at the default, so this answer equals a
  // default-built Whoami.
  EXPECT_EQ(*out, Whoami{});

  // An explicit null for account, device or appUrl reads like an absent key. The unknown keys hold
  // nested lists and objects, so skipping one means skipping its whole value.
  auto full = read_whoami(R"({
    "signedIn": true, "account": null, "device": null, "appUrl": null,
    "organization": {"name": "Acme", "extra": [1, {"x": null}]},
    "signIns": [{"account": {"email": "a@x"}, "organization": {"id": "o1", "name": "Acme"}}],
    "unknown": {"deep": [[]]}
  })");
  ASSERT_TRUE(full) << full.error();
  EXPECT_FALSE(full->account);
  EXPECT_FALSE(full->device);
  EXPECT_FALSE(full->app_url);
  // The top-level organization may lack an id; the one inside a sign-in may not, as the table in
  // the next test shows.
  EXPECT_EQ(full->organization, (LoginOrganization{std::nullopt, "Acme"}));
  ASSERT_EQ(full->sign_ins.size(), 1u);
  EXPECT_EQ(full->sign_ins[0].account.email, "a@x");
  EXPECT_FALSE(full->sign_ins[0].account.name);
  EXPECT_EQ(full->sign_ins[0].organization.id, "o1");
}

TEST(WhoamiReader, UnreadableAnswers) {
  struct Case {
    const char* name;
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {"signIns null", R"({"signedIn":true,"signIns":null})", "invalid type: null, expected a sequence"},
      {"organization without name", R"({"signedIn":true,"organization":{"id":"o"}})",
       "missing field `name`"},
      {"sign-in without organization", R"({"signedIn":true,"signIns":[{"account":{}}]})",
       "missing field `organization`"},
      {"sign-in organization without id",
       R"({"signedIn":true,"signIns":[{"account":{},"organization":{"name":"n"}}]})",
       "missing field `id`"},
      {"sign-in account null",
       R"({"signedIn":true,"signIns":[{"account":null,"organization":{"id":"o","name":"n"}}]})",
       "invalid type: null, expected struct WhoamiAccount"},
      {"signedIn as text", R"({"signedIn":"true"})", "invalid type: string \"true\", expected a boolean"},
      {"signedIn missing", R"({})", "missing field `signedIn`"},
      {"repeated key with same value", R"({"signedIn":true,"signedIn":true})",
       "duplicate field `signedIn`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_whoami(c.text);
    ASSERT_FALSE(r);
    // rfind with position 0 can match at the start alone, so this is a prefix test; the message
    // may go on after the reason.
    EXPECT_EQ(r.error().rfind(c.reason, 0), 0u) << r.error();
  }
}

TEST(WebLinkAndLogoutReaders, RequiredAndDefaultedKeys) {
  EXPECT_EQ(*read_web_link(R"({"url":"https://w/x","expiresAt":"soon"})"),
            (WebLink{"https://w/x", "soon"}));
  EXPECT_FALSE(read_web_link(R"({"url":"https://w/x"})"));
  EXPECT_FALSE(read_web_link(R"({"url":"a","url":"a","expiresAt":"t"})"));

  // remoteRevoked may be left out and is then false, but an explicit null for it is refused below;
  // signedOut is required.
  EXPECT_EQ(*read_logout_result(R"({"signedOut":true})"), (LogoutResult{true, false}));
  EXPECT_EQ(*read_logout_result(R"({"remoteRevoked":true,"signedOut":false})"),
            (LogoutResult{false, true}));
  EXPECT_FALSE(read_logout_result(R"({"remoteRevoked":true})"));
  EXPECT_FALSE(read_logout_result(R"({"signedOut":true,"remoteRevoked":null})"));
}

TEST(LoginEventReader, TagAnywhereAndVariantFields) {
  // The tag stands after another key here, so the reader can't rely on "type" coming first.
  auto waiting = read_login_event(R"({"extra":[1,2],"type":"waiting","more":{}})");
  ASSERT_TRUE(waiting) << waiting.error();
  EXPECT_TRUE(std::holds_alternative<LoginEvent::Waiting>(waiting->event));

  auto url = read_login_event(R"({"url":"https://x/auth","type":"authorize-url"})");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(std::get<LoginEvent::AuthorizeUrl>(url->event).url, "https://x/auth");

  auto signed_in = read_login_event(R"({"type":"signed-in","account":{"email":"a@x"},"device":null})");
  ASSERT_TRUE(signed_in) << signed_in.error();
  const auto& s = std::get<LoginEvent::SignedIn>(signed_in->event);
  EXPECT_EQ(s.account, (LoginAccount{"a@x", std::nullopt}));
  EXPECT_FALSE(s.organization);
  EXPECT_FALSE(s.device);

  // Tags match by exact case: "Waiting" is not "waiting", and so reads as Unknown.
  auto other = read_login_event(R"({"type":"Waiting"})");
  ASSERT_TRUE(other) << other.error();
  EXPECT_TRUE(std::holds_alternative<LoginEvent::Unknown>(other->event));

  // In order: account missing, tag missing, tag not a string, a repeated key inside a variant, a
  // second document after the first, and a list in place of an object.
  for (const char* bad : {R"({"type":"signed-in"})", R"({"account":{"email":"a"}})",
                          R"({"type":7})", R"({"type":"error","code":"c","message":"m","message":"m"})",
                          R"({"type":"waiting"} {"type":"waiting"})", R"(["waiting"])"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_login_event(bad));
  }
}

TEST(UpdateEventReader, VariantsAndNumberRanges) {
  // The total is 2^64 - 1, the largest 64-bit unsigned value. Read through a double it would round
  // up to 2^64, so equality with UINT64_MAX shows that the number stays an integer.
  auto dl = read_update_event(
      R"({"type":"downloading","version":"2.0.0","received":0,"total":18446744073709551615})");
  ASSERT_TRUE(dl) << dl.error();
  EXPECT_EQ(std::get<UpdateEvent::Downloading>(dl->event),
            (UpdateEvent::Downloading{"2.0.0", 0, UINT64_MAX}));

  auto updated = read_update_event(R"({"to":"2.0.0","notes":"x","type":"updated","from":"1.0.0"})");
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(std::get<UpdateEvent::Updated>(updated->event), (UpdateEvent::Updated{"1.0.0", "2.0.0"}));

  // The pid is a key this variant has no use for; it must not turn the event into an error.
  auto restarting = read_update_event(R"({"type":"restarting-daemon","pid":4})");
  ASSERT_TRUE(restarting);
  EXPECT_TRUE(std::holds_alternative<UpdateEvent::RestartingDaemon>(restarting->event));
  EXPECT_TRUE(std::holds_alternative<UpdateEvent::Unknown>(read_update_event(R"({"type":"paused"})")->event));

  // Byte counts must be present, whole and not negative. "checking" fails where "paused" above did
  // not: its tag is known, so the keys its variant needs are demanded. A null "to" does not count
  // as text.
  for (const char* bad : {R"({"type":"downloading","version":"v","received":1})",
                          R"({"type":"downloading","version":"v","received":1.5,"total":2})",
                          R"({"type":"downloading","version":"v","received":-1,"total":2})",
                          R"({"type":"checking"})", R"({"type":"rolled-back","from":"a","to":null})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_update_event(bad));
  }
}

}  // namespace
}  // namespace tessmerel::cli
