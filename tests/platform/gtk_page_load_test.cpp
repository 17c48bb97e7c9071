// The page-load reports of the GTK backend in a real WebKit window under a private Xvfb display.
// Built when the test program links the GTK backend (TESSMEREL_SERVICES_GTK_TESTS); skipped
// when no display can be started.
#ifdef TESSMEREL_SERVICES_GTK_TESTS

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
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

using namespace tessmerel;
using platform::PageLoadEvent;

namespace {

// A loopback HTTP server: /stall answers its status, headers and the start of a page, then
// sends nothing more while the connection stays open (the page commits and keeps loading);
// every other path is a whole small page.
class StallingServer {
 public:
  StallingServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    if (::pipe(stop_) != 0) return;
    thread_ = std::thread([this] { serve(); });
  }
  ~StallingServer() {
    if (thread_.joinable()) {
      (void)!::write(stop_[1], "x", 1);
      thread_.join();
    }
    for (int fd : held_) ::close(fd);
    for (int fd : {listener_, stop_[0], stop_[1]})
      if (fd >= 0) ::close(fd);
  }
  std::string origin() const { return fmt::format("http://127.0.0.1:{}", port_); }
  bool ready() const { return port_ != 0 && thread_.joinable(); }
  int stalled() const { return stalled_.load(); }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, std::size_t(n));
      }
      const auto sp = request.find(' ');
      const std::string path = sp == std::string::npos ? "" : request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
      if (path == "/stall") {
        // Enough of the body for the engine to commit the page; the rest never comes.
        const std::string start = "<!doctype html><title>stalling</title><p>" + std::string(4096, 'x');
        const std::string head = fmt::format(
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
            "Cache-Control: no-store\r\n\r\n",
            start.size() + 100000);
        write_all(fd, head + start);
        held_.push_back(fd);
        ++stalled_;
        continue;
      }
      const bool page = path.rfind("/next", 0) == 0;
      const std::string body = page ? "<!doctype html><title>next</title><p>next</p>" : "not found";
      write_all(fd, fmt::format("HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
                                "Cache-Control: no-store\r\nConnection: close\r\n\r\n{}",
                                page ? "200 OK" : "404 Not Found", body.size(), body));
      ::close(fd);
    }
  }
  static void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += std::size_t(n);
    }
  }

  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::vector<int> held_;  // the stalled connections, open until the server ends
  std::atomic<int> stalled_{0};
};

void after(unsigned ms, std::function<void()> fn) {
  platform::invoke_on_main_context_after(std::chrono::milliseconds(ms), std::move(fn));
}

struct Report {
  PageLoadEvent event;
  std::string url;
};

std::string describe(const std::vector<Report>& reports) {
  std::string out;
  for (const auto& r : reports) {
    out += r.event == PageLoadEvent::Started ? "started " : r.event == PageLoadEvent::Committed ? "committed " : "finished ";
    out += r.url + "\n";
  }
  return out;
}

// `main` shows a page that has committed and is still loading when it is sent elsewhere: the
// cut-short load is never reported as the new address finishing, and the new page reports its
// own commit and end under its own address.
TEST(GtkPageLoad, ALoadCutShortByANavigationIsNotReportedAsTheNewAddressFinishing) {
  if (!gtk_test::gtk_ready()) GTEST_SKIP() << "no display";
  StallingServer server;
  ASSERT_TRUE(server.ready());
  const auto home = std::filesystem::temp_directory_path() / fmt::format("tm-page-load-test-{}", ::getpid());
  std::filesystem::create_directories(home);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);

  const std::string stall = server.origin() + "/stall";
  const std::string next = server.origin() + "/next";
  std::vector<Report> reports;
  bool sent_on = false;
  bool next_seen = false;
  bool timed_out = false;

  platform::gtk::GtkRunOptions options;
  options.context = std::make_shared<config::AppContext>();
  options.args = {"platform_tests"};
  options.register_services = [](platform::App&) { return platform::ok(); };
  options.hooks.setup = [&](platform::App& app) -> platform::Status {
    platform::WindowOptions o;
    o.label = "main";
    o.url = "about:blank";
    o.title = "page loads";
    o.inner_size = {640, 480};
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
    if (auto st = app.create_window(std::move(o)); !st) return st;
    after(200, [&app, &stall] { (void)app.navigate("main", stall); });
    after(20000, [&app, &timed_out] {
      timed_out = true;
      app.exit(1);
    });
    return platform::ok();
  };
  auto code = platform::gtk::run_gtk_app(std::move(options));
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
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
    if (i < next_committed) EXPECT_NE(r.url, next) << "report " << i << ":\n" << seen;
  }
  EXPECT_EQ(reports.back().event, PageLoadEvent::Finished) << seen;
  EXPECT_EQ(reports.back().url, next) << seen;
}

}  // namespace

#endif  // TESSMEREL_SERVICES_GTK_TESTS
