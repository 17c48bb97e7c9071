/*
 * Takes a named call with JSON arguments from a page, runs the matching handler and answers
 * through the call's Responder. `make_invoke_handler` fetches the state for each call and passes
 * it to `invoke_handler`, which finds the name in the `handlers()` table, wraps the call in a
 * `Call` and catches what the handler throws. Handlers that take arguments read them through
 * `Args` first, then work on the shared ShellState directly or through ShellServices. Addresses go
 * to the browser through `open_in_browser`, which applies `check_web_address` first.
 */
#include "shell/pages/commands.h"

#include <map>
#include <utility>

#include <fmt/format.h>

#include "platform/services/opener.h"
#include "runtime/runtime.h"
#include "shell/core/log_targets.h"
#include "shell/pages/page_push.h"
#include "shell/pages/page_state.h"
#include "shell/core/state.h"
#include "shell/core/url.h"
#include "json/text.h"

namespace tessmerel {

// Dispatch does not read this array; it goes by the map in `handlers()`, so a new command needs an
// entry in both, and the size 29 changed here and in the header.
const std::string_view kPageCommands[29] = {
    "page_state",      "welcome_continue", "retry_boot",        "update_cli",       "update_app",
    "repair",          "restart_service",  "show_logs",         "open_folder",      "init_folder",
    "skip_open_folder", "sign_in",         "cancel_sign_in",    "connect",          "retry_connection",
    "open_link",       "update_settings",  "set_telemetry",     "close_settings",   "check_for_updates",
    "download_update", "restart_to_update", "notice_action",    "dismiss_notice",   "fit_notice",
    "stop_agent",      "stop_all_agents",  "show_agent",        "close_agents",
};

Result<SettingsPatch, std::string> read_settings_patch(std::string_view text) {
  return json::read_json_record<SettingsPatch>(text);
}

void apply_settings_patch(const SettingsPatch& patch, Settings& settings) {
  // An absent key leaves its setting as it was: a patch holding only `os_notifications` changes
  // that one value. A new patch field needs its own line here, or it would be read and then
  // dropped.
  if (patch.stop_service_on_quit) settings.stop_service_on_quit = *patch.stop_service_on_quit;
  if (patch.ui_open) settings.ui_open = *patch.ui_open;
  if (patch.auto_download_updates) settings.auto_download_updates = *patch.auto_download_updates;
  if (patch.os_notifications) settings.os_notifications = *patch.os_notifications;
}

namespace {

using platform::InvokeContext;
using platform::Json;
using platform::Responder;

// Names the value's type for the error text, with the value itself where it is a scalar: true
// gives boolean `true`, -3 gives integer `-3`, and a string is dumped with its quotes and escapes.
// Arrays and objects are named without their contents.
std::string describe_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string: return fmt::format("string {}", v.dump());
    case Json::value_t::array: return "sequence";
    default: return "map";
  }
}

}  // namespace

std::string missing_argument_error(std::string_view command, std::string_view key) {
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command,
                     command, key);
}

// A `height` sent to `fit_notice` as the string "tall" yields: invalid args `height` for command
// `fit_notice`: invalid type: string "tall", expected f64.
std::string argument_type_error(std::string_view command, std::string_view key, const Json& value,
                                std::string_view expected) {
  return fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected {}", key, command,
                     describe_value(value), expected);
}

// The error names the first thing wrong: the address must parse, then have an accepted scheme,
// then name a host that is not empty. Success returns the text given back by the platform's check,
// and that text is the one to open.
Result<std::string, std::string> check_web_address(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return Err{fmt::format("“{}” is not an address", url)};
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return Err{fmt::format("only http and https addresses are opened, not {}:", parsed->scheme)};
  if (!parsed->host || parsed->host->empty()) return Err{fmt::format("“{}” names no host", url)};
  // The opener refuses control characters and white space as well.
  auto checked = platform::check_openable_url(url);
  if (!checked) return Err{checked.error()};
  return *checked;
}

namespace {

// The arguments of one call; the first problem is kept as the answer's error.
class Args {
 public:
  // Keeps only a view of the command name and a reference to the JSON, so the call they belong to
  // must outlive this object.
  Args(std::string_view command, const Json& args) : command_(command), args_(args) {}

  // On failure the output keeps the caller's value, `error()` holds the text to answer with, and
  // false tells the handler to stop. `text` and `number` follow the same pattern.
  bool boolean(std::string_view key, bool& out) {
    const Json* v = find(key);
    if (!v) return false;
    if (!v->is_boolean()) return type_error(key, *v, "a boolean");
    out = v->get<bool>();
    return true;
  }
  bool text(std::string_view key, std::string& out) {
    const Json* v = find(key);
    if (!v) return false;
    if (!v->is_string()) return type_error(key, *v, "a string");
    out = v->get<std::string>();
    return true;
  }
  bool number(std::string_view key, double& out) {
    const Json* v = find(key);
    if (!v) return false;
    if (!v->is_number()) return type_error(key, *v, "f64");
    out = v->get<double>();
    return true;
  }
  // Any value; its own reader judges it.
  const Json* value(std::string_view key) { return find(key); }

  const std::string& error() const { return error_; }

 private:
  // Arguments that are not an object, such as null or an array, end in the same missing-key error.
  // The pointer returned points into the call's own JSON.
  const Json* find(std::string_view key) {
    if (args_.is_object()) {
      auto it = args_.find(key);
      if (it != args_.end()) return &*it;
    }
    error_ = missing_argument_error(command_, key);
    return nullptr;
  }
  bool type_error(std::string_view key, const Json& v, std::string_view expected) {
    error_ = argument_type_error(command_, key, v, expected);
    return false;
  }

  std::string_view command_;
  const Json& args_;
  std::string error_;
};

// What a handler works with during one call. The first three members are references, so a task or
// callback that runs on after the handler must copy the state or responder and not keep this
// object.
struct Call {
  const StatePtr& state;
  const InvokeContext& ctx;
  Responder& responder;
  Args args;

  ShellServices& services() const { return state->services; }
  void done() const { responder.resolve(Json(nullptr)); }
  void fail(std::string text) const { responder.reject(std::move(text)); }
  void bad_args() const { responder.reject(args.error()); }
  bool from(std::string_view label) const { return ctx.window_label == label; }
};

void record(ShellState& state, UsageEvent event) {
  if (state.usage) record_usage_event(*state.usage, std::move(event));
}

std::string site_page(std::string_view path) { return std::string(kProductSite) + std::string(path); }

// ---- the commands that act at once ----

void page_state(Call& c) {
  try {
    c.responder.resolve_text(serialize_page_state(build_page_state(*c.state, c.ctx.window_label)));
  } catch (const std::exception& e) {
    c.fail(e.what());
  }
}

void show_logs(Call& c) {
  auto opened = c.services().open_logs_folder(c.state);
  if (!opened) return c.fail(opened.error());
  c.done();
}

void open_link(Call& c) {
  std::string link;
  if (!c.args.text("link", link)) return c.bad_args();
  // The page sends a name, not an address; a name other than these two is refused, and nothing is
  // recorded or opened for it.
  if (link == "telemetry") {
    record(*c.state, usage::LinkOpened{LinkKind::Docs});
    open_in_browser(*c.state, site_page("/docs/telemetry"));
  } else if (link == "download") {
    record(*c.state, usage::LinkOpened{LinkKind::Download});
    open_in_browser(*c.state, site_page("/download"));
  } else {
    return c.fail(fmt::format("unknown link {}", link));
  }
  c.done();
}

// The "patch" of update_settings, read from the arguments as the page wrote them, so that a
// key the page gave twice is refused rather than silently taking its last value.
struct UpdateSettingsArgs {
  SettingsPatch patch;
};
void describe(json::Record& r, UpdateSettingsArgs& v) {
  r.name("UpdateSettingsArgs");
  r.required("patch", v.patch);
}

// The change stays in force either way; a save that failed is not reported as success.
runtime::Task<void> answer_once_saved(runtime::Task<std::error_code> saved, Responder responder) {
  // Both parameters are taken by value so that they live in the coroutine's frame: the `Call` they
  // came from may be gone by the time the save ends.
  const std::error_code ec = co_await std::move(saved);
  if (ec)
    responder.reject(fmt::format("Couldn’t save the settings: {}", ec.message()));
  else
    responder.resolve(Json(nullptr));
}

void update_settings(Call& c) {
  const Json* patch_arg = c.args.value("patch");
  if (!patch_arg) return c.bad_args();
  // Dumping the parsed value is the fallback for a call without raw text. Repeated keys are
  // already merged in a parsed object, so only the other branch can notice them.
  auto patch = c.ctx.args_text.empty()
                   ? read_settings_patch(patch_arg->dump())
                   : [&]() -> Result<SettingsPatch, std::string> {
                       auto args = json::read_json_record<UpdateSettingsArgs>(c.ctx.args_text);
                       if (!args) return Err{std::move(args).error()};
                       return std::move(args)->patch;
                     }();
  if (!patch) return c.fail(patch.error());

  ShellState& state = *c.state;
  // Applied before the save starts and before the push, so that the settings page is built from
  // the new values.
  state.current_settings.apply([&](Settings& s) { apply_settings_patch(*patch, s); });
  // The page hears once the file is written (or could not be), without the main thread waiting.
  runtime::spawn(answer_once_saved(save_settings_on_pool(c.state), c.responder));
  push_page_state(state, "settings");
  if (patch->ui_open) c.services().hand_ui_preference_to_cli(c.state, std::string(ui_open_text(*patch->ui_open)));
  if (patch->auto_download_updates == true) {
    // The lock is a temporary that ends with this statement, so the download task below is started
    // without it.
    bool available = std::holds_alternative<AppUpdateStatus::Available>(lock_shell_state(state)->update_status.value);
    if (available) c.services().auto_download_task(c.state);
  }
}

void set_telemetry(Call& c) {
  bool enabled = false;
  if (!c.args.boolean("enabled", enabled)) return c.bad_args();
  // The callback may run after this handler has returned, so it captures a copy of the responder.
  // An error text rejects the call; no text means success.
  c.services().set_telemetry(c.state, enabled, [responder = c.responder](std::optional<std::string> error) {
    if (error) responder.reject(std::move(*error));
    else responder.resolve(Json(nullptr));
  });
}

void close_settings(Call& c) {
  platform::App& app = c.state->app;
  if (app.has_window("settings")) (void)app.close("settings");
  c.done();
}

void notice_action(Call& c) {
  ShellState& state = *c.state;
  std::optional<NoticeAction> action;
  {
    // The action is copied out and the lock released at the end of this block: the services below
    // are called without it, and the copy outlives the notice being cleared.
    auto core = lock_shell_state(state);
    if (core->current_notice && core->current_notice->link) action = core->current_notice->link->action;
  }
  // Nothing held, or a notice without a button: nothing to do.
  if (!action) return c.done();
  // Reviewing agents returns before the clearing below, so this action itself leaves the notice in
  // place.
  if (std::holds_alternative<NoticeReviewAgents>(*action)) {
    c.services().open_agents_window(c.state);
    return c.done();
  }
  // The notice is cleared before a pending one is shown and before the action starts; in the other
  // order, a notice raised by either could be the one cleared.
  c.services().clear_notice(c.state);
  c.services().show_pending_updated_notice(c.state);
  if (const auto* open = std::get_if<NoticeOpenUrl>(&*action)) {
    // Recorded only for an address that is really opened.
    if (check_web_address(open->url))
      record(state, usage::LinkOpened{open->url == site_page("/download") ? LinkKind::Download : LinkKind::Changelog});
    open_in_browser(state, open->url);
  } else if (std::holds_alternative<NoticeRestartToUpdate>(*action)) {
    c.services().spawn_restart_to_update(c.state);
  } else if (std::holds_alternative<NoticeDownload>(*action)) {
    c.services().notice_download_task(c.state);
  } else if (std::holds_alternative<NoticeCheckAgain>(*action)) {
    c.services().notice_update_task(c.state);
  }
  c.done();
}

void fit_notice(Call& c) {
  double height = 0;
  if (!c.args.number("height", height)) return c.bad_args();
  if (c.from("notice")) c.services().fit_notice_height(c.state, height);
  c.done();
}

void stop_agent(Call& c) {
  std::string id;
  if (!c.args.text("id", id)) return c.bad_args();
  if (c.from("agents")) c.services().stop_one_agent(c.state, std::move(id));
  c.done();
}

void show_agent(Call& c) {
  std::string id;
  if (!c.args.text("id", id)) return c.bad_args();
  if (c.from("agents")) c.services().show_agent_in_dock(c.state, std::move(id));
  c.done();
}

void stop_all_agents(Call& c) {
  // The confirmation and the stop itself live with the agents window.
  if (c.from("agents")) c.services().stop_all_agents(c.state);
  c.done();
}

// ---- the commands that start a task ----

void welcome_continue(Call& c) {
  bool add_to_path = false;
  if (!c.args.boolean("addToPath", add_to_path)) return c.bad_args();
  c.services().welcome_continue(c.state, add_to_path);
  c.done();
}

void connect(Call& c) {
  std::string id;
  if (!c.args.text("id", id)) return c.bad_args();
  runtime::spawn(c.services().open_connection(c.state, std::move(id)));
  c.done();
}

void sign_in(Call& c) {
  record(*c.state, usage::CtaClicked{CtaKind::SignIn, CtaPlacement::StatusRetry});
  c.services().sign_in(c.state);
  c.done();
}

// The settings page's download: the round's outcome goes to the log.
runtime::Task<void> log_download_outcome(runtime::Task<AppUpdateStatus> round) {
  // The task is a by-value parameter, so this frame owns the round until it ends;
  // `download_update` answers without waiting for it.
  const AppUpdateStatus status = co_await std::move(round);
  log_commands().info("download from Settings: {}", debug_text(status));
}

void download_update(Call& c) {
  runtime::spawn(log_download_outcome(c.services().run_update_check(c.state, UpdateCheckMode::DownloadRequested)));
  c.done();
}

using Handler = void (*)(Call&);

// A command that only starts the operation held in ShellServices.
template <auto Member>
void start(Call& c) {
  (c.services().*Member)(c.state);
  // Null here means started, not finished. `Member` is fixed at compile time, which makes each
  // instance a plain function that fits `Handler` and can stand in the table.
  c.done();
}

template <UpdateCheckMode Mode>
void check(Call& c) {
  c.services().check_updates(c.state, Mode);
  c.done();
}

// Built on the first call and kept for the process; the keys view string literals, so they stay
// valid. `retry_boot` and `update_cli` share one operation.
const std::map<std::string_view, Handler>& handlers() {
  static const std::map<std::string_view, Handler> table = {
      {"page_state", page_state},
      {"welcome_continue", welcome_continue},
      {"retry_boot", start<&ShellServices::retry_boot>},
      {"update_cli", start<&ShellServices::retry_boot>},
      {"update_app", start<&ShellServices::update_app>},
      {"repair", start<&ShellServices::repair>},
      {"restart_service", start<&ShellServices::restart_service>},
      {"show_logs", show_logs},
      {"open_folder", start<&ShellServices::open_folder>},
      {"init_folder", start<&ShellServices::init_folder>},
      {"skip_open_folder", start<&ShellServices::skip_open_folder>},
      {"sign_in", sign_in},
      {"cancel_sign_in", start<&ShellServices::cancel_sign_in>},
      {"connect", connect},
      {"retry_connection", start<&ShellServices::reconnect_current>},
      {"open_link", open_link},
      {"update_settings", update_settings},
      {"set_telemetry", set_telemetry},
      {"close_settings", close_settings},
      {"check_for_updates", check<UpdateCheckMode::UserCheck>},
      {"download_update", download_update},
      {"restart_to_update", start<&ShellServices::spawn_restart_to_update>},
      {"notice_action", notice_action},
      {"dismiss_notice", start<&ShellServices::dismiss_current_notice>},
      {"fit_notice", fit_notice},
      {"stop_agent", stop_agent},
      {"stop_all_agents", stop_all_agents},
      {"show_agent", show_agent},
      {"close_agents", start<&ShellServices::close_agents_window>},
  };
  return table;
}

}  // namespace

// A refused address, an opener error and an exception each end as a warning in the log and are not
// returned, so a handler that opens a link still answers null.
void open_in_browser(ShellState& state, std::string_view url) {
  auto checked = check_web_address(url);
  if (!checked) {
    log_commands().warn("refused to open {}: {}", json::excerpt(url), checked.error());
    return;
  }
  try {
    auto opened = state.app.opener().open_url(*checked);
    if (!opened) log_commands().warn("could not open {}: {}", json::excerpt(*checked), json::one_line(opened.error()));
  } catch (const std::exception& e) {
    log_commands().warn("could not open {}: {}", json::excerpt(*checked), json::one_line(e.what()));
  }
}


void invoke_handler(const StatePtr& state, const InvokeContext& call, Responder responder) {
  const auto& table = handlers();
  // The name is looked up before the state is tested, so an unknown command is refused as not
  // found even while the application is starting.
  auto it = table.find(call.command);
  if (it == table.end()) {
    responder.reject(fmt::format("Command {} not found", call.command));
    return;
  }
  if (!state) {
    responder.reject("the application is still starting");
    return;
  }
  Call c{state, call, responder, Args(call.command, call.args)};
  try {
    it->second(c);
  } catch (const std::exception& e) {
    log_commands().error("the command {} failed: {}", call.command, e.what());
    responder.reject(fmt::format("The command {} failed: {}", call.command, e.what()));
  }
}

platform::CommandHandler make_invoke_handler(std::function<StatePtr()> get_state) {
  return [get_state = std::move(get_state)](platform::App&, InvokeContext call, Responder responder) {
    // The state is fetched for each call and not once, so calls that come after the setup hook
    // find it; an empty `get_state` counts as no state yet.
    invoke_handler(get_state ? get_state() : StatePtr{}, call, std::move(responder));
  };
}

}  // namespace tessmerel
