// The dispatcher of the 29 commands our pages send (`invoke_handler`), and the settings patch
// of `update_settings`. The window layer checks every call against the per-window permissions
// before it gets here; four commands also check the calling window themselves (`fit_notice`
// from `notice`; `stop_agent`, `stop_all_agents` and `show_agent` from `agents`): from another
// window they read their arguments, do nothing and answer null.
//
// Every call is answered exactly once: null, a value (`page_state` only) or an error text.
// Short commands act on the main thread before answering; commands that wait start their task
// through ShellServices and answer null at once; `set_telemetry` answers when its switch is done.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/result.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "shell/core/services.h"

namespace tessmerel {

// The product site (the same site the pages name).
inline constexpr std::string_view kProductSite = "https://tessmerel.dev";

// The partial settings record of `update_settings`; null counts as absent, other keys are
// skipped, a key given twice fails, and the array form of exactly four values is accepted.
struct SettingsPatch {
  std::optional<bool> stop_service_on_quit;
  std::optional<UiOpen> ui_open;
  std::optional<bool> auto_download_updates;
  std::optional<bool> os_notifications;
  bool operator==(const SettingsPatch&) const = default;
};
inline void describe(json::Record& r, SettingsPatch& v) {
  r.name("SettingsPatch").array_form();
  r.optional("stopServiceOnQuit", v.stop_service_on_quit);
  r.optional("uiOpen", v.ui_open);
  r.optional("autoDownloadUpdates", v.auto_download_updates);
  r.optional("osNotifications", v.os_notifications);
}
Result<SettingsPatch, std::string> read_settings_patch(std::string_view text);
// Writes each given key into the settings.
void apply_settings_patch(const SettingsPatch& patch, Settings& settings);

// The names of the 29 commands, in their table order.
extern const std::string_view kPageCommands[29];

// The text answered for a missing or wrongly typed argument: it names the command and the key.
std::string missing_argument_error(std::string_view command, std::string_view key);
std::string argument_type_error(std::string_view command, std::string_view key, const platform::Json& value,
                                std::string_view expected);

// The http or https address to hand to the system opener, or why it is refused. Addresses of
// any other scheme (file:, javascript:, custom schemes…) never reach the opener.
Result<std::string, std::string> check_web_address(std::string_view url);

// Hands an address from the tool, a feed, a notice or the menu to the system browser: only
// http and https; anything else is refused and logged.
void open_in_browser(ShellState& state, std::string_view url);

// Handles one call. `state` may be null before the setup hook made it: the call is then
// refused with "the application is still starting".
void invoke_handler(const StatePtr& state, const platform::InvokeContext& call, platform::Responder responder);

// The window layer's command handler over a state that the setup hook publishes later.
platform::CommandHandler make_invoke_handler(std::function<StatePtr()> get_state);

}  // namespace tessmerel
