// The page-load reports of the GTK backend in a real WebKit window under a private Xvfb display.
// Built when the test program links the GTK backend (TESSMEREL_SERVICES_GTK_TESTS); skipped
// when no display can be started.
#ifdef TESSMEREL_SERVICES_GTK_TESTS

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <glib.h>

#include "config/context.h"
#include "platform/gtk/gtk_app.h"
#include "platform/services/main_hop.h"
#include "platform/gtk_display.h"
#include "platform/gtk_run.h"
#include "platform/gtk_steps.h"
#include "platform/loopback_http.h"

using namespace tessmerel;
using platform::PageLoadEvent;

namespace {

// A loopback HTTP server: /stall answers its status, headers and the start of a page, then
// sends nothing more while the connection stays open (the page commits and keeps loading);
// /next… is a whole small page, every other path not found.
class StallingServer {
 public:
  bool ready() const { return http_.ready(); }
  std::string origin() const { return http_.origin(); }
  int stalled() const { return stalled_.load(); }

 private:
  bool serve(int fd, const gtk_test::HttpRequest& request) {
    const std::string path = request.path();
    if (path == "/stall") {
      // Enough of the body for the engine to commit the page; the rest never comes.
      const std::string start = "<!doctype html><title>stalling</title><p>" + std::string(4096, 'x');
      const std::string head = fmt::format(
          "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
          "Cache-Control: no-store\r\n\r\n",
          start.size() + 100000);
      gtk_test::LoopbackHttp::write_all(fd, head + start);
      ++stalled_;
      return true;
    }
    const bool page = path.rfind("/next", 0) == 0;
    gtk_test::LoopbackHttp::write_all(
        fd, gtk_test::LoopbackHttp::response(page ? "200 OK" : "404 Not Found", "text/html; charset=utf-8",
                                             page ? "<!doctype html><title>next</title><p>next</p>" : "not found"));
    return false;
  }

  std::atomic<int> stalled_{0};
  gtk_test::LoopbackHttp http_{[this](int fd, const gtk_test::HttpRequest& r) { return serve(fd, r); }};
};

using gtk_test::after;

struct Report {
  PageLoadEvent event;
  std::string url;
};

std::string describe(const std::vector<Report>& reports) {
  std::string out;
  for (const auto& r : reports) {
    out += r.event == PageLoadEvent::Started          ? "started "
           : r.event == PageLoadEvent::Committed      ? "committed "
           : r.event == PageLoadEvent::CommittedEmpty ? "committed empty "
                                                      : "finished ";
    out += r.url + "\n";
  }
  return out;
}

// Runs the application with one window, `main`, on about:blank: `prepare` gives it its hooks,
// and it is sent to `start` shortly after it is built. A run that outlasts 20 s sets `timed_out`.
platform::Result<int> run_main(const std::function<void(platform::WindowOptions&)>& prepare, const std::string& start,
                               bool& timed_out) {
  platform::gtk::GtkRunOptions options = gtk_test::bare_run_options();
  options.hooks.setup = [&](platform::App& app) -> platform::Status {
    platform::WindowOptions o = gtk_test::main_window("about:blank", "page loads");
    prepare(o);
    if (auto st = app.create_window(std::move(o)); !st) return st;
    after(200, [&app, start] { (void)app.navigate("main", start); });
    return platform::ok();
  };
  return gtk_test::run_gtk_test(std::move(options), std::chrono::seconds(20), [&timed_out] { timed_out = true; });
}

// A load whose server redirects it to data: or about:blank (a redirect the engine offers to no
// hook) commits the engine's own empty document under the address the load was under: reported
// as CommittedEmpty, never as a page of that address, and no error page of the engine follows it
// (one would commit under the redirect's address).
TEST(GtkPageLoad, ARedirectToDataOrBlankCommitsAnEmptyDocumentReportedAsSuch) {
  if (!gtk_test::gtk_ready()) GTEST_SKIP() << "no display";
  gtk_test::LoopbackHttp server([](int fd, const gtk_test::HttpRequest& request) {
    const std::string path = request.path();
    const std::string to = path == "/to-data" ? "data:text/html,<p>data</p>" : path == "/to-blank" ? "about:blank" : "";
    gtk_test::LoopbackHttp::write_all(
        fd, to.empty() ? gtk_test::LoopbackHttp::response("200 OK", "text/html; charset=utf-8", "<!doctype html><p>page")
                       : "HTTP/1.1 302 Found\r\nLocation: " + to + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return false;
  });
  ASSERT_TRUE(server.ready());
  gtk_test::ScratchHome home("page-load-test");

  const std::vector<std::string> addresses = {server.origin() + "/to-data", server.origin() + "/to-blank",
                                              server.origin() + "/page"};
  std::vector<Report> reports;
  std::size_t next = 1;
  bool timed_out = false;
  auto code = run_main(
      [&](platform::WindowOptions& o) {
        o.on_page_load = [&](platform::App& a, std::string_view, PageLoadEvent event, const std::string& url) {
          reports.push_back({event, url});
          if (event != PageLoadEvent::Finished || url == "about:blank") return;
          if (url == addresses.back()) return a.exit(0);
          // A moment later: an error page the engine started would have committed by then.
          if (next < addresses.size()) after(500, [&a, to = addresses[next++]] { (void)a.navigate("main", to); });
        };
      },
      addresses.front(), timed_out);
  ASSERT_TRUE(code) << code.error();
  const std::string seen = describe(reports);
  EXPECT_FALSE(timed_out) << seen;
  std::string commits;
  for (const auto& r : reports)
    if (r.event == PageLoadEvent::Committed || r.event == PageLoadEvent::CommittedEmpty)
      commits += describe({r});
  EXPECT_EQ(commits, "committed about:blank\ncommitted empty " + addresses[0] + "\ncommitted empty " + addresses[1] + "\ncommitted " +
                         addresses[2] + "\n")
      << seen;
}

// `main` shows a page that has committed and is still loading when it is sent elsewhere: the
// cut-short load is never reported as the new address finishing, and the new page reports its
// own commit and end under its own address.
TEST(GtkPageLoad, ALoadCutShortByANavigationIsNotReportedAsTheNewAddressFinishing) {
  if (!gtk_test::gtk_ready()) GTEST_SKIP() << "no display";
  StallingServer server;
  ASSERT_TRUE(server.ready());
  gtk_test::ScratchHome home("page-load-test");

  const std::string stall = server.origin() + "/stall";
  const std::string next = server.origin() + "/next";
  std::vector<Report> reports;
  bool sent_on = false;
  bool next_seen = false;
  bool timed_out = false;

  auto code = run_main(
      [&](platform::WindowOptions& o) {
        o.on_page_load = [&](platform::App& a, std::string_view, PageLoadEvent event, const std::string& url) {
          reports.push_back({event, url});
          if (event == PageLoadEvent::Committed && url == stall && !sent_on) {
            sent_on = true;
            // Well after the commit, the page's body still stalling.
            after(300, [&a, &next] { (void)a.navigate("main", next); });
          }
          if (event == PageLoadEvent::Committed && url == next) next_seen = true;
          if (event == PageLoadEvent::Finished && url == next && next_seen) a.exit(0);
        };
      },
      stall, timed_out);
  ASSERT_TRUE(code) << code.error();
  const std::string seen = describe(reports);
  EXPECT_FALSE(timed_out) << seen;
  EXPECT_GE(server.stalled(), 1);
  ASSERT_TRUE(sent_on) << "the stalling page never committed:\n" << seen;

  std::size_t next_committed = reports.size();
  for (std::size_t i = 0; i < reports.size(); ++i) {
    if (reports[i].event == PageLoadEvent::Committed && reports[i].url == next) {
      next_committed = i;
      break;
    }
  }
  ASSERT_LT(next_committed, reports.size()) << seen;
  std::string committed;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const auto& r = reports[i];
    if (r.event == PageLoadEvent::Committed) committed = r.url;
    if (r.event != PageLoadEvent::Finished) continue;
    // Each end is the end of the page that committed last, never an address still on its way.
    EXPECT_EQ(r.url, committed) << "report " << i << ":\n" << seen;
    if (i < next_committed) {
      EXPECT_NE(r.url, next) << "report " << i << ":\n" << seen;
    }
  }
  EXPECT_EQ(reports.back().event, PageLoadEvent::Finished) << seen;
  EXPECT_EQ(reports.back().url, next) << seen;
}

// The engine reports a commit some time after it happened. When `main` is sent on in between,
// the view's address already names the navigation on its way: the commit is still reported
// under the address of the page that committed, and the next page's own commit once, when it
// comes. (Here the main loop is held while the first page loads, so that its commit is reported
// only after the second navigation was asked for.)
TEST(GtkPageLoad, ACommitReportedAfterTheNextNavigationKeepsItsOwnAddress) {
  if (!gtk_test::gtk_ready()) GTEST_SKIP() << "no display";
  gtk_test::LoopbackHttp server([](int fd, const gtk_test::HttpRequest& request) {
    const std::string path = request.path();
    gtk_test::LoopbackHttp::write_all(
        fd, gtk_test::LoopbackHttp::response("200 OK", "text/html; charset=utf-8",
                                             "<!doctype html><title>" + path.substr(1) + "</title><p>" + path));
    return false;
  });
  ASSERT_TRUE(server.ready());
  gtk_test::ScratchHome home("page-load-test");

  const std::string first = server.origin() + "/first";
  const std::string second = server.origin() + "/second";
  const std::vector<std::string> both = {"about:blank", first, second};
  const std::vector<std::string> cut_short = {"about:blank", second};
  // The first page commits while the main loop is held; on a starved machine it may be cut short
  // instead, which misses the case: tried again then, a few times. Either way no commit is
  // reported under an address that had not committed.
  bool hit = false;
  for (int attempt = 0; attempt < 3 && !hit; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt + 1));
    std::vector<Report> reports;
    bool sent_on = false;
    bool timed_out = false;
    auto code = run_main(
        [&](platform::WindowOptions& o) {
          o.on_page_load = [&](platform::App& a, std::string_view, PageLoadEvent event, const std::string& url) {
            reports.push_back({event, url});
            if (event == PageLoadEvent::Finished && url == second) a.exit(0);
          };
          // Once the first page's answer is accepted, the main loop is held long enough for the
          // engine to commit it, and the second navigation is asked for before that commit is read.
          o.on_navigation = [&](platform::App& a, std::string_view, const platform::NavigationRequest& r) {
            if (r.main_frame && r.url == first && !sent_on) {
              sent_on = true;
              after(0, [&a, &second] {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                (void)a.navigate("main", second);
              });
            }
            return true;
          };
        },
        first, timed_out);
    ASSERT_TRUE(code) << code.error();
    const std::string seen = describe(reports);
    EXPECT_FALSE(timed_out) << seen;
    ASSERT_TRUE(sent_on) << seen;
    std::vector<std::string> commits;
    for (const auto& r : reports)
      if (r.event == PageLoadEvent::Committed) commits.push_back(r.url);
    ASSERT_TRUE(commits == both || commits == cut_short) << seen;
    EXPECT_EQ(reports.back().event, PageLoadEvent::Finished) << seen;
    EXPECT_EQ(reports.back().url, second) << seen;
    hit = commits == both;
  }
  if (!hit) GTEST_SKIP() << "the engine never committed the first page while the main loop was held";
}

}  // namespace

#endif  // TESSMEREL_SERVICES_GTK_TESTS
