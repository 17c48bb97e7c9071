// Pages that are not ours, shown in `main` as the workbench is: no bridge, hostile posts to the
// native handler refused with short errors, and our pages never loaded into their frames. The
// workbench is the stand-in service's; a test's own pages are served on its origin.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/workbench_fixture.h"

namespace tessmerel::e2e {
namespace {

class ForeignPageE2E : public WorkbenchE2E {
 protected:
  void SetUp() override {
    WorkbenchE2E::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(settings_file().parent_path());
    std::ofstream(settings_file()) << R"({"firstRunDone": true})";
    start("app.log");
    origin = wait_for_workbench();
    ASSERT_FALSE(origin.empty()) << read_file(call_log()) << app->log();
    // The workbench page has loaded (a navigation started before would replace it).
    ASSERT_EQ(eval_until(sock(), "return document.readyState === 'complete' && document.title", "Tessmerel Workbench",
                         30s),
              "Tessmerel Workbench")
        << app->log();
  }
  // Serves the HTML at the path of the workbench's origin and shows it in `main`.
  void show_own_page(const std::string& path, const std::string& html) { show_served_page(origin, path, html); }
  Json value_of(const std::string& script) {
    Json r = eval(sock(), script);
    EXPECT_TRUE(r.value("ok", false)) << r.dump();
    return r.value("value", Json());
  }

  std::string origin;
};

TEST_F(ForeignPageE2E, TheWorkbenchCannotCallCommands) {
  // No bridge script in a foreign page…
  EXPECT_EQ(value_of("return typeof window.__TESSMEREL__"), "undefined");
  // …and a direct post to the handler, even with a made-up token, is refused natively.
  const std::string post =
      "const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tessmerel;"
      " if (!h) return 'no handler';"
      " return await h.postMessage(JSON.stringify({cmd: 'page_state', args: {}, token: '";
  EXPECT_EQ(Json::parse(value_of(post + "'}))").get<std::string>()),
            (Json{{"ok", false}, {"error", "Command page_state not allowed by ACL"}}));
  EXPECT_EQ(Json::parse(value_of(post + "00112233445566778899aabbccddeeff'}))").get<std::string>()),
            (Json{{"ok", false}, {"error", "Command page_state not allowed by ACL"}}));
  // Malformed and hostile posts (nested 200,000 deep, a key given twice, 4 MB without a closing
  // quote) each get a short, clear error, and the application keeps running.
  const std::string hostile[] = {
      "'{'",
      "'['.repeat(200000) + ']'.repeat(200000)",
      "'{\"cmd\":\"page_state\",\"args\":{\"a\":' + '['.repeat(200000) + ']'.repeat(200000) + '}}'",
      "'{\"cmd\":\"page_state\",\"cmd\":\"update_settings\"}'",
      "'{\"cmd\":\"page_state\",\"args\":{\"a\":\"' + 'x'.repeat(4 << 20)",
  };
  for (const std::string& message : hostile) {
    SCOPED_TRACE(message);
    Json answer = Json::parse(
        value_of("return await window.webkit.messageHandlers.tessmerel.postMessage(" + message + ")").get<std::string>());
    EXPECT_EQ(answer["ok"], false);
    const std::string error = answer["error"];
    EXPECT_TRUE(error.starts_with("malformed bridge message: ")) << error;
    EXPECT_LT(error.size(), 400u);
  }
  EXPECT_FALSE(app->wait_exit(0ms));
}

// Each page kind framed from the workbench's origin stays an empty frame of that origin (our
// document is never loaded there).
TEST_F(ForeignPageE2E, ForeignPagesCannotFrameOurPages) {
  const char* kinds[] = {"welcome", "starting", "settings", "agents", "notice", "repair"};
  std::string html = "<!doctype html><title>framer</title>";
  for (const char* kind : kinds)
    html += std::string("<iframe id=\"") + kind + "\" src=\"tessmerel-app://shell/index.html#/" + kind + "\"></iframe>";
  show_own_page("/framer", html);
  for (const char* kind : kinds) {
    SCOPED_TRACE(kind);
    // A frame that had loaded our page would be of another origin: no document to read here.
    Json shown = value_of(std::string("const f = document.getElementById('") + kind +
                          "'); const d = f.contentDocument;"
                          " return d ? 'empty:' + d.body.innerHTML.length : 'our page loaded'");
    EXPECT_EQ(shown, "empty:0");
  }
  EXPECT_FALSE(app->wait_exit(0ms));
}

// A page of any origin can ask our scheme for addresses that are not our pages, frame our
// pages, or post to the application's handler, as often and as long as it likes: the refusals neither drown the log
// (whose size rule would push out the lines that matter) nor write paths and queries into it.
TEST_F(ForeignPageE2E, RefusedRequestsForOurSchemeCannotDrownTheLog) {
  const fs::path log_file = sandbox->root() / "data" / "io.tessmerel.workbench" / "logs" / "Tessmerel.log";
  struct Case {
    const char* what;
    const char* line;  // the refusal's line
    std::string ask;   // a script that asks once for each i, and resolves when it is answered
  };
  const std::vector<Case> cases = {
      {"other hosts of our scheme", "refused a request",
       "new Promise(done => { const img = new Image(); img.onload = img.onerror = () => done();"
       " img.src = 'tessmerel-app://elsewhere-' + i + '/' + 'p'.repeat(20000) + '?key=hunter2'; })"},
      {"our pages in frames", "refused to show one of our pages in a frame",
       // A frame refused at its answer may or may not report a load: each is given a moment.
       "new Promise(done => { const f = document.createElement('iframe'); setTimeout(done, 4000);"
       " f.src = 'tessmerel-app://shell/index.html?' + 'p'.repeat(20000) + '&key=hunter2#' + i;"
       " document.body.appendChild(f); })"},
      {"calls to the application that are not texts", "malformed bridge message: not a text",
       "window.webkit.messageHandlers.tessmerel.postMessage({n: i, key: 'hunter2'}).then(() => {}, () => {})"},
  };
  show_own_page("/asker", "<!doctype html><title>asker</title><body></body>");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = read_file(log_file);
    ASSERT_FALSE(before.empty());
    auto count = [&c](const std::string& log) {
      std::size_t n = 0;
      for (std::size_t at = log.find(c.line); at != std::string::npos; at = log.find(c.line, at + 1)) ++n;
      return n;
    };
    const auto started = std::chrono::steady_clock::now();
    // More than the log holds if each refusal wrote a line of its own. The page asks on its
    // own time and marks when every ask has been answered: on a loaded machine that takes
    // longer than one request on the control channel waits.
    EXPECT_EQ(value_of("window.allAnswered = false; setTimeout(() => { const asked = [];"
                       " for (let i = 0; i < 600; i++) asked.push(" + c.ask +
                       "); Promise.all(asked).then(() => { window.allAnswered = true; }); }, 0); return true"),
              true);
    EXPECT_EQ(eval_until(sock(), "return window.allAnswered", true, 90s), true) << app->log();
    // The engine may still be refusing some: the log is read once it has been quiet a while.
    std::string after;
    std::size_t last_size = 0;
    int quiet = 0;
    poll_until(
        [&] {
          after = read_file(log_file);
          quiet = after.size() == last_size && count(after) > 0 ? quiet + 1 : 0;
          last_size = after.size();
          return quiet >= 30;
        },
        90s);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    // The lines written before are still there, and the refusals left a short trace: a line a
    // second at most, with no path or query.
    EXPECT_TRUE(after.starts_with(before)) << after.substr(0, 2000);
    EXPECT_EQ(after.find("hunter2"), std::string::npos);
    EXPECT_EQ(after.find("ppppp"), std::string::npos);
    EXPECT_GE(count(after), 1u) << after.substr(after.size() > 4000 ? after.size() - 4000 : 0);
    EXPECT_LE(count(after), std::size_t(seconds.count()) + 2);
  }
  EXPECT_FALSE(app->wait_exit(0ms));
}

}  // namespace
}  // namespace tessmerel::e2e
