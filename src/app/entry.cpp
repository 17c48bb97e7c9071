#include "app/entry.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "app/hooks.h"
#include "config/context.h"
#include "platform/gtk/dialog_gtk.h"
#include "platform/gtk/gtk_app.h"
#include "platform/gtk/gtk_internal.h"
#include "platform/gtk/menu_gtk.h"
#include "platform/services/deep_links.h"
#include "platform/services/dialogs.h"
#include "platform/services/log.h"
#include "platform/services/log_on_pool.h"
#include "platform/services/menus.h"
#include "platform/services/notifications.h"
#include "platform/services/opener.h"
#include "platform/services/process.h"
#include "platform/services/quit_signals.h"
#include "platform/services/single_instance.h"
#include "platform/services/window_state.h"
#include "runtime/runtime.h"
#include "shell/core/trace.h"
#include "shell/updates/off_thread.h"

namespace tessmerel::app {

namespace {

std::function<bool()> g_state_exists;

constexpr const char* kHandedOverLine =
    "Tessmerel is already running for this user: this launch was handed over to it, which brings its window "
    "forward.";

int build_failed(const std::string& error) {
  std::fprintf(stderr, "building the Tessmerel app: %s\n", error.c_str());
  return 101;
}

}  // namespace

int app_entry(int argc, char** argv) { return run(std::vector<std::string>(argv, argv + argc)); }

int run(std::vector<std::string> args) {
  trace::mark("start");
  // A write to a child that already ended must not end the application.
  std::signal(SIGPIPE, SIG_IGN);
  if (args.empty()) args.emplace_back("tessmerel-desktop");
  const std::vector<std::string> rest(args.begin() + 1, args.end());

  AppWiring wiring = make_app_wiring();
  g_state_exists = wiring.state_exists;

  // 1. Single instance first: a second launch hands its arguments over and ends here.
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();
  platform::SingleInstanceOptions si;
  si.identifier = std::string(config::kIdentifier);
  auto claim = platform::claim_single_instance(std::move(si), rest, cwd);
  if (!claim) return build_failed(claim.error());
  if (claim->outcome == platform::ClaimOutcome::Forwarded) {
    // Said on the terminal (and in the trace) for whoever started this launch from one: no
    // window of this process comes, the running copy brings its own forward.
    trace::mark("handed_over");
    std::fprintf(stderr, "%s\n", kHandedOverLine);
    return 0;
  }

  // 4. The configuration record, on a thread of its own with an 8 MiB stack.
  auto context =
      std::make_shared<const config::AppContext>(config::build_context_on_big_stack(config::embedded_asset_table()));

  std::shared_ptr<platform::Process> process;
  std::shared_ptr<platform::WindowState> window_state;
  std::unique_ptr<platform::QuitSignals> quit_signals;

  platform::gtk::GtkRunOptions options;
  options.context = context;
  options.args = args;
  options.hooks = wiring.hooks;
  options.test_ops = wiring.test_ops;
  // The window geometry is written when the loop ends, whatever the run hook does.
  options.hooks.on_run_event = [inner = wiring.hooks.on_run_event, &window_state, &quit_signals](
                                   platform::App& app, const platform::RunEvent& ev) {
    // From here on a second launch waits for this process to end and starts anew, rather
    // than handing its links to an instance that will not follow them.
    if (ev.kind != platform::RunEventKind::Ready && app.services().single_instance)
      app.services().single_instance->begin_quit();
    if (inner) inner(app, ev);
    if (ev.kind == platform::RunEventKind::Exit) quit_signals.reset();
    if (ev.kind == platform::RunEventKind::Exit && window_state) {
      if (auto st = window_state->save_now(); !st)
        tessmerel::log::target(platform::kWindowLogTarget).warn("{}", st.error());
    }
  };
  options.register_services = [&](platform::App& app) -> platform::Status {
    auto& s = app.services();
    // 1. single instance
    s.single_instance = std::move(claim->instance);
    s.single_instance->set_callback([&app](std::vector<std::string> a, std::string dir) {
      on_second_instance(app, a, dir);
    });
    // 2. links
    nlohmann::json link_block = nlohmann::json::object();
    if (auto it = app.context().config.plugins.find("deep-link"); it != app.context().config.plugins.end())
      link_block = it->second;
    s.deep_links = platform::make_deep_links(platform::schemes_from_settings(link_block), rest);
    // 3. log (its file opened off the main thread; the lines before it is open wait for it)
    tessmerel::log::init_opening_file_on_pool(tessmerel::log::default_config(config::log_dir()));
    // 4. window geometry ("notice" and "settings" are not kept)
    platform::WindowStateOptions ws;
    ws.folder = config::config_dir();
    s.window_state = platform::make_window_state(std::move(ws));
    window_state = s.window_state;
    // 5. dialogs
    s.dialogs = platform::make_gtk_dialogs(
        [&app](std::string_view label) { return platform::gtk::gtk_window_of(app, label); });
    // 6. opener
    s.opener = platform::make_system_opener();
    // 7. process exit and restart
    s.process = platform::make_process(
        [&app](int code) { app.run_on_main([&app, code] { app.exit(code); }); }, args);
    process = s.process;
    // 8. notifications
    s.notifications = platform::make_dbus_notifications();
    // The menu bar service of the window layer.
    platform::GtkMenuHost host;
    host.window_of = [&app](std::string_view label) { return platform::gtk::gtk_window_of(app, label); };
    host.menu_slot_of = [&app](std::string_view label) { return platform::gtk::gtk_window_box(app, label); };
    // The Edit items act on the web view of the window whose bar was used.
    host.web_view_of = [&app](std::string_view label) { return platform::gtk::gtk_web_view_of(app, label); };
    host.logo = [&app] { return platform::gtk::gtk_app_icon(app); };
    s.menus = platform::make_gtk_menus(std::move(host));
    s.menus->set_quit_handler([&app] { app.exit(0); });
    // A logout, `kill` or Ctrl+C quits as closing `main` does.
    quit_signals = std::make_unique<platform::QuitSignals>(app);
    return platform::ok();
  };

  auto result = platform::gtk::run_gtk_app(std::move(options));
  // A run that ends before its log file is open still leaves its lines there.
  (void)tessmerel::log::wait_for_file(std::chrono::seconds(2));
  // A feed check or download still on its own thread ends before the process does.
  if (!updates::end_transfers(std::chrono::seconds(2)))
    tessmerel::log::target("tessmerel_desktop_lib::shell::updates").warn("an update transfer was still running at exit");
  // The quit sequence has stopped the runtime already; a setup that failed has not. No worker
  // may run while the exit handlers take the loggers down.
  runtime::shutdown_global();
  if (!result) return build_failed(result.error());
  const int code = *result;
  return process ? process->finish(code) : code;
}

void on_second_instance(platform::App& app, const std::vector<std::string>& args, const std::string& /*cwd*/) {
  if (app.services().deep_links) app.deep_links().handle_arguments(args);
  if (g_state_exists && g_state_exists()) show_main_window(app);
}

void show_main_window(platform::App& app) {
  if (!app.has_window("main")) return;
  (void)app.show("main");
  (void)app.restore("main");
  (void)app.focus("main");
}

}  // namespace tessmerel::app
