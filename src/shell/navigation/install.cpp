/*
 * Fills the ShellServices table with small lambdas that forward to the navigation functions, so
 * callers can reach them through the table without including their headers. The web-view hooks
 * drop the window label they are given, since the handlers behind them take none.
 */
#include "shell/navigation/install.h"

#include "runtime/runtime.h"
#include "shell/navigation/dispatch.h"
#include "shell/navigation/hooks.h"
#include "shell/navigation/hosted.h"
#include "shell/navigation/main_alive.h"
#include "shell/navigation/policy.h"

namespace tessmerel {

// Must run before anything calls these entries. The lambdas capture nothing and get the state with
// each call, so the table does not keep the state alive.
void install_navigation_services(ShellServices& services) {
  services.on_navigation = [](StatePtr state, std::string_view, const platform::NavigationRequest& request) {
    return on_navigation(state, request);
  };
  services.on_new_window = [](StatePtr state, std::string_view, const platform::NewWindowRequest& request) {
    on_new_window(state, request);
  };
  services.on_page_load = [](StatePtr state, std::string_view, platform::PageLoadEvent event, const std::string& url) {
    on_page_load(state, event, url);
  };
  services.on_web_process_ended = [](StatePtr state, std::string_view) { on_main_web_process_ended(state); };
  services.known_places_changed = [](platform::App& app, const NavState& nav) { tell_link_guard(app, nav); };
  services.on_settings_link = [](StatePtr state, const platform::NavigationRequest& request) {
    return on_settings_link(state, request);
  };
  services.dispatch_deep_link = [](StatePtr state, DeepLink link, LinkSource source) {
    return dispatch_deep_link(std::move(state), std::move(link), source);
  };
  // Hands the task back to the caller, who decides when it runs.
  services.show_workbench = [](StatePtr state, std::optional<SpaceSwitchVia> via) {
    return show_workbench(std::move(state), via);
  };
  services.find_main_workbench = [](StatePtr state) { return find_main_workbench(*state); };
  services.notify_signed_out = [](StatePtr state, std::string title, std::optional<std::string> organization) {
    // Started here and not awaited: the caller goes on at once. The arguments are moved into the
    // task, which holds its own share of the state until it ends.
    runtime::spawn(notify_signed_out(std::move(state), std::move(title), std::move(organization)));
  };
}

}  // namespace tessmerel
