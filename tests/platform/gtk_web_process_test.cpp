// The end of a window's web process, in a real WebKit window under a private Xvfb display. Built
// when the test program links the GTK backend (TESSMEREL_SERVICES_GTK_TESTS); skipped without a
// display.
#ifdef TESSMEREL_SERVICES_GTK_TESTS

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform/gtk_steps.h"
#include "platform/gtk_window_test.h"

using namespace tessmerel;

namespace {

class GtkWebProcess : public gtk_test::RealWindowTest {
 protected:
  GtkWebProcess() : RealWindowTest("web-process-test") {}
};

// A page whose frame (of another origin) is redirected to a file: address, which ends the
// engine's web process each time the page loads. The window reloads its page once after its web
// process ended; ending again right after, it is left as it is instead of going round for good.
TEST_F(GtkWebProcess, APageThatEndsItsWebProcessEachTimeIsReloadedOnceNotForGood) {
  std::atomic<int> page_loads{0};
  gtk_test::LoopbackHttp frame_site([](int fd, const gtk_test::HttpRequest&) {
    gtk_test::LoopbackHttp::write_all(
        fd, "HTTP/1.1 302 Found\r\nLocation: file:///etc/hostname\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return false;
  });
  gtk_test::LoopbackHttp page_site(html_page(
      "<!doctype html><p>framing<iframe src=\"" + frame_site.origin() + "/\"></iframe>", [&] { ++page_loads; }));
  ASSERT_TRUE(frame_site.ready() && page_site.ready());

  ASSERT_NO_FATAL_FAILURE(run_to_exit(
      [&](platform::App& app) -> platform::Status {
        platform::WindowOptions o = gtk_test::main_window(page_site.origin() + "/", "web process");
        if (auto st = app.create_window(std::move(o)); !st) return st;
        // Long enough for several rounds of load, end and reload (each takes well under a second).
        gtk_test::after(8000, [&app] { app.exit(0); });
        return platform::ok();
      },
      std::chrono::seconds(30)));
  EXPECT_GE(page_loads.load(), 1);
  EXPECT_LE(page_loads.load(), 2) << "the page was loaded " << page_loads.load() << " times";
}

}  // namespace

#endif  // TESSMEREL_SERVICES_GTK_TESTS
