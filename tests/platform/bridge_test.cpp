// The command bridge as both backends run it, driven through the headless backend: the
// permission check before any handler, the layer's own commands, and pushed events.
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "config/context.h"
#include "platform/bridge.h"
#include "platform/headless/delivery_detail.h"
#include "platform/headless/headless_app.h"
#include "platform/services/log.h"
#include "platform/services/log_limit.h"
#include "runtime/clock.h"

namespace tessmerel::platform {
namespace {

using headless::CallOutcome;
using headless::HeadlessApp;

constexpr const char* kOwnPage = "tessmerel-app://shell/index.html#/blank";
constexpr const char* kWorkbench = "http://127.0.0.1:4321/o/team1";

std::shared_ptr<const config::AppContext> test_context() {
  auto ctx = std::make_shared<config::AppContext>();
  ctx->runtime_authority = config::build_runtime_authority();
  return ctx;
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app.set_command_handler([this](App&, InvokeContext ctx, Responder r) {
      calls.push_back(ctx);
      r.resolve(Json{{"page", "blank"}, {"window", ctx.window_label}});
    });
  }
  void open(const std::string& label, const std::string& url) {
    WindowOptions o;
    o.label = label;
    o.url = url;
    ASSERT_TRUE(app.create_window(o));
  }
  HeadlessApp app{test_context()};
  std::vector<InvokeContext> calls;
};

TEST_F(BridgeTest, PermissionCheckRunsBeforeAnyHandler) {
  open("main", kOwnPage);
  open("settings", kOwnPage);
  open("extra", kOwnPage);
  open("bench", kWorkbench);
  ASSERT_TRUE(app.close("bench"));
  open("bench", kOwnPage);

  struct Case {
    const char* name;
    std::string window;
    std::string page;  // loaded before the call; empty keeps the page
    std::string command;
    bool with_token;
    std::string error;  // empty: answered by the dispatcher
  };
  const std::vector<Case> cases = {
      {"own page in settings", "settings", "", "page_state", true, ""},
      {"own page in main", "main", "", "page_state", true, ""},
      {"workbench page in main", "main", kWorkbench, "page_state", true, "Command page_state not allowed by ACL"},
      {"hosted page in main", "main", "https://app.tessmerel.dev/workspace", "update_settings", false,
       "Command update_settings not allowed by ACL"},
      {"other host on our scheme", "main", "tessmerel-app://evil/index.html", "page_state", true,
       "Command page_state not allowed by ACL"},
      {"our origin with a port", "main", "tessmerel-app://shell:81/index.html", "page_state", true,
       "Command page_state not allowed by ACL"},
      {"fifth window", "extra", "", "page_state", true, "Command page_state not allowed by ACL"},
      {"no token (sub-frame)", "settings", "", "page_state", false, "Command page_state not allowed by ACL"},
      {"event emit", "main", kOwnPage, "plugin:event|emit", true, "Command plugin:event|emit not allowed by ACL"},
      {"service command", "main", "", "plugin:opener|open_url", true, "Command plugin:opener|open_url not allowed by ACL"},
      {"unknown command", "main", "", "delete_everything", true, "Command delete_everything not allowed by ACL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.page.empty()) app.load(c.window, c.page);
    calls.clear();
    CallOutcome out = app.page_call(c.window, c.command, Json::object(), c.with_token);
    ASSERT_TRUE(out.answered);
    if (c.error.empty()) {
      EXPECT_TRUE(out.ok) << out.error;
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].window_label, c.window);
      EXPECT_EQ(out.value["window"], c.window);
    } else {
      EXPECT_FALSE(out.ok);
      EXPECT_EQ(out.error, c.error);
      EXPECT_TRUE(calls.empty()) << "a refused call reached the dispatcher";
    }
  }
}

TEST_F(BridgeTest, WrongTokenIsTreatedAsForeign) {
  open("main", kOwnPage);
  Json msg = {{"cmd", "page_state"}, {"args", Json::object()}, {"token", std::string(32, 'a')}};
  CallOutcome out = app.post_message("main", msg.dump());
  EXPECT_EQ(out.error, "Command page_state not allowed by ACL");
  EXPECT_TRUE(calls.empty());
}

TEST_F(BridgeTest, MalformedMessagesAreRejectedClearly) {
  open("main", kOwnPage);
  struct Case {
    std::string text;
    std::string error;
  };
  // Texts that are not JSON are answered with the reader's short error and its place.
  for (const char* text : {"{", ""}) {
    CallOutcome out = app.post_message("main", text);
    EXPECT_TRUE(out.answered);
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(out.error.starts_with("malformed bridge message: syntax error while parsing")) << out.error;
    EXPECT_TRUE(out.error.ends_with("at line 1 column 1") || out.error.ends_with("at line 1 column 0")) << out.error;
  }
  const std::vector<Case> cases = {
      {"[1,2]", "malformed bridge message: not an object"},
      {R"({"args":{}})", "malformed bridge message: \"cmd\" must be a non-empty text"},
      {R"({"cmd":7})", "malformed bridge message: \"cmd\" must be a non-empty text"},
      {R"({"cmd":"page_state","args":[1]})", "malformed bridge message: \"args\" must be an object"},
      {R"({"cmd":"page_state","token":5})", "malformed bridge message: \"token\" must be a text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CallOutcome out = app.post_message("main", c.text);
    EXPECT_TRUE(out.answered);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error, c.error);
  }
  EXPECT_TRUE(calls.empty());
}

// What a hostile page can post: each is answered with a short error before any permission
// check or handler, and the bridge goes on serving the page.
TEST_F(BridgeTest, HostileMessagesAreAnsweredWithAShortErrorAndTheBridgeSurvives) {
  open("main", kOwnPage);
  const std::string token = *app.bridge().token_of("main");
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const std::string four_mb(4 * 1024 * 1024, 'x');
  struct Case {
    const char* name;
    std::string text;
    std::string error_start;
  };
  const std::string depth_error = "malformed bridge message: recursion limit exceeded (more than 64 levels) at line 1";
  const std::vector<Case> cases = {
      {"deep args", R"({"cmd":"page_state","args":{"a":)" + deep + R"(},"token":")" + token + "\"}", depth_error},
      {"deep elsewhere", R"({"cmd":"page_state","other":)" + deep + R"(,"token":")" + token + "\"}", depth_error},
      {"deep and unclosed", R"({"cmd":"page_state","args":{"a":)" + std::string(200000, '['), depth_error},
      {"deep as a whole", deep, depth_error},
      {"cmd twice", R"({"cmd":"page_state","cmd":"update_settings","token":")" + token + "\"}",
       "malformed bridge message: duplicate field `cmd`"},
      {"token twice", R"({"cmd":"page_state","token":"x","token":")" + token + "\"}",
       "malformed bridge message: duplicate field `token`"},
      {"4 MB unterminated", R"({"cmd":"page_state","args":{"a":")" + four_mb,
       "malformed bridge message: syntax error while parsing value - invalid string: missing closing quote"},
      {"not UTF-8", "{\"cmd\":\"page_state\",\"args\":{\"a\":\"\xff\"}}", "malformed bridge message: syntax error"},
      {"trailing text", R"({"cmd":"page_state"} {"cmd":"page_state"})", "malformed bridge message: syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallOutcome out = app.post_message("main", c.text);
    ASSERT_TRUE(out.answered);
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(out.error.starts_with(c.error_start)) << out.error.substr(0, 300);
    EXPECT_LT(out.error.size(), 400u);
  }
  EXPECT_TRUE(calls.empty());

  // A 4 MB call that is well formed reaches the dispatcher whole, and the page is still served.
  CallOutcome big = app.page_call("main", "page_state", Json{{"a", four_mb}});
  EXPECT_TRUE(big.ok) << big.error.substr(0, 300);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args["a"].get<std::string>().size(), four_mb.size());
  EXPECT_EQ(calls[0].args_text.size(), four_mb.size() + 8);
}

TEST(BridgeMessageText, ArgumentsKeepTheTextThePageWrote) {
  auto m = parse_bridge_message(R"({"token":"t", "args" : {"patch":{"a":1,"a":2}} ,"cmd":"update_settings"})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->command, "update_settings");
  EXPECT_EQ(m->token, "t");
  EXPECT_EQ(m->args_text, R"({"patch":{"a":1,"a":2}})");
  auto none = parse_bridge_message(R"({"cmd":"page_state","args":null})");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->args_text, "{}");
  EXPECT_EQ(none->args, Json::object());
}

TEST(LogRateLimit, LetsOneLineAPeriodThroughPerKeyAndCountsTheRest) {
  runtime::ManualClock clock;
  log::RateLimit limit(std::chrono::seconds(1), clock);
  EXPECT_EQ(limit.admit("main"), 0u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(limit.admit("main"), std::nullopt);
  EXPECT_EQ(limit.admit("settings"), 0u);  // another key has its own pace
  clock.advance(std::chrono::milliseconds(999));
  EXPECT_EQ(limit.admit("main"), std::nullopt);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(limit.admit("main"), 4u);
  EXPECT_EQ(limit.admit("main"), std::nullopt);
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(limit.admit("main"), 1u);
  EXPECT_EQ(log::RateLimit::left_out_note(0), "");
  EXPECT_EQ(log::RateLimit::left_out_note(4), " (4 more like it left out)");
}

// A page that floods the bridge with malformed calls gets each one answered, but the log
// sees one line a second for its window, with the count of the lines left out.
TEST(BridgeLog, MalformedCallsOfOneWindowAreLoggedOnceASecond) {
  runtime::ManualClock clock;
  HeadlessApp app{test_context()};
  Bridge bridge(app.context().runtime_authority, {}, clock);
  bridge.add_view("main");
  bridge.add_view("settings");
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
  sink->set_pattern("%v");
  auto& logger = log::target(kWebViewLogTarget);
  logger.sinks().push_back(sink);
  int rejected = 0;
  auto post = [&](std::string_view label, std::string_view text) {
    bridge.handle(app, label, kOwnPage, text,
                  Responder("message", [&](bool ok, Json) { rejected += ok ? 0 : 1; }, nullptr));
  };
  for (int i = 0; i < 500; ++i) post("main", "{");
  post("settings", "[]");
  clock.advance(std::chrono::seconds(1));
  post("main", R"({"cmd":7})");
  logger.sinks().pop_back();

  EXPECT_EQ(rejected, 502);
  auto lines = sink->last_formatted();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("ignored a call from the main window: malformed bridge message: ")) << lines[0];
  EXPECT_EQ(lines[1], "ignored a call from the settings window: malformed bridge message: not an object\n");
  EXPECT_EQ(lines[2],
            "ignored a call from the main window: malformed bridge message: \"cmd\" must be a non-empty text "
            "(499 more like it left out)\n");
}

// A call is answered only when it carries the view's own token and the view's committed page
// is ours: what the page says of itself never counts.
TEST(BridgeTrust, OnlyTheViewsOwnTokenFromOurCommittedPageIsAnswered) {
  HeadlessApp app{test_context()};
  Bridge bridge(app.context().runtime_authority);
  bridge.set_command_handler([](App&, InvokeContext, Responder r) { r.resolve(Json("answered")); });
  const std::string token = bridge.add_view("main");
  bridge.add_view("settings");

  struct Case {
    const char* name;
    std::string label;
    std::string committed;
    std::string token;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"our page, its token", "main", kOwnPage, token, true},
      {"committed elsewhere, its token", "main", kWorkbench, token, false},
      {"committed elsewhere, another token", "main", kWorkbench, std::string(32, 'a'), false},
      {"committed elsewhere, no token", "main", kWorkbench, "", false},
      {"our page, another token", "main", kOwnPage, std::string(32, 'a'), false},
      {"our page, no token", "main", kOwnPage, "", false},
      {"our page, another view's token", "settings", kOwnPage, token, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<bool> ok;
    Json msg = {{"cmd", "page_state"}, {"args", Json::object()}};
    if (!c.token.empty()) msg["token"] = c.token;
    bridge.handle(app, c.label, c.committed, msg.dump(), Responder("page_state", [&](bool o, Json) { ok = o; }, nullptr));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, c.answered);
  }
}

TEST_F(BridgeTest, WindowLabelComesFromTheViewNotTheArguments) {
  open("notice", kOwnPage);
  CallOutcome out = app.page_call("notice", "fit_notice", Json{{"height", 120}, {"window", "agents"}});
  ASSERT_TRUE(out.ok);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].window_label, "notice");
  EXPECT_EQ(calls[0].webview_label, "notice");
  EXPECT_EQ(calls[0].command, "fit_notice");
  EXPECT_EQ(calls[0].args["height"], 120);
}

TEST_F(BridgeTest, GrantedCommandWithoutDispatcherIsNotFound) {
  HeadlessApp bare{test_context()};
  WindowOptions o;
  o.label = "main";
  o.url = kOwnPage;
  ASSERT_TRUE(bare.create_window(o));
  EXPECT_EQ(bare.page_call("main", "page_state").error, "Command page_state not found");
}

TEST_F(BridgeTest, WindowCommandsOfTheLayer) {
  open("main", kOwnPage);
  EXPECT_TRUE(app.page_call("main", "plugin:window|start_dragging").ok);
  EXPECT_EQ(app.window("main")->drags, 1);
  EXPECT_TRUE(app.page_call("main", "plugin:window|internal_toggle_maximize").ok);
  EXPECT_TRUE(app.window("main")->maximized);
  EXPECT_TRUE(app.page_call("main", "plugin:window|internal_toggle_maximize").ok);
  EXPECT_FALSE(app.window("main")->maximized);
  app.load("main", kWorkbench);
  EXPECT_EQ(app.page_call("main", "plugin:window|start_dragging").error,
            "Command plugin:window|start_dragging not allowed by ACL");
  EXPECT_EQ(app.window("main")->drags, 1);
}

TEST_F(BridgeTest, EventsReachOnlyListeningOwnPages) {
  open("main", kOwnPage);
  open("settings", kOwnPage);
  const Json payload = {{"theme", nullptr}, {"view", {{"page", "starting"}}}};

  // Nobody listens yet: nothing is delivered, and that is not an error.
  ASSERT_TRUE(app.emit_to_window("main", "shell://page-state", payload));
  EXPECT_TRUE(app.window("main")->delivered.empty());

  ASSERT_TRUE(app.page_listen("main", "shell://page-state", 1).ok);
  ASSERT_TRUE(app.emit_to_window("main", "shell://page-state", payload));
  ASSERT_EQ(app.window("main")->delivered.size(), 1u);
  EXPECT_EQ(app.window("main")->delivered[0].payload, payload);
  // Only the window named, and only the event listened to.
  EXPECT_TRUE(app.window("settings")->delivered.empty());
  ASSERT_TRUE(app.emit_to_window("main", "shell://other", payload));
  EXPECT_EQ(app.window("main")->delivered.size(), 1u);
  // A window that does not exist: nothing, no error.
  EXPECT_TRUE(app.emit_to_window("agents", "shell://page-state", payload));

  // A new page forgets the old page's listeners.
  app.load("main", kWorkbench);
  ASSERT_TRUE(app.emit_to_window("main", "shell://page-state", payload));
  EXPECT_EQ(app.window("main")->delivered.size(), 1u);
  // And a foreign page cannot listen.
  EXPECT_EQ(app.page_listen("main", "shell://page-state", 2).error,
            "Command plugin:event|listen not allowed by ACL");
  app.load("main", kOwnPage);
  ASSERT_TRUE(app.emit_to_window("main", "shell://page-state", payload));
  EXPECT_EQ(app.window("main")->delivered.size(), 1u);
}

TEST_F(BridgeTest, UnlistenStopsDeliveryAndBadListenArgumentsFail) {
  open("main", kOwnPage);
  ASSERT_TRUE(app.page_listen("main", "shell://page-state", 4).ok);
  ASSERT_TRUE(app.page_listen("main", "shell://page-state", 5).ok);
  ASSERT_TRUE(app.page_call("main", "plugin:event|unlisten", Json{{"event", "shell://page-state"}, {"eventId", 4}}).ok);
  EXPECT_EQ(app.bridge().listeners_for("main", kOwnPage, "shell://page-state"), std::vector<std::uint64_t>{5});
  ASSERT_TRUE(app.page_call("main", "plugin:event|unlisten", Json{{"event", "shell://page-state"}, {"eventId", 5}}).ok);
  ASSERT_TRUE(app.emit_to_window("main", "shell://page-state", Json::object()));
  EXPECT_TRUE(app.window("main")->delivered.empty());

  EXPECT_EQ(app.page_call("main", "plugin:event|listen", Json{{"event", "bad event"}, {"handler", 1}}).error,
            "invalid event name");
  EXPECT_EQ(app.page_call("main", "plugin:event|listen", Json{{"event", "x"}, {"handler", -1}}).error,
            "\"handler\" must be a whole number");
}

TEST(BridgeScript, DeliveryScriptCarriesThePayloadIntact) {
  const Json payload = {{"text", "</script>\"'\\ \u2028 ünï"}, {"n", 3}};
  const std::string script = Bridge::delivery_script("shell://page-state", payload, {7, 9});
  // The script checks the page's own address before it hands anything over.
  EXPECT_NE(script.find("location.protocol!=='tessmerel-app:'"), std::string::npos);
  EXPECT_NE(script.find("location.host!=='shell'"), std::string::npos);
  // The detail literal is JSON text of JSON text: decode it twice.
  const auto start = script.find("detail:") + 7;
  const auto end = script.rfind("}));return true;");
  ASSERT_NE(end, std::string::npos);
  const Json outer = Json::parse(script.substr(start, end - start));
  const Json detail = Json::parse(outer.get<std::string>());
  EXPECT_EQ(detail["event"], "shell://page-state");
  EXPECT_EQ(detail["payload"], payload);
  EXPECT_EQ(detail["ids"], (Json{7, 9}));
}

TEST(BridgeScript, DeliveryScriptOfJsonTextCarriesThePayloadIntact) {
  const std::string payload_text =
      R"({"text":"</script>\"'\\   ünï","n":3,"list":[true,null],"quote":"it's"})";
  const std::string script = Bridge::delivery_script_text("shell://page-state", payload_text, {7, 9});
  EXPECT_NE(script.find("location.protocol!=='tessmerel-app:'"), std::string::npos);
  EXPECT_NE(script.find("location.host!=='shell'"), std::string::npos);
  // Nothing in the payload can end the literal, the script or a line.
  EXPECT_EQ(script.find("</script>"), std::string::npos);
  EXPECT_EQ(script.find("\u2028"), std::string::npos);
  EXPECT_EQ(script.find("it's"), std::string::npos);
  const std::string detail_text = delivery_detail_text(script);
  // The payload's own text, as written, follows "payload":.
  EXPECT_EQ(detail_text.substr(detail_text.find(R"("payload":)") + 10), payload_text + "}");
  const Json detail = Json::parse(detail_text);
  EXPECT_EQ(detail["event"], "shell://page-state");
  EXPECT_EQ(detail["payload"], Json::parse(payload_text));
  EXPECT_EQ(detail["ids"], (Json{7, 9}));

  // Appending keeps what the buffer held and writes the same script.
  std::string buffer = "kept";
  Bridge::append_delivery_script(buffer, "shell://page-state", payload_text, {7, 9});
  EXPECT_EQ(buffer, "kept" + script);
}

TEST(BridgeScript, PageScriptEmbedsOnlyHexToken) {
  const std::string s = Bridge::page_script("0123abcd'+alert(1)+'");
  EXPECT_NE(s.find("'0123abcdae1'"), std::string::npos);  // only hex digits survive
  EXPECT_EQ(s.find("alert"), std::string::npos);
  EXPECT_NE(s.find("messageHandlers"), std::string::npos);
}

TEST(ShellPageUrl, OnlyOurOrigin) {
  struct Case {
    const char* url;
    bool own;
  };
  const Case cases[] = {
      {"tessmerel-app://shell/index.html", true},
      {"tessmerel-app://shell/index.html#/settings", true},
      {"TESSMEREL-APP://Shell/", true},
      {"tessmerel-app://shell", true},
      {"tessmerel-app://shell?x=1", true},
      {"tessmerel-app://shellx/index.html", false},
      {"tessmerel-app://user@shell/index.html", false},
      {"tessmerel-app://shell:80/index.html", false},
      {"tessmerel-app:shell/index.html", false},
      {"http://shell/index.html", false},
      {"http://127.0.0.1:4321/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_shell_page_url(c.url), c.own) << c.url;
}

TEST(ResponderTest, AnswersOnceOnTheMainThreadAndNeverLeavesThePageWaiting) {
  std::vector<std::function<void()>> main_queue;
  std::vector<std::pair<bool, Json>> answers;
  auto to_main = [&](std::function<void()> fn) { main_queue.push_back(std::move(fn)); };
  auto sink = [&](bool ok, Json v) { answers.emplace_back(ok, std::move(v)); };
  {
    Responder r("page_state", sink, to_main);
    Responder copy = r;
    std::thread worker([copy] { copy.resolve(Json{{"a", 1}}); });
    worker.join();
    EXPECT_TRUE(answers.empty()) << "answered off the main thread";
    r.reject("too late");
    EXPECT_TRUE(r.answered());
  }
  {
    Responder dropped("set_telemetry", sink, to_main);
  }
  for (auto& fn : main_queue) fn();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[0].first);
  EXPECT_EQ(answers[0].second, (Json{{"a", 1}}));
  EXPECT_FALSE(answers[1].first);
  EXPECT_EQ(answers[1].second, "Command set_telemetry was not answered");
}

}  // namespace
}  // namespace tessmerel::platform
