// The records of closed windows, in real WebKit windows under a private Xvfb display. Built when
// the test program links the GTK backend (TESSMEREL_SERVICES_GTK_TESTS); skipped without a
// display.
#ifdef TESSMEREL_SERVICES_GTK_TESTS

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/gtk/gtk_app.h"
#include "platform/gtk/gtk_app_impl.h"
#include "platform/gtk_steps.h"
#include "platform/gtk_window_test.h"

using namespace tessmerel;

namespace {

class GtkWindowRecords : public gtk_test::RealWindowTest {
 protected:
  GtkWindowRecords() : RealWindowTest("window-records-test") {}
};

// A window opened and closed again and again, each time in the middle of its page's load (the
// server answers late) with a script still running in it: the engine signals on the view as it
// goes, and none of that may reach a freed record. Once the main loop has turned, only the
// windows still open hold a record.
TEST_F(GtkWindowRecords, AClosedWindowsRecordIsFreedOnceTheLoopHasTurned) {
  std::atomic<int> requests{0};
  gtk_test::LoopbackHttp slow_site(html_page("<!doctype html><p>late", [&] {
    ++requests;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }));
  ASSERT_TRUE(slow_site.ready());

  constexpr int kRounds = 12;
  std::vector<std::size_t> after_close;
  std::vector<std::string> failures;
  ASSERT_NO_FATAL_FAILURE(run_to_exit(
      [&](platform::App& app) -> platform::Status {
        if (auto st = app.create_window(gtk_test::main_window("about:blank", "records")); !st) return st;
        auto& gtk_app = dynamic_cast<platform::gtk::GtkApp&>(app);
        auto round = std::make_shared<std::function<void(int)>>();
        *round = [&, round](int n) {
          if (n == kRounds) return app.exit(0);
          platform::WindowOptions o = gtk_test::main_window(slow_site.origin() + "/page-" + std::to_string(n), "extra");
          o.label = "extra";
          if (auto st = app.create_window(std::move(o)); !st) {
            failures.push_back(st.error());
            return app.exit(1);
          }
          // Closed once the server has the page's request, while it still holds the answer back.
          auto close_mid_load = std::make_shared<std::function<void(int)>>();
          *close_mid_load = [&, round, n, close_mid_load](int tries) {
            if (requests.load() <= n && tries < 200)
              return gtk_test::after(25, [close_mid_load, tries] { (*close_mid_load)(tries + 1); });
            (void)app.evaluate_script("extra", "new Promise(r => setTimeout(() => r('\"late\"'), 500))",
                                      [](platform::Result<platform::Json>) {});
            if (auto st = app.close("extra"); !st) failures.push_back(st.error());
            // The next turn of the loop frees what the close left.
            gtk_test::after(20, [&, round, n] {
              after_close.push_back(gtk_app.window_records());
              (*round)(n + 1);
            });
          };
          (*close_mid_load)(0);
        };
        (*round)(0);
        return platform::ok();
      },
      std::chrono::seconds(60)));
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(requests.load(), kRounds) << "each window was closed during its page's load";
  ASSERT_EQ(after_close.size(), std::size_t{kRounds});
  for (std::size_t held : after_close) EXPECT_EQ(held, 1u) << "records held after a close (main's only)";
}

}  // namespace

#endif  // TESSMEREL_SERVICES_GTK_TESTS
