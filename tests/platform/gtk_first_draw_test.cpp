// The time limits of a window kept off the screen until its page has drawn, in a real WebKit
// window under a private Xvfb display: a page that arrives but never gets to its first screen
// (it stalls), or one that never arrives, does not keep the window hidden for good. Built when the test
// program links the GTK backend (TESSMEREL_SERVICES_GTK_TESTS); skipped when no display can be
// started.
#ifdef TESSMEREL_SERVICES_GTK_TESTS

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <glib.h>

#include "config/context.h"
#include "platform/gtk/gtk_app.h"
#include "platform/gtk_display.h"
#include "platform/gtk_run.h"
#include "platform/gtk_steps.h"
#include "platform/loopback_http.h"

using namespace tessmerel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Case {
  const char* name;
  const char* path;
  // From what the limit counts: the page's commit, or the window's making (no page arrives).
  bool from_commit;
  std::chrono::milliseconds limit;
};

// /stall answers the start of a page, enough for the engine to commit it, and then nothing
// more while the connection stays open; /answer-never is never answered at all.
bool serve(int fd, const gtk_test::HttpRequest& request) {
  if (request.path() == "/stall") {
    const std::string start = "<!doctype html><title>stalling</title><p>" + std::string(4096, 'x');
    gtk_test::LoopbackHttp::write_all(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                                                      "Content-Length: {}\r\nCache-Control: no-store\r\n\r\n",
                                                      start.size() + 100000) +
                                              start);
  }
  return true;
}

TEST(GtkFirstDraw, AWindowWhosePageNeverDrawsComesOnScreenAtItsTimeLimit) {
  if (!gtk_test::gtk_ready()) GTEST_SKIP() << "no display";
  gtk_test::LoopbackHttp server(serve);
  ASSERT_TRUE(server.ready());
  gtk_test::ScratchHome home("first-draw-test");

  for (const Case& c : {Case{"a page that stalls once it arrived", "/stall", true, platform::kFirstDrawLimit},
                        Case{"a page that never arrives", "/answer-never", false, platform::kFirstLoadLimit}}) {
    SCOPED_TRACE(c.name);
    Clock::time_point made{}, committed{};
    std::optional<Clock::time_point> shown;
    bool hidden_after_commit = false;
    bool timed_out = false;
    guint watch = 0;
    platform::gtk::GtkRunOptions options = gtk_test::bare_run_options();
    options.hooks.setup = [&](platform::App& app) -> platform::Status {
      platform::WindowOptions o = gtk_test::main_window(server.origin() + c.path, "first draw");
      o.show_when_drawn = true;
      o.on_page_load = [&](platform::App& a, std::string_view, platform::PageLoadEvent event, const std::string&) {
        if (event != platform::PageLoadEvent::Committed) return;
        committed = Clock::now();
        // Arrived and still waiting for a first screen that never comes: off the screen.
        gtk_test::after(200, [&a, &hidden_after_commit] { hidden_after_commit = !a.is_visible("main").value_or(true); });
      };
      made = Clock::now();
      if (auto st = app.create_window(std::move(o)); !st) return st;
      // Watched from the main loop: the moment it comes on screen ends the run.
      using Watch = std::pair<platform::App*, std::optional<Clock::time_point>*>;
      watch = g_timeout_add_full(
          G_PRIORITY_DEFAULT, 20,
          +[](gpointer data) -> gboolean {
            auto* w = static_cast<Watch*>(data);
            if (!w->first->is_visible("main").value_or(false)) return G_SOURCE_CONTINUE;
            *w->second = Clock::now();
            w->first->exit(0);
            return G_SOURCE_REMOVE;
          },
          new Watch(&app, &shown), [](gpointer data) { delete static_cast<Watch*>(data); });
      return platform::ok();
    };
    auto code = gtk_test::run_gtk_test(std::move(options), 40s, [&timed_out] { timed_out = true; });
    if (!shown && watch) g_source_remove(watch);  // its application is gone
    ASSERT_TRUE(code) << code.error();
    ASSERT_FALSE(timed_out) << "the window never came on screen";
    ASSERT_TRUE(shown.has_value());
    const Clock::time_point from = c.from_commit ? committed : made;
    if (c.from_commit) {
      ASSERT_NE(committed, Clock::time_point{}) << "the page never committed";
      EXPECT_TRUE(hidden_after_commit) << "the window came on screen before its page drew or its time was up";
    }
    EXPECT_GE(*shown - from, c.limit) << "shown before its time was up";
  }
}

}  // namespace

#endif  // TESSMEREL_SERVICES_GTK_TESTS
