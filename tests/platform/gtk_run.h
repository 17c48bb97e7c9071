#pragma once
// The frame of a test that runs the GTK application in real windows: a scratch home for the
// web engine's data, removed at the end, and a run that a guard ends with code 1 when it
// outlasts its limit.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "config/context.h"
#include "platform/gtk/gtk_app.h"
#include "platform/services/main_hop.h"

namespace tessmerel::gtk_test {

// A folder of the test's own for the engine's data and cache (XDG_DATA_HOME, XDG_CACHE_HOME),
// with the engine drawing without DMA-BUF as under Xvfb; removed with its contents at the end.
class ScratchHome {
 public:
  explicit ScratchHome(std::string_view tag)
      : dir_(std::filesystem::temp_directory_path() /
             ("tm-" + std::string(tag) + "-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  }
  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;
  ~ScratchHome() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// Run options with the window layer alone: none of the application's services.
inline platform::gtk::GtkRunOptions bare_run_options() {
  platform::gtk::GtkRunOptions options;
  options.context = std::make_shared<config::AppContext>();
  options.args = {"platform_tests"};
  options.register_services = [](platform::App&) { return platform::ok(); };
  return options;
}

// A `main` window of 640 × 480 at `url`.
inline platform::WindowOptions main_window(std::string url, std::string title) {
  platform::WindowOptions o;
  o.label = "main";
  o.url = std::move(url);
  o.title = std::move(title);
  o.inner_size = {640, 480};
  return o;
}

// Runs the application of `options`. `limit` after its setup succeeded, a run still going
// calls `on_limit` (on the main loop) and is ended with code 1; a guard that fires after the
// run ended does nothing.
inline platform::Result<int> run_gtk_test(platform::gtk::GtkRunOptions options, std::chrono::milliseconds limit,
                                          std::function<void()> on_limit) {
  auto running = std::make_shared<bool>(true);
  options.hooks.setup = [setup = std::move(options.hooks.setup), limit, on_limit = std::move(on_limit),
                         running](platform::App& app) -> platform::Status {
    auto status = setup ? setup(app) : platform::ok();
    if (!status) return status;
    platform::invoke_on_main_context_after(limit, [&app, on_limit, running] {
      if (!*running) return;
      if (on_limit) on_limit();
      app.exit(1);
    });
    return status;
  };
  auto code = platform::gtk::run_gtk_app(std::move(options));
  *running = false;
  return code;
}

}  // namespace tessmerel::gtk_test
