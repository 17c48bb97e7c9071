#pragma once
// Pieces the real-window benchmarks share: their start, a one-shot timer on the GLib main loop,
// the run options of a benchmark that shows the application's own pages, and the end of a run
// (its home removed, and why it gave no figures when it gave none).
#include <glib.h>

#include <cstdio>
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
#include "runtime/runtime.h"
#include "shell/core/state.h"
#include "shell/pages/commands.h"
#include "../../tests/shell/core/inert_services.h"
#include "median.h"

namespace tessmerel::bench {

// The start of a benchmark that opens real windows: false, said on standard error, without a
// display; else the web engine told to draw without DMA-BUF (which Xvfb lacks) and the
// asynchronous runtime up.
inline bool start_window_bench() {
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "no display: run under xvfb-run\n");
    return false;
  }
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  runtime::init();
  return true;
}

// Runs `fn` once on the main loop after `ms` milliseconds.
inline void after(unsigned ms, std::function<void()> fn) {
  platform::invoke_on_main_context_after(std::chrono::milliseconds(ms), std::move(fn));
}

// The run options of a benchmark of the shell: the embedded pages of `context`, no services,
// and a ShellState made by the setup hook (its settings in `home`) into `state`, which `open`
// then fills and uses to open the benchmark's windows.
inline platform::gtk::GtkRunOptions shell_run_options(
    std::shared_ptr<const config::AppContext> context, std::string name, const std::filesystem::path& home,
    StatePtr& state, std::function<platform::Status(platform::App&, const StatePtr&)> open) {
  platform::gtk::GtkRunOptions options;
  options.context = std::move(context);
  options.args = {std::move(name)};
  options.register_services = [](platform::App&) { return platform::ok(); };
  options.hooks.setup = [&state, home, open = std::move(open)](platform::App& app) -> platform::Status {
    ShellStateInit init;
    init.settings_path = home / "settings.json";
    init.services = testing::inert_services();
    state = std::make_shared<ShellState>(app, std::move(init));
    return open(app, state);
  };
  return options;
}

// The same for a benchmark whose windows show our pages: the shell's commands answer them.
inline platform::gtk::GtkRunOptions shell_page_run_options(
    std::shared_ptr<const config::AppContext> context, std::string name, const std::filesystem::path& home,
    StatePtr& state, std::function<platform::Status(platform::App&, const StatePtr&)> open) {
  auto options = shell_run_options(std::move(context), std::move(name), home, state, std::move(open));
  options.hooks.invoke_handler = make_invoke_handler([&state] { return state; });
  return options;
}

// A page script that stamps window.__pm.t0 now and window.__pm.t2 once the rendering update
// that paints the text `marker_json` (a JSON string) in the page's error line is over; `extra`
// runs first, with `pm` (window.__pm) in scope. Text that appears between frames is painted by
// the next frame; text that appears inside a frame's animation-frame callbacks (where the page
// draws a pushed state) by that same frame: a frame loop armed with the measure tells the two
// apart. A task posted from a frame's callbacks runs once its rendering update is over.
inline std::string paint_timer_script(std::string_view marker_json, std::string_view extra = {}) {
  std::string s = "(function(){var pm=window.__pm={t0:performance.now()};var m=";
  s += marker_json;
  s += ";";
  s += extra;
  s += "function later(f){var c=new MessageChannel();c.port1.onmessage=f;c.port2.postMessage(0);}"
       // inFrame: from the first animation-frame callback of a frame to the end of its rendering.
       "var inFrame=false;function tick(){if(pm.t2!==undefined)return;inFrame=true;"
       "later(function(){inFrame=false;});requestAnimationFrame(tick);}requestAnimationFrame(tick);"
       "function painted(){later(function(){pm.t2=performance.now();});}"
       "var o=new MutationObserver(function(){var e=document.querySelector('.ds-error, [role=alert]');"
       "if(!e||e.textContent.indexOf(m)<0)return;o.disconnect();"
       "if(inFrame)painted();else requestAnimationFrame(painted);});"
       "o.observe(document.body,{subtree:true,childList:true,characterData:true});return true;})()";
  return s;
}

// Removes the run's home; true when the application ran and the benchmark has its figures,
// else says why on standard error.
template <class RunResult, class Bench>
bool run_gave_figures(const RunResult& code, const Bench* bench, const std::filesystem::path& home) {
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  if (!code) {
    std::fprintf(stderr, "could not run: %s\n", code.error().c_str());
    return false;
  }
  if (!bench || !bench->problem.empty()) {
    std::fprintf(stderr, "bench failed: %s\n", bench ? bench->problem.c_str() : "no setup");
    return false;
  }
  return true;
}

}  // namespace tessmerel::bench
