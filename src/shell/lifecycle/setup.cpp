#include "shell/lifecycle/setup.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "cli/protocol.h"
#include "config/context.h"
#include "config/paths.h"
#include "config/semver.h"
#include "platform/services/deep_links.h"
#include "platform/services/menus.h"
#include "runtime/runtime.h"
#include "shell/core/trace.h"
#include "shell/core/url.h"
#include "shell/navigation/dispatch.h"

namespace tessmerel {
namespace {

std::mutex g_state_mutex;
std::shared_ptr<ShellState> g_state;

// The web engine's own browser text (WebKitGTK on Linux); the product tokens carry what the
// workbench and the hosted workspace look for.
constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15";

bool is_higher_version(std::string_view running, std::string_view previous) {
  auto a = config::SemVer::parse(running);
  auto b = config::SemVer::parse(previous);
  return a && b && *b < *a;
}

}  // namespace

std::string desktop_user_agent(std::string_view version, unsigned protocol) {
  return fmt::format("{} TessmerelUpdates/1 TessmerelConnections/1 {}/{} (protocol {})", kBrowserUserAgent,
                     "TessmerelDesktop", version, protocol);
}

std::shared_ptr<ShellState> managed_state() {
  std::lock_guard l(g_state_mutex);
  return g_state;
}

void reset_managed_state_for_tests() {
  std::lock_guard l(g_state_mutex);
  g_state.reset();
}

void spawn_startup_tasks(const std::shared_ptr<ShellState>& state) {
  state->services.run_usage_tracking(state);
  state->services.run_boot_task(state);
}

platform::Status setup_app(platform::App& app, const SetupOptions& options) {
  trace::mark("setup");
  // 1-2. Settings.
  const std::filesystem::path dir = options.config_dir ? *options.config_dir : config::config_dir();
  if (dir.empty()) return platform::fail("the configuration folder cannot be resolved");
  const std::filesystem::path settings_path = settings_path_in(dir);
  LoadedSettings loaded = load_settings(settings_path);
  Settings settings = loaded.settings;

  // 3. Usage recorder (nothing queued yet).
  auto usage = std::make_shared<UsageRecorder>(!settings.first_run_done);

  // 4-6. Installation and version-change events.
  const std::string version = app.context().version_text();
  if (!loaded.existed) record_usage_event(*usage, usage::AppInstalled{});
  const std::optional<std::string> previous = settings.last_app_version;
  const bool updated = previous && is_higher_version(version, *previous);
  if (updated) record_usage_event(*usage, usage::UpdateInstalled{*previous, version});

  // 7. Remember the running version. The save flushes the file and its folder to disk, which
  // can take long: it goes to the blocking pool once the state holds the record (below), in
  // turn with every later save, and the exit waits for it as for any save handed over.
  const bool save_version = !loaded.existed || !previous || *previous != version;
  if (save_version) settings.last_app_version = version;

  // 8-9. The shared state.
  ShellStateInit init;
  init.settings = settings;
  // Kept only when this version is higher than the last one: it is what the "updated" notice
  // announces once, and the same version again (or a downgrade) is no update.
  if (updated) init.previous_app_version = previous;
  init.settings_path = settings_path;
  init.usage = usage;
  if (options.install_services) options.install_services(init.services);
  auto state = std::make_shared<ShellState>(app, std::move(init));
  {
    std::lock_guard l(g_state_mutex);
    g_state = state;
  }
  // The program runs on with the settings in memory when this save fails: a warning only.
  if (save_version) (void)save_settings_on_pool(state, SettingsCell::FailureLevel::warn);

  // 10. The application menu.
  if (auto st = state->services.build_app_menu(state); !st) return st;

  // 11. The main window.
  platform::WindowOptions main;
  main.label = "main";
  main.url = std::string(platform::kShellIndexUrl);
  main.title = "Tessmerel";
  main.inner_size = {1280, 800};
  main.min_inner_size = platform::LogicalSize{960, 640};
  main.user_agent = desktop_user_agent(version, cli::load_release_manifest().protocol.max);
  {
    std::weak_ptr<ShellState> weak = state;
    main.on_navigation = [weak](platform::App&, std::string_view label, const platform::NavigationRequest& request) {
      auto s = weak.lock();
      return !s || !s->services.on_navigation || s->services.on_navigation(s, label, request);
    };
    main.on_new_window = [weak](platform::App&, std::string_view label, const platform::NewWindowRequest& request) {
      if (auto s = weak.lock(); s && s->services.on_new_window) s->services.on_new_window(s, label, request);
    };
    main.on_page_load = [weak](platform::App&, std::string_view label, platform::PageLoadEvent event,
                               const std::string& url) {
      if (auto s = weak.lock(); s && s->services.on_page_load) s->services.on_page_load(s, label, event, url);
    };
    main.on_web_process_ended = [weak](platform::App&, std::string_view label) {
      if (auto s = weak.lock(); s && s->services.on_web_process_ended) s->services.on_web_process_ended(s, label);
    };
  }
  if (trace::enabled()) {
    main.on_page_load = trace::tracing_page_load(std::move(main.on_page_load));
    main.on_navigation = trace::tracing_navigation(std::move(main.on_navigation));
  }
  if (auto st = app.create_window(std::move(main)); !st) return st;
  trace::mark("main_created");
  // `main`'s link guard starts from the known places as they are now; changes follow.
  state->nav_state.tell_known_places();
  // The menu bar shows in `main` only.
  if (state->menu_handles() && app.services().menus) {
    if (auto st = app.menus().attach("main"); !st) return st;
  }

  // 12-13. Links: those this process was started with, then those of later launches (the link
  // service hands a listener the links of launches that came before it listened, so the
  // launch's own links go first).
  if (app.services().deep_links) {
    for (auto& link : app.deep_links().launch_links()) handle_deep_link(state, link);
    std::weak_ptr<ShellState> weak = state;
    app.deep_links().listen([weak](const nlohmann::json& links) {
      if (auto s = weak.lock()) on_deep_link_event(s, links);
    });
  }

  // 14. Start-up tasks.
  spawn_startup_tasks(state);
  return platform::ok();
}

}  // namespace tessmerel
