#pragma once
// The frame of a test of the window layer alone in real WebKit windows under the private Xvfb
// display: skipped without a display, with a scratch home of its own, pages served from loopback
// sites, and a run that must end by itself.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/gtk_display.h"
#include "platform/gtk_run.h"
#include "platform/loopback_http.h"

namespace tessmerel::gtk_test {

class RealWindowTest : public ::testing::Test {
 protected:
  explicit RealWindowTest(std::string tag) : tag_(std::move(tag)) {}

  void SetUp() override {
    if (!gtk_ready()) GTEST_SKIP() << "no display";
    home_ = std::make_unique<ScratchHome>(tag_);
  }

  // What a loopback site answers to every request: the HTML page `body`, once `before` has run
  // (on the server's thread: a count, a delay).
  static LoopbackHttp::Serve html_page(std::string body, std::function<void()> before = {}) {
    return [body = std::move(body), before = std::move(before)](int fd, const HttpRequest&) {
      if (before) before();
      LoopbackHttp::write_all(fd, LoopbackHttp::response("200 OK", "text/html; charset=utf-8", body));
      return false;
    };
  }

  // Runs the window layer with `setup`: the run ends by itself, with code 0, within `limit`.
  void run_to_exit(std::function<platform::Status(platform::App&)> setup, std::chrono::seconds limit) {
    platform::gtk::GtkRunOptions options = bare_run_options();
    options.hooks.setup = std::move(setup);
    auto code = run_gtk_test(std::move(options), limit, {});
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, 0);
  }

 private:
  std::string tag_;
  std::unique_ptr<ScratchHome> home_;
};

}  // namespace tessmerel::gtk_test
