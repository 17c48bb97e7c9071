// The end of a window's web process, in a real WebKit window under a private Xvfb display. Built
// when the test program links the GTK backend (TESSMEREL_SERVICES_GTK_TESTS); skipped without a
// display.
#ifdef TESSMEREL_SERVICES_GTK_TESTS

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/gtk_steps.h"
#include "platform/gtk_window_test.h"

using namespace tessmerel;

namespace {

// A page whose frame (of another origin) is redirected to a file: address, which ends the
// engine's web process each time the page loads; the page's loads are counted.
class GtkWebProcess : public gtk_test::RealWindowTest {
 protected:
  GtkWebProcess() : RealWindowTest("web-process-test") {}

  std::atomic<int> page_loads{0};
  gtk_test::LoopbackHttp frame_site{[](int fd, const gtk_test::HttpRequest&) {
    gtk_test::LoopbackHttp::write_all(
        fd, "HTTP/1.1 302 Found\r\nLocation: file:///etc/hostname\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return false;
  }};
  gtk_test::LoopbackHttp page_site{html_page(
      "<!doctype html><p>framing<iframe src=\"" + frame_site.origin() + "/\"></iframe>", [this] { ++page_loads; })};

  // `main` on the page for 8 s (several rounds of load, end and reload take well under a second
  // each), with `prepare` giving it its hooks.
  void run_framing_page(const std::function<void(platform::WindowOptions&)>& prepare) {
    ASSERT_TRUE(frame_site.ready() && page_site.ready());
    ASSERT_NO_FATAL_FAILURE(run_to_exit(
        [&](platform::App& app) -> platform::Status {
          platform::WindowOptions o = gtk_test::main_window(page_site.origin() + "/", "web process");
          prepare(o);
          if (auto st = app.create_window(std::move(o)); !st) return st;
          gtk_test::after(8000, [&app] { app.exit(0); });
          return platform::ok();
        },
        std::chrono::seconds(30)));
  }
};

// The window reloads its page once after its web process ended; ending again right after, it is
// left as it is instead of going round for good.
TEST_F(GtkWebProcess, APageThatEndsItsWebProcessEachTimeIsReloadedOnceNotForGood) {
  ASSERT_NO_FATAL_FAILURE(run_framing_page([](platform::WindowOptions&) {}));
  EXPECT_GE(page_loads.load(), 1);
  EXPECT_LE(page_loads.load(), 2) << "the page was loaded " << page_loads.load() << " times";
}

// With a hook of its own, the window tells it of each end of its web process and leaves the view
// as it is: the hook brings the page back once (a reload), and after the second end nothing loads
// it again.
TEST_F(GtkWebProcess, AWindowWithAHookOfItsOwnIsToldOfEachEndAndNotReloadedByTheLayer) {
  int ends = 0;
  ASSERT_NO_FATAL_FAILURE(run_framing_page([&ends](platform::WindowOptions& o) {
    o.on_web_process_ended = [&ends](platform::App& a, std::string_view label) {
      if (++ends == 1) (void)a.reload(label);
    };
  }));
  EXPECT_EQ(ends, 2);
  EXPECT_EQ(page_loads.load(), 2);
}

}  // namespace

#endif  // TESSMEREL_SERVICES_GTK_TESTS
