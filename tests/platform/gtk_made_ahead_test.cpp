// What the window layer makes ahead (the web process of our pages, a window made ahead) waits
// while the process is short of descriptors, in real WebKit windows under a private Xvfb
// display: the engine ends the whole process when it cannot get one. Built when the test program
// links the GTK backend (TESSMEREL_SERVICES_GTK_TESTS); skipped without a display.
#ifdef TESSMEREL_SERVICES_GTK_TESTS

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include <sys/resource.h>
#include <unistd.h>

#include <webkit2/webkit2.h>

#include "platform/gtk/gtk_app_impl.h"
#include "platform/gtk_steps.h"
#include "platform/gtk_view_script.h"
#include "platform/gtk_window_test.h"
#include "platform/services/descriptors.h"

using namespace tessmerel;

namespace {

namespace fs = std::filesystem;

// The web processes the engine started for this process (its children of that name).
int web_processes() {
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream stat(it->path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    const auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    const std::string name = line.substr(open + 1, close - open - 1);
    char state = 0;
    long parent = 0;
    std::istringstream rest(line.substr(close + 2));
    rest >> state >> parent;
    if (parent == ::getpid() && state != 'Z' && name.starts_with("WebKitWebProces")) ++n;
  }
  return n;
}

// A window of our pages that may be made ahead.
platform::WindowOptions settings_window() {
  platform::WindowOptions o;
  o.label = "settings";
  o.url = std::string(platform::kShellIndexUrl);
  o.title = "Settings";
  o.inner_size = {480, 480};
  o.show_when_drawn = true;
  o.own_pages_process = true;
  return o;
}

class GtkMadeAhead : public gtk_test::RealWindowTest {
 protected:
  GtkMadeAhead() : RealWindowTest("made-ahead-test") {}

  gtk_test::LoopbackHttp site{html_page("<!doctype html><title>main</title><p>main")};
};

// A few descriptors short, neither the warm-up nor a window made ahead starts the process of our
// pages (which once made the engine end the whole process), and a window asked for is refused;
// once there is room again, the process is started without being asked again.
TEST_F(GtkMadeAhead, WaitsWhileDescriptorsAreShortAndIsMadeOnceThereIsRoom) {
  ASSERT_TRUE(site.ready());
  std::optional<int> before, while_short, after_room;
  std::optional<std::size_t> left_while_short;
  std::string refused;
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  platform::gtk::GtkRunOptions options = gtk_test::bare_run_options();
  options.hooks.redraw_page = [](platform::App&, std::string_view, std::function<void(platform::Status)> done) {
    done(platform::ok());
  };
  options.hooks.setup = [&](platform::App& app) -> platform::Status {
    if (auto st = app.create_window(gtk_test::main_window(site.origin() + "/", "main")); !st) return st;
    // Once `main` is up: a limit that leaves a few descriptors beside the ones open.
    gtk_test::after(3000, [&] {
      before = web_processes();
      rlimit lowered = saved;
      if (auto left = platform::descriptors_left()) lowered.rlim_cur = saved.rlim_cur - *left + 4;
      ::setrlimit(RLIMIT_NOFILE, &lowered);
      left_while_short = platform::descriptors_left();
      app.warm_own_pages();
      platform::WindowOptions o = settings_window();
      if (auto st = app.prepare_window(o); !st) ADD_FAILURE() << st.error();
      // A window asked for now is refused with the reason, not started short.
      o.label = "agents";
      if (auto st = app.create_window(o); !st) refused = st.error();
      // (Counted with the limit put back: the count needs descriptors of its own. What waits
      // looks again 2 s and 4 s after it was put off, so the look at 4 s has room.)
      gtk_test::after(3000, [&] {
        ::setrlimit(RLIMIT_NOFILE, &saved);
        while_short = web_processes();
        gtk_test::after(5000, [&] {
          after_room = web_processes();
          app.exit(0);
        });
      });
    });
    return platform::ok();
  };
  auto code = gtk_test::run_gtk_test(std::move(options), std::chrono::seconds(40), {});
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0);
  ASSERT_TRUE(before && while_short && after_room);
  EXPECT_EQ(left_while_short, std::optional<std::size_t>(4));
  EXPECT_EQ(*while_short, *before) << "a web process was started while descriptors were short";
  EXPECT_EQ(refused, "too few file descriptors are left to open the agents window (4 left, 16 needed)");
  EXPECT_EQ(*after_room, *before + 1) << "the process of our pages was not started once there was room";
}

// The process of our pages holds a page the engine counts as shown while every window in it is
// hidden (a window made ahead), so that the engine does not keep asking it whether it answers;
// the view holding it is not on screen (drawn offscreen) and is passed over by assistive
// technology, and once the process has ended, the next warm-up holds a new one the same way.
TEST_F(GtkMadeAhead, TheProcessOfOurPagesHoldsAShownPageOffScreenWhileItsWindowsAreHidden) {
  ASSERT_TRUE(site.ready());
  std::vector<std::string> failures;
  std::unique_ptr<gtk_test::Steps> steps;
  std::vector<std::string> seen;
  platform::gtk::GtkApp* gtk_app = nullptr;
  WebKitWebView* first_holder = nullptr;
  // Whether there is a holder whose page counts as shown.
  auto holder_shown = [&](gtk_test::Steps::Answer answer) {
    WebKitWebView* holder = gtk_app->own_pages_holder();
    if (!holder) return answer(false, "no holder");
    gtk_test::string_of_script(holder, "document.visibilityState", nullptr, [answer](std::optional<std::string> state) {
      answer(state == "visible", state.value_or("no answer"));
    });
  };
  // Notes where the holder is drawn and how assistive technology is told of it.
  auto note_holder = [&] {
    WebKitWebView* holder = gtk_app->own_pages_holder();
    if (!holder) return seen.push_back("no holder");
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(holder));
    GdkWindow* drawn = gtk_widget_get_window(top);
    const bool offscreen = drawn && gdk_window_get_window_type(drawn) == GDK_WINDOW_OFFSCREEN;
    const bool passed_over = atk_object_get_role(gtk_widget_get_accessible(top)) == ATK_ROLE_REDUNDANT_OBJECT;
    seen.push_back(std::string(offscreen ? "offscreen" : "on screen") +
                   (passed_over ? ", passed over by assistive technology" : ", listed for assistive technology"));
  };
  ASSERT_NO_FATAL_FAILURE(run_to_exit(
      [&](platform::App& app) -> platform::Status {
        gtk_app = &dynamic_cast<platform::gtk::GtkApp&>(app);
        if (auto st = app.create_window(gtk_test::main_window(site.origin() + "/", "main")); !st) return st;
        steps = std::make_unique<gtk_test::Steps>(app, 200);
        steps->add("a window made ahead", [&](auto next) {
          app.warm_own_pages();
          if (auto st = app.prepare_window(settings_window()); !st) steps->fail(st.error());
          steps->wait_until(holder_shown, [&, next] {
            note_holder();
            first_holder = gtk_app->own_pages_holder();
            next();
          });
        });
        steps->add("the process ends", [&](auto next) {
          webkit_web_view_terminate_web_process(first_holder);
          steps->wait_for([&] { return gtk_app->own_pages_holder() == nullptr; }, next);
        });
        steps->add("warmed again", [&](auto next) {
          app.warm_own_pages();
          steps->wait_until(holder_shown, [&, next] {
            note_holder();
            next();
          });
        });
        steps->start();
        return platform::ok();
      },
      std::chrono::seconds(60)));
  if (steps) failures = steps->failures;
  EXPECT_TRUE(failures.empty()) << fmt::format("{}", fmt::join(failures, "\n"));
  const std::string holder = "offscreen, passed over by assistive technology";
  EXPECT_EQ(seen, (std::vector<std::string>{holder, holder}));
}

}  // namespace

#endif  // TESSMEREL_SERVICES_GTK_TESTS
