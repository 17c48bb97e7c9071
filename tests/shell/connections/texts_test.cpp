// ssh targets, statuses and the texts of the page list and its scripts.
#include <gtest/gtest.h>

#include "shell/connections/links.h"
#include "shell/connections/page_list.h"
#include "shell/connections/status.h"
#include "shell/connections/targets.h"
#include "shell/connections/tunnel.h"

namespace tessmerel::connections {
namespace {

// Surrounding blanks go, but the rest comes back unchanged: port 00022 keeps its zeros. The
// 255-character name sits exactly on the length limit.
TEST(SshTarget, AcceptsTheFormsSshReadsAsADestinationAndTrimsThem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  build-box  ", "build-box"}, {"me@build-box", "me@build-box"}, {"_box", "_box"},
      {"10.0.0.7", "10.0.0.7"}, {"build-box.local", "build-box.local"}, {"ssh://host", "ssh://host"},
      {"ssh://me@host", "ssh://me@host"}, {"ssh://me@host:2222", "ssh://me@host:2222"}, {"ssh://[::1]", "ssh://[::1]"},
      {"ssh://[::1]:22", "ssh://[::1]:22"}, {"ssh://me@[fe80::1]:22", "ssh://me@[fe80::1]:22"},
      {"ssh://host:00022", "ssh://host:00022"}, {std::string(255, 'a'), std::string(255, 'a')}};
  for (const auto& [in, out] : cases) {
    auto r = validate_ssh_target(in);
    ASSERT_TRUE(r) << in << ": " << r.error();
    EXPECT_EQ(*r, out);
  }
}

TEST(SshTarget, RefusesWithTheTextOfTheFirstRuleThatFails) {
  const std::string empty(kTargetEmptyText), longer(kTargetTooLongText), dash(kTargetDashText), form(kTargetFormText);
  // The mixed entry has 128 + 64 + 32 + 16 = 240 letters plus eight two-byte characters: 256 bytes
  // but only 248 characters, so it fails on bytes alone. For ports, 0 and 65536 fall just outside
  // the range, and six digits are refused even when the value is 22.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", empty}, {"   ", empty}, {std::string(256, 'a'), longer}, {std::string(300, '-'), longer},
      {std::string(128 * 1, 'a') + std::string(64, 'a') + std::string(32, 'a') + std::string(16, 'a') + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", longer},
      {"-oProxyCommand=x", dash}, {" -x", dash}, {"ssh://-x", form}, {"host:22", form}, {"[::1]", form},
      {"a@b@c", form}, {"user@", form}, {"@host", form}, {".host", form}, {"host name", form}, {"SSH://host", form},
      {"a\tb", form}, {"\xc3\xa9", form}, {"h\x01st", form}, {"ssh://host:", form}, {"ssh://host:0", form},
      {"ssh://host:65536", form}, {"ssh://host:+22", form}, {"ssh://host:000022", form}, {"ssh://[]", form},
      {"ssh://[fe80::1%eth0]", form}, {"ssh://[abc]", form}, {"host;reboot", form}, {"$(id)", form}};
  for (const auto& [in, text] : cases) {
    auto r = validate_ssh_target(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error(), text) << in;
  }
}

// 128 characters of two bytes make 256 bytes, one over the limit. The length rule answers before
// the form rule, which is what refuses a single such character.
TEST(SshTarget, AUtf8LengthCountsBytes) {
  std::string two_byte;
  for (int i = 0; i < 128; ++i) two_byte += "\xc3\xa9";
  EXPECT_EQ(validate_ssh_target(two_byte).error(), kTargetTooLongText);
}

TEST(CheckStatuses, KeepAtMostTheFirstThousandCharactersAndNoEmptyTexts) {
  std::string reason;
  for (int i = 0; i < 1500; ++i) reason += "\xc3\xa9";  // 1500 characters of two bytes
  auto failed = check_failed_status({reason, RemoteStage::Daemon});
  EXPECT_EQ(failed.state, CheckState::Failed);
  EXPECT_EQ(failed.step, RemoteStage::Daemon);
  ASSERT_TRUE(failed.message);
  // The cut counts characters, not bytes: 1000 of the 1500 remain, at two bytes each, and no
  // character is split.
  EXPECT_EQ(failed.message->size(), 2000u);
  EXPECT_EQ(check_failed_status({"", RemoteStage::Ssh}).message, std::nullopt);
  EXPECT_EQ(check_status_ok(std::string()).version, std::nullopt);
  // An empty message is stored as absent, so the JSON has no "message" key at all.
  EXPECT_EQ(check_status_json(check_failed_status({"", RemoteStage::Tunnel})).dump(), R"({"state":"failed","step":"tunnel"})");
}

// The two functions differ: clean_display_text repairs by dropping control characters and cutting
// to the limit, while is_clean_text only judges and refuses empty, overlong or control-bearing
// text.
TEST(DisplayText, DropsControlCharactersAndCountsCharacters) {
  EXPECT_EQ(clean_display_text("1.4.2\x07-beta", 40), "1.4.2-beta");
  EXPECT_EQ(clean_display_text(std::string(50, 'x'), 40), std::string(40, 'x'));
  EXPECT_EQ(clean_display_text("\x01\x02\x1f", 40), "");
  EXPECT_FALSE(is_clean_text("", 5));
  EXPECT_TRUE(is_clean_text("abcde", 5));
  EXPECT_FALSE(is_clean_text("abcdef", 5));
  EXPECT_FALSE(is_clean_text("a\x7f", 5));
  // Code points 128 to 159 are control characters too, encoded in two bytes. The cases cover 150,
  // the last one at 159, and 160 as the first that is allowed.
  EXPECT_FALSE(is_clean_text("a\xc2\x96", 5));  // 150
  EXPECT_FALSE(is_clean_text("a\xc2\x9f", 5));  // 159
  EXPECT_TRUE(is_clean_text("a\xc2\xa0", 5));   // 160
}

// Puts the built-in local row in front of the saved ones. Pass false for local_active when a saved
// row is active, so that just one row is.
std::vector<ConnectionRow> rows_with(std::vector<ConnectionRow> saved, bool local_active = true) {
  std::vector<ConnectionRow> rows{{"local", "This machine", "", {}, local_active}};
  rows.insert(rows.end(), saved.begin(), saved.end());
  return rows;
}

TEST(ConnectionList, IsCompactJsonWithSortedKeys) {
  EXPECT_EQ(build_connections_detail(rows_with({}), std::nullopt).dump(),
            R"({"active":"local","connections":[{"id":"local","kind":"local","label":"This machine"}],"editable":false})");
  const std::string key(32, 'a');
  // Each row shows one case. "bad" has a control character in its target, so the target is left
  // out; a saved row with the id "local" is listed as kind local without target or check; "idle"
  // has no check result and reports the idle state. The string is joined from two parts because
  // "\x01b" would be read as a single escape.
  auto rows = rows_with({{"box", "Box \"1\"\n", "me@box", check_status_ok("1.4.0"), true},
                         {"bad", "Bad", std::string("a\x01") + "b", check_failed_status({"no", RemoteStage::Ssh}), false},
                         {"local", "Hand-edited", "x", {}, false},
                         {"idle", "Idle", "idle-box", {}, false}},
                        false);
  // A key makes the list editable and adds targets and checks. The same rows without one follow
  // below.
  EXPECT_EQ(build_connections_detail(rows, key).dump(),
            R"({"active":"box","connections":[{"id":"local","kind":"local","label":"This machine"},)"
            R"({"check":{"state":"ok","version":"1.4.0"},"id":"box","kind":"ssh","label":"Box \"1\"\n","target":"me@box"},)"
            R"({"check":{"message":"no","state":"failed","step":"ssh"},"id":"bad","kind":"ssh","label":"Bad"},)"
            R"({"id":"local","kind":"local","label":"Hand-edited"},)"
            R"({"check":{"state":"idle"},"id":"idle","kind":"ssh","label":"Idle","target":"idle-box"}],"editable":true,"key":")" +
                key + R"("})");
  // A distant page: ids, labels and kinds only.
  EXPECT_EQ(build_connections_detail(rows, std::nullopt).dump(),
            R"({"active":"box","connections":[{"id":"local","kind":"local","label":"This machine"},)"
            R"({"id":"box","kind":"ssh","label":"Box \"1\"\n"},{"id":"bad","kind":"ssh","label":"Bad"},)"
            R"({"id":"local","kind":"local","label":"Hand-edited"},{"id":"idle","kind":"ssh","label":"Idle"}],"editable":false})");
}

TEST(ConnectionList, ScriptsCloseNoScriptElementAndBreakNoLine) {
  auto detail = build_connections_detail(
      rows_with({{"x", "</script>\xe2\x80\xa8\xe2\x80\xa9\x1f\xc3\xa9", "t", {}, false}}), std::nullopt);
  EXPECT_EQ(build_event_script("tessmerel:connections", detail),
            "window.dispatchEvent(new CustomEvent('tessmerel:connections',{detail:"
            R"({"active":"local","connections":[{"id":"local","kind":"local","label":"This machine"},)"
            R"({"id":"x","kind":"ssh","label":"\u003c/script>\u2028\u2029\u001f)" "\xc3\xa9" R"("}],"editable":false}})))");
  auto origin = parse_url("http://127.0.0.1:4123/?workbench=local");
  ASSERT_TRUE(origin);
  // Only scheme, host and port enter the guard; path and query are dropped.
  EXPECT_EQ(build_guarded_event_script("e", nlohmann::json::object(), *origin),
            R"(if(window.location.origin==="http://127.0.0.1:4123"){window.dispatchEvent(new CustomEvent('e',{detail:{}}))})");
  // Port 80 is the default for http and is left out, as browsers do in window.location.origin.
  // With it the comparison would never hold.
  EXPECT_EQ(build_guarded_event_script("e", nlohmann::json::object(), *parse_url("http://localhost:80/")),
            R"(if(window.location.origin==="http://localhost"){window.dispatchEvent(new CustomEvent('e',{detail:{}}))})");
}

// Letters become lower case, each run of other characters becomes one dash, and dashes at the ends
// go. A name with nothing usable falls back to "server".
TEST(ConnectionIds, FollowTheNameAndNeverRepeat) {
  std::vector<Connection> saved{{"server", "x", "t", {}, {}}, {"local-2", "y", "t", {}, {}}};
  // "server" is taken, so the Cyrillic name gets "server-2". "local" belongs to the built-in row
  // and "local-2" is saved, which leaves "local-3". Ids stop at 28 characters: 27 letters plus
  // "-b" is cut to 28, ends in a dash and is trimmed back to 27.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Build Box #2", "build-box-2"}, {"a -- b", "a-b"}, {"-x-", "x"}, {"\xd0\xa1\xd0\xb5\xd1\x80\xd0\xb2\xd0\xb5\xd1\x80", "server-2"},
      {"Local", "local-3"}, {std::string(40, 'A'), std::string(28, 'a')},
      {std::string(27, 'a') + " b", std::string(27, 'a')}};
  for (const auto& [name, id] : cases) EXPECT_EQ(connection_id_for(name, saved), id) << name;
}

// The port text is found regardless of case and wins over everything else. Otherwise the first
// non-blank line is used without its "ssh: " prefix and names the target, "box". Output that is
// only blanks gives the closed text, which names the label, "Box".
TEST(TunnelTexts, ThePortTakenTextWinsThenSshsOwnThenClosed) {
  EXPECT_EQ(explain_tunnel_exit("bind [127.0.0.1]:5000: Address already in use\r\nchannel_setup_fwd_listener_tcpip: cannot listen to port: 5000\n", "Box", "box").message,
            "The local port is already taken. Try again.");
  EXPECT_EQ(explain_tunnel_exit("CANNOT LISTEN TO PORT", "Box", "box").message, "The local port is already taken. Try again.");
  EXPECT_EQ(explain_tunnel_exit("\nssh: connect to host 127.0.0.1 port 22: Connection refused\n", "Box", "box").message,
            "SSH can’t reach box: connect to host 127.0.0.1 port 22: Connection refused");
  EXPECT_EQ(explain_tunnel_exit(" \n\t\n", "Box", "box").message, "The connection to Box closed.");
  EXPECT_EQ(explain_tunnel_exit("", "Box", "box").stage, RemoteStage::Tunnel);
}

// 53000 is the near port and 4123 the far one, both on loopback. ExitOnForwardFailure makes ssh
// end when the near port is taken, which produces the output that explain_tunnel_exit reads. An
// unresponsive peer is given up after about 15 × 3 = 45 seconds. The double dash keeps a target
// from being read as an option.
TEST(TunnelArguments, AreFixedAndEndWithTheTargetAfterADoubleDash) {
  EXPECT_EQ(ssh_tunnel_args("me@build-box", 53000, 4123),
            (std::vector<std::string>{"-N", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o",
                                      "ExitOnForwardFailure=yes", "-o", "ServerAliveInterval=15", "-o",
                                      "ServerAliveCountMax=3", "-o", "ControlMaster=no", "-o", "ControlPath=none", "-o",
                                      "LogLevel=ERROR", "-L", "127.0.0.1:53000:127.0.0.1:4123", "--", "me@build-box"}));
}

}  // namespace
}  // namespace tessmerel::connections
