// The page-load hook in a real WebKit window (GTK backend) under a private Xvfb display, against
// a loopback workbench that changes its own address in-document (history.replaceState or
// pushState) before its load ends: what the window layer reports as the finished address, and
// what the hook then does with it (the pending local path, the last path, the last
// organisation). Built when the test program links the GTK backend
// (TESSMEREL_NAVIGATION_GTK_TESTS); skipped without a display.
#ifdef TESSMEREL_NAVIGATION_GTK_TESTS

#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/context.h"
#include "platform/gtk/gtk_app.h"
#include "platform/gtk_display.h"
#include "platform/gtk_run.h"
#include "platform/gtk_steps.h"
#include "platform/loopback_http.h"
#include "platform/services/main_hop.h"
#include "runtime/runtime.h"
#include "shell/core/state.h"
#include "shell/navigation/hooks.h"

namespace tessmerel {
namespace {

using platform::PageLoadEvent;

// A loopback workbench. "/?…&inline=P" changes its address to P with history.replaceState in
// an inline script; "/?…&later=P&hold=K" shows an image that loads only once the page asked
// for /release?hold=K, and asks for it just after it moved to P with history.pushState, a
// moment after it started (so its load ends after the move). Every other path is a plain page.
class Workbench {
 public:
  bool ready() const { return http_.ready(); }
  std::string origin() const { return http_.origin(); }

 private:
  bool serve(int fd, const gtk_test::HttpRequest& request) {
    const std::string path = request.path();
    std::string type = "text/html; charset=utf-8";
    std::string body;
    if (path == "/slow.png") {
      std::unique_lock lock(mu_);
      released_cv_.wait(lock, [&] { return stopping_ || released_.count(request.query_value("hold")) > 0; });
      type = "image/gif";
      body = std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14);
    } else if (path == "/release") {
      {
        std::lock_guard lock(mu_);
        released_.insert(request.query_value("hold"));
      }
      released_cv_.notify_all();
      type = "text/plain";
      body = "released";
    } else if (const auto inline_to = request.query_value("inline"); path == "/" && !inline_to.empty()) {
      body = fmt::format("<!doctype html><title>workbench</title><script>history.replaceState(null, '', {});</script>"
                         "<p>moved while loading",
                         nlohmann::json(inline_to).dump());
    } else if (const auto later_to = request.query_value("later"); path == "/" && !later_to.empty()) {
      const std::string hold = request.query_value("hold");
      body = fmt::format(
          "<!doctype html><title>workbench</title><img src=\"/slow.png?hold={0}\"><p>moves a moment later"
          "<script>setTimeout(function () {{ history.pushState(null, '', {1}); fetch('/release?hold={0}'); }}, 50);"
          "</script>",
          hold, nlohmann::json(later_to).dump());
    } else {
      body = "<!doctype html><title>workbench</title><p>a workbench page";
    }
    gtk_test::LoopbackHttp::write_all(fd, gtk_test::LoopbackHttp::response("200 OK", type, body));
    return false;
  }
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    released_cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable released_cv_;
  std::set<std::string> released_;
  bool stopping_ = false;
  gtk_test::LoopbackHttp http_{[this](int fd, const gtk_test::HttpRequest& r) { return serve(fd, r); },
                               [this] { stop(); }};
};

using gtk_test::after;

struct Case {
  std::string name;
  std::string query;                   // of the page `main` loads at "/"
  std::optional<std::string> pending;  // the pending local path when it loads
  std::string finished;                // the address its end is reported with (a path)
  std::optional<std::string> sent_to;  // where the hook sends `main` on, if anywhere
  std::string local_path;              // the last path kept
  std::optional<std::string> last_context;
};

std::vector<Case> cases() {
  return {
      {"replaced inline", "workbench=local&inline=/o/team1/inline", std::nullopt, "/o/team1/inline", std::nullopt,
       "/o/team1/inline", "team1"},
      {"pushed while an image loads", "workbench=local&later=/o/team2/board&hold=a", std::nullopt, "/o/team2/board",
       std::nullopt, "/o/team2/board", "team2"},
      // The workbench went to the pending path itself: nothing to pass on.
      {"replaced inline with the pending path", "workbench=local&inline=/o/team3", "/o/team3", "/o/team3",
       std::nullopt, "/o/team3", "team3"},
      // Elsewhere: `main` goes on to the pending path, and only that page is kept.
      {"pushed elsewhere with a path pending", "workbench=local&later=/o/team2/board&hold=b", "/o/team4",
       "/o/team2/board", "/o/team4", "/o/team4", "team4"},
  };
}

std::string path_of(const std::string& url, const std::string& origin) {
  return url.rfind(origin, 0) == 0 ? url.substr(origin.size()) : url;
}

TEST(PageLoadInTheEngine, AWorkbenchThatMovesInDocumentWhileLoadingIsKeptWhereItIs) {
  if (!gtk_test::gtk_ready()) GTEST_SKIP() << "no display";
  Workbench server;
  ASSERT_TRUE(server.ready());
  gtk_test::ScratchHome home("page-load-gtk");
  runtime::init(2);  // the hook's tasks (kept for the other tests of the program)

  const std::string origin = server.origin();
  const std::vector<Case> table = cases();
  StatePtr state;
  std::size_t current = 0;
  bool active = false;
  std::vector<std::string> finished;  // the ends reported during the current case (paths)
  std::vector<std::string> failures;

  platform::gtk::GtkRunOptions options;
  options.context = std::make_shared<config::AppContext>();
  options.args = {"page-load-gtk"};
  options.register_services = [](platform::App&) { return platform::ok(); };
  std::function<void(platform::App&)> start_case;
  std::function<void(platform::App&)> check_case;

  start_case = [&](platform::App& app) {
    if (current >= table.size()) return app.exit(0);
    const Case& c = table[current];
    finished.clear();
    {
      auto core = lock_shell_state(*state);
      core->pending_local_url = c.pending;
      core->local_path = std::nullopt;
    }
    edit_settings(*state, [](Settings& s) { s.last_context = "before"; });
    active = true;
    (void)app.navigate("main", origin + "/?" + c.query);
  };

  check_case = [&](platform::App& app) {
    const Case& c = table[current];
    active = false;
    auto fail = [&](const std::string& what) { failures.push_back(fmt::format("{}: {}", c.name, what)); };
    const std::string ends = fmt::format("{}", fmt::join(finished, ", "));
    if (finished.empty() || finished.front() != c.finished)
      fail(fmt::format("the load ended as [{}], want {} first", ends, c.finished));
    const std::vector<std::string> want_ends =
        c.sent_to ? std::vector<std::string>{c.finished, *c.sent_to} : std::vector<std::string>{c.finished};
    if (finished != want_ends) fail(fmt::format("the loads ended as [{}]", ends));
    const auto shown = app.destination_url("main");
    const std::string where = shown ? path_of(*shown, origin) : "";
    const std::string want_where = c.sent_to.value_or(c.finished);
    if (where != want_where) fail(fmt::format("main shows {}, want {}", where, want_where));
    {
      auto core = lock_shell_state(*state);
      if (core->local_path != c.local_path)
        fail(fmt::format("the last path kept is {}", core->local_path.value_or("none")));
      if (core->pending_local_url) fail("a path is still pending");
      if (core->main_space != MainSpace::LocalWorkbench) fail("main is not on the workbench");
    }
    const auto last = snapshot_settings(*state).last_context;
    if (last != c.last_context) fail(fmt::format("the last organisation is {}", last.value_or("none")));
    ++current;
    start_case(app);
  };

  options.hooks.setup = [&](platform::App& app) -> platform::Status {
    ShellStateInit init;
    init.settings_path = home.path() / "settings.json";
    state = std::make_shared<ShellState>(app, std::move(init));
    state->nav_state.write()->local_origin = parse_url(origin + "/");
    // What the hook starts beside: nothing to do here.
    state->services.tell_page_connections = [](StatePtr) {};
    state->services.refresh_account = [](StatePtr, bool) -> runtime::Task<AccountRefreshResult> {
      co_return AccountRefreshResult::NoAnswer;
    };
    platform::WindowOptions o;
    o.label = "main";
    o.url = "about:blank";
    o.title = "page loads";
    o.inner_size = {640, 480};
    o.on_page_load = [&](platform::App& a, std::string_view, PageLoadEvent event, const std::string& url) {
      on_page_load(state, event, url);
      if (!active || event != PageLoadEvent::Finished || url.rfind(origin, 0) != 0) return;
      finished.push_back(path_of(url, origin));
      const Case& c = table[current];
      // The case is over at the end of the page it settles on; the hook's hand-off, if any,
      // is queued on the loop before the check.
      if (c.sent_to && finished.size() < 2) return;
      a.run_on_main([&a, &check_case] { check_case(a); });
    };
    if (auto st = app.create_window(std::move(o)); !st) return st;
    after(100, [&app, &start_case] { start_case(app); });
    return platform::ok();
  };
  auto code = gtk_test::run_gtk_test(std::move(options), std::chrono::seconds(60),
                                     [&failures] { failures.push_back("the run did not end"); });
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(current, table.size());
  for (const auto& f : failures) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace tessmerel

#endif  // TESSMEREL_NAVIGATION_GTK_TESTS
