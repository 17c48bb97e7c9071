// Downloads in a real WebKit window under a private Xvfb display: what a page, and a frame of
// another origin inside it, can write into the user's downloads folder. Built when the test
// program links the GTK backend (TESSMEREL_SERVICES_GTK_TESTS); skipped without a display.
#ifdef TESSMEREL_SERVICES_GTK_TESTS

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <glib.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "config/context.h"
#include "platform/gtk/gtk_app.h"
#include "platform/gtk_display.h"
#include "platform/gtk_run.h"
#include "platform/gtk_steps.h"
#include "platform/loopback_http.h"
#include "platform/services/log.h"

using namespace tessmerel;

namespace {

namespace fs = std::filesystem;

// One origin: "/attachment/<name>" answers a file to save as <name> (its body names the origin
// and the name); "/frame/<url>" is a page framing the rest of its path; any other path is a page.
class Site {
 public:
  explicit Site(std::string name) : name_(std::move(name)) {}
  bool ready() const { return http_.ready(); }
  std::string origin() const { return http_.origin(); }
  std::string body_for(const std::string& file) const { return name_ + " sent " + file + "\n"; }
  bool saw(const std::string& target) const {
    std::lock_guard lock(mu_);
    return seen_.count(target) > 0;
  }

 private:
  bool serve(int fd, const gtk_test::HttpRequest& request) {
    {
      std::lock_guard lock(mu_);
      seen_.insert(request.target);
    }
    const std::string path = request.path();
    if (path.rfind("/attachment/", 0) == 0) {
      const std::string file = path.substr(12);
      const std::string body = body_for(file);
      gtk_test::LoopbackHttp::write_all(
          fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                          "Content-Disposition: attachment; filename=\"{}\"\r\nContent-Length: {}\r\n"
                          "Cache-Control: no-store\r\nConnection: close\r\n\r\n{}",
                          file, body.size(), body));
    } else if (path.rfind("/many/", 0) == 0) {
      // A page that asks for as many downloads of its own as the path says, one after the other.
      gtk_test::LoopbackHttp::write_all(
          fd, gtk_test::LoopbackHttp::response(
                  "200 OK", "text/html; charset=utf-8",
                  "<!doctype html><title>many</title><script>let i = 0; const next = () => {"
                  " if (i >= " + path.substr(6) + ") return; const a = document.createElement('a');"
                  " a.href = '/attachment/many-' + i++ + '.txt'; a.download = '';"
                  " document.documentElement.appendChild(a); a.click(); setTimeout(next, 5); }; next();</script>"));
    } else if (path.rfind("/frame/", 0) == 0) {
      gtk_test::LoopbackHttp::write_all(
          fd, gtk_test::LoopbackHttp::response("200 OK", "text/html; charset=utf-8",
                                               "<!doctype html><title>framer</title><iframe src=\"" + path.substr(7) +
                                                   "\"></iframe>"));
    } else {
      gtk_test::LoopbackHttp::write_all(
          fd, gtk_test::LoopbackHttp::response("200 OK", "text/html; charset=utf-8", "<!doctype html><p>page"));
    }
    return false;
  }

  std::string name_;
  mutable std::mutex mu_;
  std::set<std::string> seen_;
  gtk_test::LoopbackHttp http_{[this](int fd, const gtk_test::HttpRequest& r) { return serve(fd, r); }};
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The names in the folder with their contents, sorted by name ("name: content").
std::string folder_text(const fs::path& folder) {
  std::set<std::string> lines;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) lines.insert(e.path().filename().string() + ": " + read_file(e.path()));
  std::string out;
  for (const auto& l : lines) out += l + (l.ends_with('\n') ? "" : "\n");
  return out;
}

struct Case {
  std::string name;
  std::string address;    // where `main` is sent
  std::string request;    // the download's request, as the server that answers it sees it
  const Site* server;     // that server
  std::string expected;   // the folder afterwards (folder_text)
};

// Downloads are kept only when they are the page's own: a frame of another origin writes
// nothing, and a download never takes the place of a file the folder already has (the engine,
// told not to overwrite, would fail and delete the user's file); it gets a fresh name instead.
TEST(GtkDownloads, OnlyThePageItselfSavesAndNeverOverAFileThatIsThere) {
  if (!gtk_test::gtk_ready()) GTEST_SKIP() << "no display";
  gtk_test::ScratchHome home("download-test");
  const fs::path folder = home.path() / "Downloads";
  fs::create_directories(folder);
  fs::create_directories(home.path() / "config");
  std::ofstream(home.path() / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << folder.string() << "\"\n";
  ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  g_reload_user_special_dirs_cache();
  std::ofstream(folder / "notes.txt") << "the user's own notes\n";

  Site page("page"), other("other");
  ASSERT_TRUE(page.ready() && other.ready());
  const std::string own = "notes.txt: the user's own notes\n";
  const std::vector<Case> cases = {
      {"a frame of another origin", page.origin() + "/frame/" + other.origin() + "/attachment/framed.txt",
       "/attachment/framed.txt", &other, own},
      {"a frame of another origin, a name the folder has", page.origin() + "/frame/" + other.origin() + "/attachment/notes.txt",
       "/attachment/notes.txt", &other, own},
      {"a frame of the page's own origin, a name the folder has", page.origin() + "/frame/" + page.origin() + "/attachment/notes.txt",
       "/attachment/notes.txt", &page,
       "notes (1).txt: page sent notes.txt\n" + own},
      {"the main frame's own download", page.origin() + "/attachment/report.csv", "/attachment/report.csv", &page,
       "notes (1).txt: page sent notes.txt\n" + own + "report.csv: page sent report.csv\n"},
      {"the main frame's download of a taken name, again", page.origin() + "/attachment/report.csv",
       "/attachment/report.csv", &page,
       "notes (1).txt: page sent notes.txt\n" + own + "report (1).csv: page sent report.csv\nreport.csv: page sent report.csv\n"},
      // The main frame's own navigation to another place: its hook decides.
      {"the main frame's download that its hook refuses", other.origin() + "/attachment/refused.txt",
       "/attachment/refused.txt", &other,
       "notes (1).txt: page sent notes.txt\n" + own + "report (1).csv: page sent report.csv\nreport.csv: page sent report.csv\n"},
      {"the main frame's download that its hook allows", other.origin() + "/attachment/allowed.txt",
       "/attachment/allowed.txt", &other,
       "allowed.txt: other sent allowed.txt\nnotes (1).txt: page sent notes.txt\n" + own +
           "report (1).csv: page sent report.csv\nreport.csv: page sent report.csv\n"},
  };

  std::vector<std::string> failures;
  std::size_t current = 0;
  platform::gtk::GtkRunOptions options = gtk_test::bare_run_options();
  std::function<void(platform::App&)> run_case;
  // Waits until the server answered the download and the folder is as expected (or 8 s passed),
  // then a moment more, so that a late write would show.
  std::function<void(platform::App&, int)> check_case = [&](platform::App& app, int tries) {
    const Case& c = cases[current];
    const bool settled = c.server->saw(c.request) && folder_text(folder) == c.expected;
    if (!settled && tries < 160) return gtk_test::after(50, [&, tries] { check_case(app, tries + 1); });
    gtk_test::after(700, [&] {
      const Case& c = cases[current];
      if (!c.server->saw(c.request)) failures.push_back(c.name + ": the download was never asked for");
      if (const std::string now = folder_text(folder); now != c.expected)
        failures.push_back(fmt::format("{}: the folder holds\n{}want\n{}", c.name, now, c.expected));
      ++current;
      run_case(app);
    });
  };
  run_case = [&](platform::App& app) {
    if (current >= cases.size()) return app.exit(0);
    (void)app.navigate("main", cases[current].address);
    check_case(app, 0);
  };
  options.hooks.setup = [&](platform::App& app) -> platform::Status {
    platform::WindowOptions o = gtk_test::main_window("about:blank", "downloads");
    o.on_navigation = [&](platform::App&, std::string_view, const platform::NavigationRequest& r) {
      return !r.main_frame || r.url.rfind(page.origin() + "/", 0) == 0 ||
             r.url == other.origin() + "/attachment/allowed.txt";
    };
    if (auto st = app.create_window(std::move(o)); !st) return st;
    gtk_test::after(200, [&app, &run_case] { run_case(app); });
    return platform::ok();
  };
  auto code = gtk_test::run_gtk_test(std::move(options), std::chrono::seconds(90),
                                     [&failures] { failures.push_back("the run did not end"); });
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(current, cases.size());
  for (const auto& f : failures) ADD_FAILURE() << f;
}

// A frame of another origin that asks for download after download is refused each time, but the
// log gets a line a second at most (with the count of the ones left out): its size rule would
// otherwise push out the lines that matter.
TEST(GtkDownloads, AFrameAskingForManyDownloadsCannotDrownTheLog) {
  if (!gtk_test::gtk_ready()) GTEST_SKIP() << "no display";
  gtk_test::ScratchHome home("download-flood-test");
  const fs::path folder = home.path() / "Downloads";
  fs::create_directories(folder);
  fs::create_directories(home.path() / "config");
  std::ofstream(home.path() / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << folder.string() << "\"\n";
  ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  g_reload_user_special_dirs_cache();

  auto lines = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096);
  lines->set_pattern("%v");
  spdlog::logger& log = tessmerel::log::target(platform::kWebViewLogTarget);
  log.sinks().push_back(lines);
  const auto refusals = [&lines] {
    std::size_t n = 0;
    for (const std::string& line : lines->last_formatted())
      if (line.find("refused a download") != std::string::npos) ++n;
    return n;
  };

  Site page("page"), other("other");
  ASSERT_TRUE(page.ready() && other.ready());
  constexpr int kAsked = 300;
  const auto started = std::chrono::steady_clock::now();
  platform::gtk::GtkRunOptions options = gtk_test::bare_run_options();
  std::function<void(platform::App&, int)> wait = [&](platform::App& app, int tries) {
    // Every download asked for has been answered by the server (and refused here).
    if (!other.saw(fmt::format("/attachment/many-{}.txt", kAsked - 1)) && tries < 400)
      return gtk_test::after(50, [&, tries] { wait(app, tries + 1); });
    gtk_test::after(1500, [&app] { app.exit(0); });
  };
  options.hooks.setup = [&](platform::App& app) -> platform::Status {
    platform::WindowOptions o = gtk_test::main_window(
        page.origin() + "/frame/" + other.origin() + "/many/" + std::to_string(kAsked), "downloads");
    o.on_navigation = [&](platform::App&, std::string_view, const platform::NavigationRequest& r) {
      return !r.main_frame || r.url.rfind(page.origin() + "/", 0) == 0;
    };
    if (auto st = app.create_window(std::move(o)); !st) return st;
    wait(app, 0);
    return platform::ok();
  };
  auto code = gtk_test::run_gtk_test(std::move(options), std::chrono::seconds(90), [] {});
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  auto& sinks = log.sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), lines), sinks.end());
  ASSERT_TRUE(code) << code.error();
  EXPECT_TRUE(other.saw(fmt::format("/attachment/many-{}.txt", kAsked - 1)));
  EXPECT_EQ(folder_text(folder), "");
  EXPECT_GE(refusals(), 1u);
  EXPECT_LE(refusals(), std::size_t(seconds.count()) + 2);
}

}  // namespace

#endif  // TESSMEREL_SERVICES_GTK_TESTS
