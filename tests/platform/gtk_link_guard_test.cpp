// The link guard, redirects and credential requests in a real WebKit window under a private Xvfb
// display, with real input through the X server (xdotool). Built when the test program links the
// GTK backend (TESSMEREL_SERVICES_GTK_TESTS); skipped without a display or xdotool.
#ifdef TESSMEREL_SERVICES_GTK_TESTS

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <glib.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "config/context.h"
#include "platform/gtk/gtk_app.h"
#include "platform/gtk/gtk_internal.h"
#include "platform/gtk_display.h"
#include "platform/gtk_run.h"
#include "platform/gtk_steps.h"
#include "platform/gtk_window_test.h"
#include "platform/link_guard.h"
#include "platform/loopback_http.h"
#include "platform/services/log.h"

using namespace tessmerel;
using platform::Json;

namespace {

// A loopback server that notes every request it gets and answers from a table of paths: a page,
// a redirect, or a request for credentials; anything else is a small page naming its path.
class Server {
 public:
  struct Answer {
    std::string status = "200 OK";
    std::string headers;
    std::string body;
  };
  void set(const std::string& path, Answer a) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(a);
  }
  bool ready() const { return http_.ready(); }
  std::string origin() const { return http_.origin(); }
  // Every request target it got, in order.
  std::vector<std::string> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  bool saw_path(const std::string& path) const {
    const auto all = seen();
    return std::any_of(all.begin(), all.end(), [&](const std::string& t) { return t.substr(0, t.find('?')) == path; });
  }

 private:
  bool serve(int fd, const gtk_test::HttpRequest& request) {
    Answer a;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(request.target);
      if (auto it = answers_.find(request.path()); it != answers_.end()) a = it->second;
      else a.body = "<!doctype html><title>" + request.path() + "</title><p>" + request.path();
    }
    gtk_test::LoopbackHttp::write_all(
        fd, fmt::format("HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\n{}Content-Length: {}\r\n"
                        "Cache-Control: no-store\r\nConnection: close\r\n\r\n{}",
                        a.status, a.headers, a.body.size(), a.body));
    return false;
  }

  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> seen_;
  gtk_test::LoopbackHttp http_{[this](int fd, const gtk_test::HttpRequest& r) { return serve(fd, r); }};
};

// The page: one of each kind of link and form, the outside ones pointing at `out`.
std::string guard_page(const std::string& out) {
  return fmt::format(R"(<!doctype html><html><head><title>guard</title><style>
body {{ margin: 0; font: 18px sans-serif; }} .row {{ display: block; height: 34px; line-height: 34px; padding: 0 8px; }}
</style></head><body>
<a class="row" id="plain" href="{0}/plain">plain</a>
<a class="row" id="prevented" href="{0}/prevented">prevented by the page</a>
<a class="row" id="stopped" href="{0}/stopped"><span>its propagation stopped</span></a>
<div class="row" id="host"></div>
<svg width="300" height="34" style="display: block"><a id="svg" href="{0}/svg"><text x="8" y="24">svg</text></a></svg>
<img id="mapped" width="300" height="34" style="display: block; background: #ddd" usemap="#m"
  src="data:image/gif;base64,R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==">
<map name="m"><area id="area" shape="rect" coords="0,0,300,34" href="{0}/area"></map>
<a class="row" id="blank" target="_blank" href="{0}/blank">new window</a>
<a class="row" id="download" download href="{0}/file.txt">download</a>
<a class="row" id="js" href="javascript:document.title='js ran'">script</a>
<a class="row" id="link" href="tessmerel://connect?to=box">tessmerel link</a>
<a class="row" id="synthetic" href="{0}/synthetic">clicked by the page</a>
<form id="get" action="{0}/search" method="get"><input id="q" name="q" value="hello world">
  <button id="get-submit" name="go" value="1" formaction="{0}/other?x=1">search</button></form>
<form id="post" action="{0}/post" method="post"><input name="secret" value="s">
  <button id="post-submit">send</button></form>
<a class="row" id="same" href="/same">same origin</a>
<a class="row" id="go" href="{0}/go">allowed</a>
<a id="rewritten" href="/rewritten-here" style="position: absolute; left: 480px; top: 0; width: 150px; height: 34px"><span>rewritten</span></a>
<a id="rewritten-late" href="/rewritten-late-here" style="position: absolute; left: 480px; top: 40px; width: 150px; height: 34px">rewritten late</a>
<a id="homeward" href="{0}/homeward" style="position: absolute; left: 480px; top: 80px; width: 150px; height: 34px"><b>homeward</b></a>
<a href="{0}/wrapped" style="position: absolute; left: 480px; top: 120px; width: 150px; height: 34px"><button id="wrapped">in a link</button></a>
<a href="{0}/field-link" style="position: absolute; left: 480px; top: 160px; width: 150px; height: 34px"><input id="field" value="field" style="width: 100px"></a>
<a href="{0}/around" style="position: absolute; left: 480px; top: 200px; width: 150px; height: 34px"><button id="form-button" form="post">its form's</button></a>
<a id="pinged" href="/pinged-here" ping="{0}/ping" style="position: absolute; left: 480px; top: 240px; width: 150px; height: 34px">pinged</a>
<a href="{0}/box-link" style="position: absolute; left: 480px; top: 280px; width: 150px; height: 34px"><input type="checkbox" id="box"> box</a>
<a href="{0}/summary-link" style="position: absolute; left: 480px; top: 320px; width: 150px; height: 34px"><details><summary id="summary">summary</summary></details></a>
<script>
window.addEventListener('click', e => {{ if (e.target.id === 'prevented') {{ e.preventDefault(); document.title = 'routed'; }} }});
window.addEventListener('click', e => {{ const a = e.target.closest('#rewritten-late'); if (a) a.href = '{0}/rewritten-late'; }});
document.getElementById('homeward').addEventListener('click', e => {{ e.currentTarget.href = '/homeward-here'; }});
document.getElementById('stopped').addEventListener('click', e => e.stopPropagation());
document.getElementById('rewritten').addEventListener('click', e => {{ e.currentTarget.href = '{0}/rewritten'; }});
document.getElementById('host').attachShadow({{ mode: 'open' }}).innerHTML =
  '<a id="shadow" href="{0}/shadow" style="display: block; height: 34px">in a shadow root</a>';
</script></body></html>)",
                     out);
}

// The element's middle on the screen (root coordinates of the X server).
// (An <area> has no box of its own: the middle of its image, which it covers whole.)
const char* kFind =
    "(function (id) { var e = document.getElementById(id) || document.getElementById('host').shadowRoot.getElementById(id);"
    " if (e.localName === 'area') e = document.querySelector('img[usemap=\"#' + e.parentNode.name + '\"]');"
    " var r = e.getBoundingClientRect(); return JSON.stringify([Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]); })";

int xdotool(const std::string& args) {
  return std::system(fmt::format("{} {} >/dev/null 2>&1", XDOTOOL_PROGRAM, args).c_str());
}

struct Seen {
  platform::NavigationRequest request;
  std::string what() const {
    return fmt::format("{}{}{}", request.clicked ? "clicked " : request.main_frame ? "main " : "asked ",
                       request.redirect ? "redirect " : "", request.url);
  }
};

class GuardSteps : public gtk_test::Steps {
 public:
  GuardSteps(platform::App& app, Server& in, Server& out) : Steps(app, 200), in_(in), out_(out) {}

  std::vector<Seen> seen;
  std::vector<std::string> new_windows;
  // In place of the hook below, when set.
  std::function<bool(const platform::NavigationRequest&)> judge;

  // The hook: clicks are noted and kept (but the one to /go); frames go on but for a redirect
  // that leaves the page's server; the main frame loads the page's server and /go only.
  bool decide(const platform::NavigationRequest& r) {
    seen.push_back({r});
    if (judge) return judge(r);
    if (r.clicked) return r.url == out_.origin() + "/go";
    const bool ours = r.url.rfind(in_.origin() + "/", 0) == 0;
    if (r.redirect) return ours;
    if (!r.main_frame) return true;
    return ours || r.url == out_.origin() + "/go";
  }

  // "clicked <url>", "main <url>", "asked <url>" of the reports since `from` (but the window's
  // first page, about:blank, which the engine may ask about late).
  std::vector<std::string> since(std::size_t from) const {
    std::vector<std::string> out;
    for (std::size_t i = from; i < seen.size(); ++i)
      if (seen[i].request.url != "about:blank") out.push_back(seen[i].what());
    return out;
  }

  // Moves the pointer to the element's middle and runs `then` with its screen position.
  void locate(const std::string& id, std::function<void(int, int)> then) {
    poll(
        "main", std::string(kFind) + "(" + Json(id).dump() + ")", [](const Json& v) { return v.is_array(); },
        [this, then](const Json& v) {
          if (!v.is_array()) return then(0, 0);
          gint x = 0, y = 0;
          gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(platform::gtk::gtk_web_view_of(app(), "main"))), &x,
                                &y);
          then(x + v[0].get<int>(), y + v[1].get<int>());
        });
  }

  // The user acts on element `id`: "click", "middle", "ctrl" (a click with Ctrl held) or "enter"
  // (Enter with the element focused).
  void act(const std::string& id, const std::string& how, std::function<void()> then) {
    locate(id, [=, this](int x, int y) {
      if (how == "enter") {
        run_js("main", "document.getElementById(" + Json(id).dump() + ").focus()");
        gtk_widget_grab_focus(GTK_WIDGET(platform::gtk::gtk_web_view_of(app(), "main")));
        gtk_test::after(200, [=, this] {
          if (xdotool(fmt::format("mousemove 5 {} key Return", y)) != 0) fail("xdotool failed");
          then();
        });
        return;
      }
      const std::string button = how == "middle" ? "click 2" : how == "ctrl" ? "keydown ctrl click 1 keyup ctrl" : "click 1";
      if (xdotool(fmt::format("mousemove {} {} {}", x, y, button)) != 0) fail("xdotool failed");
      then();
    });
  }

  // Loads `url` in `main` and runs `then` once the page titled `title` is complete.
  void load(const std::string& url, const std::string& title, std::function<void()> then) {
    (void)app().navigate("main", url);
    poll("main", "JSON.stringify(document.readyState === 'complete' && document.title)",
         [title](const Json& v) { return v == title; }, [then](const Json&) { then(); });
  }

  // A step's failure when the reports heard are not those wanted.
  void expect_heard(const std::vector<std::string>& got, const std::vector<std::string>& want) {
    if (got != want) fail(fmt::format("heard\n  {}\nwant\n  {}", fmt::join(got, "\n  "), fmt::join(want, "\n  ")));
  }

  // Waits until the report `want` came `times` times since `from` (or gives up), then runs `then`
  // with the reports since `from`.
  void until_seen(std::size_t from, const std::string& want, std::function<void(std::vector<std::string>)> then,
                  std::size_t times = 1) {
    wait_for(
        [=, this] {
          const auto got = since(from);
          return std::size_t(std::count(got.begin(), got.end(), want)) >= times;
        },
        [=, this] { then(since(from)); });
  }

 private:
  Server& in_;
  Server& out_;
};

struct GuardCase {
  std::string id;
  std::string how;
  std::string clicked;  // the address the hook hears as clicked; "" when the guard lets it be
};

class GtkLinkGuard : public gtk_test::RealWindowTest {
 protected:
  GtkLinkGuard() : RealWindowTest("link-guard-test") {}

  static bool has_xdotool() { return !std::string_view(XDOTOOL_PROGRAM).empty(); }

  // A `main` window titled `title` whose navigations the steps' hook decides.
  platform::WindowOptions guarded_main(const std::string& title) {
    platform::WindowOptions w = gtk_test::main_window("about:blank", title);
    w.on_navigation = [this](platform::App&, std::string_view, const platform::NavigationRequest& r) {
      return steps->decide(r);
    };
    return w;
  }

  // Runs the window layer with `setup`, which makes `steps` and starts them; a run that outlasts
  // `limit` fails. Every failure of a step is the test's.
  void run_steps(std::function<platform::Status(platform::App&)> setup, std::chrono::seconds limit) {
    platform::gtk::GtkRunOptions options = gtk_test::bare_run_options();
    options.hooks.setup = std::move(setup);
    auto code = gtk_test::run_gtk_test(std::move(options), limit, [this] { steps->fail("the run did not end"); });
    ASSERT_TRUE(code) << code.error();
    for (const auto& f : steps->failures) ADD_FAILURE() << f;
  }

  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  std::unique_ptr<GuardSteps> steps;
};

// Every trusted activation of a link or form leading to another origin is stopped and decided
// by the hook before a request: the outside server hears nothing of them (a click on a control
// inside a link is one on the link, but for a control that takes it in the engine: a button that
// sends its form, a box, a summary; a middle click only a box takes). What the page
// prevented, what stays in its origin or opens a new window, script links, and activations a
// page script made itself are left to the engine; a link of the page's own origin sends no ping.
// A page script sees no guard to post to.
TEST_F(GtkLinkGuard, TheUsersClicksToAnotherOriginAreDecidedBeforeAnyRequest) {
  if (!has_xdotool()) GTEST_SKIP() << "no xdotool";
  Server in, out;
  ASSERT_TRUE(in.ready() && out.ready());
  const std::string o = out.origin();
  in.set("/", {"200 OK", "", guard_page(o)});

  const std::vector<GuardCase> cases = {
      {"plain", "click", o + "/plain"},
      {"plain", "middle", o + "/plain"},
      {"plain", "ctrl", o + "/plain"},
      {"plain", "enter", o + "/plain"},
      {"prevented", "click", ""},
      {"stopped", "click", o + "/stopped"},
      {"shadow", "click", o + "/shadow"},
      {"svg", "click", o + "/svg"},
      {"area", "click", o + "/area"},
      {"blank", "click", ""},
      {"download", "click", o + "/file.txt"},
      {"js", "click", ""},
      {"link", "click", "tessmerel://connect?to=box"},
      {"get-submit", "click", o + "/other?q=hello+world&go=1"},
      {"q", "enter", o + "/other?q=hello+world&go=1"},
      {"post-submit", "click", o + "/post"},
      // A link of the page's own origin that the page's handler points elsewhere as it is clicked
      // (clicked on an element inside it): on the link itself, and on the window, after the guard's
      // own listener there.
      {"rewritten", "click", o + "/rewritten"},
      {"rewritten-late", "click", o + "/rewritten-late"},
      // A control inside a link: the engine follows the link, but for a control that takes the
      // click (a button that sends its form, a box, a summary; of a middle click, a box).
      {"wrapped", "click", o + "/wrapped"},
      {"wrapped", "enter", o + "/wrapped"},
      {"field", "click", o + "/field-link"},
      {"form-button", "click", o + "/post"},
      {"form-button", "middle", o + "/around"},
      {"box", "click", ""},
      {"box", "middle", ""},
      {"summary", "click", ""},
      {"summary", "middle", o + "/summary-link"},
  };

  auto setup = [&](platform::App& app) -> platform::Status {
    steps = std::make_unique<GuardSteps>(app, in, out);
    platform::WindowOptions w = guarded_main("guard");
    w.on_new_window = [&](platform::App&, std::string_view, const platform::NewWindowRequest& r) {
      steps->new_windows.push_back(r.url);
    };
    if (auto st = app.create_window(std::move(w)); !st) return st;
    GuardSteps& s = *steps;
    s.add("the page loads", [&](auto next) {
      s.load(in.origin() + "/", "guard", [next] {
        gtk_test::after(500, [next] {  // its first paint, with every link the cases click
          const std::string shot = std::string(TESSMEREL_BINARY_DIR) + "/guard-page.png";
          (void)std::system(("import -window root '" + shot + "' >/dev/null 2>&1").c_str());
          std::cout << "screenshot: " << shot << "\n";
          next();
        });
      });
    });
    s.add("the page sees no guard to post to", [&](auto next) {
      s.poll("main",
             "JSON.stringify(typeof window.webkit.messageHandlers." + std::string(platform::kLinkGuardHandler) + ")",
             [](const Json& v) { return v.is_string(); },
             [&, next](const Json& v) {
               if (v != "undefined") s.fail("the page sees the guard's handler: " + v.dump());
               next();
             });
    });
    for (const auto& c : cases) {
      s.add(c.id + " " + c.how, [&, c](auto next) {
        const std::size_t from = s.seen.size();
        s.act(c.id, c.how, [&, c, from, next] {
          // Then a plain click: whatever the case set off comes before its report.
          gtk_test::after(300, [&, c, from, next] {
            s.act("plain", "click", [&, c, from, next] {
              std::vector<std::string> want;
              if (!c.clicked.empty()) want.push_back("clicked " + c.clicked);
              want.push_back("clicked " + o + "/plain");
              const auto times = std::size_t(std::count(want.begin(), want.end(), want.back()));
              s.until_seen(
                  from, want.back(),
                  [&, want, next](std::vector<std::string> got) {
                    s.expect_heard(got, want);
                    next();
                  },
                  times);
            });
          });
        });
      });
    }
    s.add("what the page did itself is its own", [&](auto next) {
      s.poll("main", "JSON.stringify(document.title)", [](const Json& v) { return v == "js ran"; },
             [&, next](const Json&) {
               if (s.new_windows != std::vector<std::string>{o + "/blank"})
                 s.fail(fmt::format("new windows: {}", fmt::join(s.new_windows, ", ")));
               next();
             });
    });
    s.add("a page's own click and submit are no user's", [&](auto next) {
      const std::size_t from = s.seen.size();
      s.run_js("main", "document.getElementById('synthetic').click(); true");
      s.until_seen(from, "main " + o + "/synthetic", [&, from, next](std::vector<std::string>) {
        s.run_js("main", "document.getElementById('get').requestSubmit(); true");
        s.until_seen(from, "main " + o + "/search?q=hello+world", [&, from, next](std::vector<std::string> got) {
          for (const auto& g : got)
            if (g.starts_with("clicked ")) s.fail("a page's own activation was taken for a click: " + g);
          next();
        });
      });
    });
    // Links that go to a page of the page's own origin when clicked: as written, and as the page's
    // handler points one (an outside link) as it is clicked.
    const std::vector<std::pair<std::string, std::string>> homeward = {
        {"same", "/same"}, {"homeward", "/homeward-here"}, {"pinged", "/pinged-here"}};
    for (const auto& [id, path] : homeward) {
      s.add("a click on " + id + ", to a page of its own origin, is the engine's", [&, id, path](auto next) {
        const std::size_t from = s.seen.size();
        s.act(id, "click", [&, id, path, from, next] {
          s.until_seen(from, "main " + in.origin() + path, [&, id, path, next](std::vector<std::string> got) {
            for (const auto& g : got)
              if (g.starts_with("clicked ")) s.fail("a click on " + id + " was stopped: " + g);
            // The page it went to is in place before the guard's page is loaded again: a load
            // asked while the click's page is still coming would find the old page, of the same
            // title, and the next step would click on a page about to go.
            s.poll("main", "JSON.stringify(document.readyState === 'complete' && location.href)",
                   [want = in.origin() + path](const Json& v) { return v == want; },
                   [&, next](const Json&) { s.load(in.origin() + "/", "guard", next); });
          });
        });
      });
    }
    s.add("a click the hook lets go is carried out as asked", [&](auto next) {
      const std::size_t from = s.seen.size();
      s.act("go", "click", [&, from, next] {
        s.until_seen(from, "main " + o + "/go", [&, next](std::vector<std::string> got) {
          if (got.empty() || got.front() != "clicked " + o + "/go") s.fail("heard " + fmt::format("{}", fmt::join(got, ", ")));
          s.poll("main", "JSON.stringify(document.readyState === 'complete' && location.href)",
                 [&](const Json& v) { return v == o + "/go"; }, [next](const Json&) { next(); });
        });
      });
    });
    gtk_test::after(200, [&] { s.start(); });
    return platform::ok();
  };
  ASSERT_NO_FATAL_FAILURE(run_steps(setup, std::chrono::seconds(240)));
  // The outside server heard only what the engine was left to load: no ping either.
  EXPECT_EQ(sorted(out.seen()), (std::vector<std::string>{"/go", "/search?q=hello+world", "/synthetic"}));
}

// A server's redirect of the page's own load to a tessmerel:// link (or to another server) is
// asked about as a redirect; refused there, the failed load it ends in is never reported as the
// main frame's navigation. A request for credentials gets no dialog.
TEST_F(GtkLinkGuard, RefusedRedirectsAreNotTheMainFramesAndCredentialsAreNeverAskedFor) {
  Server in, out;
  ASSERT_TRUE(in.ready() && out.ready());
  in.set("/to-link", {"302 Found", "Location: tessmerel://connect?to=box\r\n", ""});
  in.set("/to-outside", {"302 Found", "Location: " + out.origin() + "/landing\r\n", ""});
  in.set("/basic", {"401 Unauthorized", "WWW-Authenticate: Basic realm=\"Sign in to continue\"\r\n", "no"});

  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  sink->set_pattern("%v");
  auto& vlog = log::target(platform::kWebViewLogTarget);
  vlog.sinks().push_back(sink);

  std::vector<std::string> view_children;
  auto setup = [&](platform::App& app) -> platform::Status {
    steps = std::make_unique<GuardSteps>(app, in, out);
    if (auto st = app.create_window(guarded_main("redirects")); !st) return st;
    GuardSteps& s = *steps;
    auto visit = [&](const std::string& path, const std::string& last) {
      s.add(path, [&, path, last](auto next) {
        const std::size_t from = s.seen.size();
        (void)app.navigate("main", in.origin() + path);
        // Once the redirect was refused, a moment for the failed load, then the page's server
        // again: everything the visit set off comes before that.
        s.until_seen(from, "asked redirect " + last, [&, from, path, last, next](std::vector<std::string>) {
          gtk_test::after(700, [&, from, path, last, next] {
            (void)app.navigate("main", in.origin() + "/after");
            s.until_seen(from, "main " + in.origin() + "/after", [&, path, last, next](std::vector<std::string> got) {
              s.expect_heard(got, {"asked " + in.origin() + path, "asked redirect " + last,
                                   "asked " + in.origin() + "/after", "main " + in.origin() + "/after"});
              next();
            });
          });
        });
      });
    };
    visit("/to-link", "tessmerel://connect?to=box");
    visit("/to-outside", out.origin() + "/landing");
    s.add("credentials", [&](auto next) {
      (void)app.navigate("main", in.origin() + "/basic");
      s.wait_for([&] { return in.saw_path("/basic"); }, [&, next] {
        gtk_test::after(1500, [&, next] {
          gtk_container_forall(GTK_CONTAINER(platform::gtk::gtk_web_view_of(app, "main")),
                               [](GtkWidget* child, gpointer out) {
                                 static_cast<std::vector<std::string>*>(out)->push_back(G_OBJECT_TYPE_NAME(child));
                               },
                               &view_children);
          next();
        });
      });
    });
    gtk_test::after(200, [&] { s.start(); });
    return platform::ok();
  };
  run_steps(setup, std::chrono::seconds(120));
  vlog.sinks().pop_back();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_FALSE(out.saw_path("/landing"));
  EXPECT_TRUE(std::none_of(view_children.begin(), view_children.end(),
                           [](const std::string& t) { return t.find("Authentication") != std::string::npos; }))
      << fmt::format("{}", fmt::join(view_children, ", "));
  const auto lines = sink->last_formatted();
  const std::string want = "refused a request for credentials from " + in.origin() + " in the main window";
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(want); }))
      << fmt::format("{}", fmt::join(lines, ""));
}

// A server's redirect of the load the user's click on a link of the page's own origin started
// (or Enter on it; also after a redirect within the origin) is reported as that click's, before
// any request to the redirect's address; the same redirect of a page script's navigation (even
// one made while a click is handled) or of a frame's link is any frame's, as before.
TEST_F(GtkLinkGuard, ARedirectOfTheUsersClickIsToldApartFromAScriptsAndAFrames) {
  if (!has_xdotool()) GTEST_SKIP() << "no xdotool";
  Server in, out;
  ASSERT_TRUE(in.ready() && out.ready());
  const std::string o = out.origin();
  in.set("/", {"200 OK", "", R"(<!doctype html><html><head><title>sent on</title><style>
body { margin: 0; font: 18px sans-serif; } .row { display: block; height: 34px; line-height: 34px; padding: 0 8px; }
</style></head><body>
<a class="row" id="own" href="/to-out-click">a link of its own origin, sent to another site</a>
<a class="row" id="chain" href="/to-chain">sent on within its origin, then to another site</a>
<button class="row" id="scripted" onclick="location.href = '/to-out-script'">a script's navigation</button>
<iframe id="frame" src="/frame" style="display: block; width: 400px; height: 40px; border: 0"></iframe>
</body></html>)"});
  in.set("/frame", {"200 OK", "",
                    "<!doctype html><body style=\"margin: 0\"><a id=\"in-frame\" href=\"/to-out-frame\""
                    " style=\"display: block; height: 40px; font: 18px sans-serif\">a frame's link</a>"});
  in.set("/to-out-click", {"302 Found", "Location: " + o + "/landing\r\n", ""});
  in.set("/to-chain", {"302 Found", "Location: /to-out-chain\r\n", ""});
  in.set("/to-out-chain", {"302 Found", "Location: " + o + "/chained\r\n", ""});
  in.set("/to-out-script", {"302 Found", "Location: " + o + "/scripted\r\n", ""});
  in.set("/to-out-frame", {"302 Found", "Location: " + o + "/fromframe\r\n", ""});

  auto setup = [&](platform::App& app) -> platform::Status {
    steps = std::make_unique<GuardSteps>(app, in, out);
    if (auto st = app.create_window(guarded_main("sent on")); !st) return st;
    GuardSteps& s = *steps;
    // Redirects and the main frame stay with the page's server; no click leaves.
    s.judge = [&](const platform::NavigationRequest& r) {
      const bool ours = r.url.rfind(in.origin() + "/", 0) == 0;
      if (r.redirect || r.main_frame) return ours;
      return !r.clicked;
    };
    auto step = [&](const std::string& id, const std::string& how, const std::string& until,
                    std::vector<std::string> want) {
      s.add(id + " " + how, [&, id, how, until, want](auto next) {
        s.load(in.origin() + "/", "sent on", [&, id, how, until, want, next] {
          gtk_test::after(300, [&, id, how, until, want, next] {  // the frame's page too
            const std::size_t from = s.seen.size();
            s.act(id, how, [&, until, want, from, next] {
              s.until_seen(from, until, [&, want, next](std::vector<std::string> got) {
                std::erase_if(got, [&](const std::string& g) { return g.ends_with(in.origin() + "/frame"); });
                s.expect_heard(got, want);
                next();
              });
            });
          });
        });
      });
    };
    step("own", "click", "clicked redirect " + o + "/landing",
         {"asked " + in.origin() + "/to-out-click", "clicked redirect " + o + "/landing"});
    step("own", "enter", "clicked redirect " + o + "/landing",
         {"asked " + in.origin() + "/to-out-click", "clicked redirect " + o + "/landing"});
    step("chain", "click", "clicked redirect " + o + "/chained",
         {"asked " + in.origin() + "/to-chain", "clicked redirect " + in.origin() + "/to-out-chain",
          "clicked redirect " + o + "/chained"});
    step("scripted", "click", "asked redirect " + o + "/scripted",
         {"asked " + in.origin() + "/to-out-script", "asked redirect " + o + "/scripted"});
    step("frame", "click", "asked redirect " + o + "/fromframe",
         {"asked " + in.origin() + "/to-out-frame", "asked redirect " + o + "/fromframe"});
    gtk_test::after(200, [&] { s.start(); });
    return platform::ok();
  };
  ASSERT_NO_FATAL_FAILURE(run_steps(setup, std::chrono::seconds(150)));
  EXPECT_EQ(out.seen(), std::vector<std::string>{});
}

// A page whose two forms note every run of their submit handlers with the page's server.
std::string passes_page(const std::string& out, const std::string& other) {
  return fmt::format(R"(<!doctype html><html><head><title>passes</title><style>
body {{ margin: 0; font: 18px sans-serif; }} .row {{ display: block; height: 34px; line-height: 34px; padding: 0 8px; }}
</style></head><body>
<a class="row" id="passed" href="{0}/passed">a passed origin</a>
<a class="row" id="held" href="{0}/held/x">its held path</a>
<a class="row" id="later" href="{0}/later">passed until the passes change</a>
<form id="f1" action="{0}/form" method="post"><input name="f" value="v"><button id="f1-submit">send to a passed origin</button></form>
<form id="f2" action="{1}/elsewhere" method="post"><input name="f" value="v">
  <button id="f2-submit" name="b" value="2" formaction="{1}/go-post">send elsewhere</button></form>
<script>
for (const id of ['f1', 'f2']) document.getElementById(id).addEventListener('submit', () => {{
  const x = new XMLHttpRequest(); x.open('GET', '/ran?' + id, false); x.send();
}});
</script></body></html>)",
                     out, other);
}

// Clicks and forms to an origin the guard passes go on in the page: no stop, no second run of the
// page's submit handler, judged by the hook as they go. Its held path, and every other origin,
// are still stopped before any request; one the hook lets go is sent once, with its submitter.
// A new set of passes reaches the page on show.
TEST_F(GtkLinkGuard, ClicksToAPassedOriginGoOnInThePage) {
  if (!has_xdotool()) GTEST_SKIP() << "no xdotool";
  Server in, out, other;
  ASSERT_TRUE(in.ready() && out.ready() && other.ready());
  const std::string o = out.origin();
  in.set("/", {"200 OK", "", passes_page(o, other.origin())});
  std::string shot;

  auto setup = [&](platform::App& app) -> platform::Status {
    steps = std::make_unique<GuardSteps>(app, in, out);
    if (auto st = app.create_window(guarded_main("passes")); !st) return st;
    if (auto st = app.set_link_guard_passes("main", {{o, "/held"}}); !st) return st;
    GuardSteps& s = *steps;
    // Clicks to `other` go when the hook says so; the main frame goes to any of the three servers.
    s.judge = [&](const platform::NavigationRequest& r) {
      if (r.clicked) return r.url == other.origin() + "/go-post";
      return !r.main_frame || r.url.rfind(in.origin() + "/", 0) == 0 || r.url.rfind(o + "/", 0) == 0 ||
             r.url.rfind(other.origin() + "/", 0) == 0;
    };
    auto home_page = [&](auto next) { s.load(in.origin() + "/", "passes", next); };
    // Acts on `id`, waits for the report `until` and checks the reports since against `want`.
    auto step = [&](const std::string& name, const std::string& id, const std::string& until,
                    std::vector<std::string> want, std::function<void()> before = {}) {
      s.add(name, [&, id, until, want, before, home_page](auto next) {
        home_page([&, id, until, want, before, next] {
          if (before) before();
          const std::size_t from = s.seen.size();
          gtk_test::after(300, [&, id, until, want, from, next] {
            s.act(id, "click", [&, until, want, from, next] {
              s.until_seen(from, until, [&, want, next](std::vector<std::string> got) {
                // (The page's own reload may still be reported late.)
                std::erase_if(got, [&](const std::string& g) { return g.ends_with(" " + in.origin() + "/"); });
                s.expect_heard(got, want);
                next();
              });
            });
          });
        });
      });
    };
    step("a link to a passed origin", "passed", "main " + o + "/passed", {"asked " + o + "/passed", "main " + o + "/passed"});
    step("a form to a passed origin", "f1-submit", "main " + o + "/form", {"asked " + o + "/form", "main " + o + "/form"});
    s.add("the form's page is on show", [&](auto next) {
      s.poll("main", "JSON.stringify(document.readyState === 'complete' && location.href)",
             [&](const Json& v) { return v == o + "/form"; },
             [&, next](const Json&) {
               gtk_test::after(800, [&, next] {  // its first paint
                 shot = std::string(TESSMEREL_BINARY_DIR) + "/guard-passed-form.png";
                 (void)std::system(("import -window root '" + shot + "' >/dev/null 2>&1").c_str());
                 next();
               });
             });
    });
    step("the passed origin's held path", "held", "clicked " + o + "/held/x", {"clicked " + o + "/held/x"});
    step("a form to another origin, let go", "f2-submit", "main " + other.origin() + "/go-post",
         {"clicked " + other.origin() + "/go-post", "asked " + other.origin() + "/go-post",
          "main " + other.origin() + "/go-post"});
    step("a link once its origin is passed no more", "later", "clicked " + o + "/later", {"clicked " + o + "/later"},
         [&] { (void)app.set_link_guard_passes("main", {}); });
    s.add("the page stays", [&](auto next) {
      gtk_test::after(500, [&, next] {
        s.poll("main", "JSON.stringify(location.href)", [](const Json& v) { return v.is_string(); },
               [&, next](const Json& v) {
                 if (v != in.origin() + "/") s.fail("the page left for " + v.dump());
                 next();
               });
      });
    });
    gtk_test::after(200, [&] { s.start(); });
    return platform::ok();
  };
  ASSERT_NO_FATAL_FAILURE(run_steps(setup, std::chrono::seconds(180)));
  // What was stopped never reached its server; each submit handler ran once.
  EXPECT_EQ(sorted(out.seen()), (std::vector<std::string>{"/form", "/passed"}));
  EXPECT_EQ(other.seen(), (std::vector<std::string>{"/go-post"}));
  const auto ran = in.seen();
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "/ran?f1"), 1);
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "/ran?f2"), 1);
  std::cout << "screenshot: " << shot << "\n";
}

// The passes set as the window is made, while its first page is still on its way (as the
// application's setup sets them), hold for that page from its first click: no page had
// committed to be told, so they reach it with the guard's script alone.
TEST_F(GtkLinkGuard, PassesSetBeforeTheFirstPageCommitsHoldForItsFirstClicks) {
  if (!has_xdotool()) GTEST_SKIP() << "no xdotool";
  Server in, out, other;
  ASSERT_TRUE(in.ready() && out.ready() && other.ready());
  const std::string o = out.origin();
  in.set("/", {"200 OK", "", passes_page(o, other.origin())});
  std::string shot;

  auto setup = [&](platform::App& app) -> platform::Status {
    steps = std::make_unique<GuardSteps>(app, in, out);
    platform::WindowOptions w = guarded_main("passes");
    w.url = in.origin() + "/";
    if (auto st = app.create_window(std::move(w)); !st) return st;
    if (auto st = app.set_link_guard_passes("main", {{o, "/held"}}); !st) return st;
    GuardSteps& s = *steps;
    s.judge = [&](const platform::NavigationRequest& r) {
      if (r.clicked) return false;
      return !r.main_frame || r.url.rfind(in.origin() + "/", 0) == 0 || r.url.rfind(o + "/", 0) == 0;
    };
    s.add("the first page is on show", [&](auto next) {
      s.poll("main", "JSON.stringify(document.readyState === 'complete' && document.title)",
             [](const Json& v) { return v == "passes"; },
             [&, next](const Json&) {
               gtk_test::after(300, [&, next] {  // its first paint
                 shot = std::string(TESSMEREL_BINARY_DIR) + "/guard-first-page.png";
                 (void)std::system(("import -window root '" + shot + "' >/dev/null 2>&1").c_str());
                 next();
               });
             });
    });
    // Neither link was clicked before, and the page was never loaded again: what decides them is
    // the set the first page started with.
    s.add("the passed origin's held path is stopped", [&](auto next) {
      const std::size_t from = s.seen.size();
      s.act("held", "click", [&, from, next] {
        s.until_seen(from, "clicked " + o + "/held/x", [&, next](std::vector<std::string> got) {
          s.expect_heard(got, {"clicked " + o + "/held/x"});
          next();
        });
      });
    });
    s.add("a link to the passed origin goes on in the page", [&](auto next) {
      const std::size_t from = s.seen.size();
      s.act("passed", "click", [&, from, next] {
        s.until_seen(from, "main " + o + "/passed", [&, next](std::vector<std::string> got) {
          s.expect_heard(got, {"asked " + o + "/passed", "main " + o + "/passed"});
          next();
        });
      });
    });
    gtk_test::after(200, [&] { s.start(); });
    return platform::ok();
  };
  ASSERT_NO_FATAL_FAILURE(run_steps(setup, std::chrono::seconds(120)));
  EXPECT_EQ(out.seen(), (std::vector<std::string>{"/passed"}));
  const auto asked_in = in.seen();
  EXPECT_EQ(std::count(asked_in.begin(), asked_in.end(), "/"), 1) << "the first page was loaded again";
  std::cout << "screenshot: " << shot << "\n";
}

}  // namespace

#endif  // TESSMEREL_SERVICES_GTK_TESTS
