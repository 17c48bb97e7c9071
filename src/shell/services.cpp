/*
 * Builds a service table whose entries log a warning in place of doing the work. Most entries
 * return nothing, so the warning is their whole effect; the telemetry switch and the logs folder
 * also hand a message back, because their callers expect an answer. install_update_services
 * assigns several of the same entries, such as check_updates and auto_download_task, so it has to
 * run on the table returned here, after it is made.
 */
#include "shell/services.h"

#include "shell/log_targets.h"

namespace tessmerel {
namespace {

// Args are the parameters that follow the state; they can't be deduced from `name`, so an entry
// that takes one spells it out, as in unbuilt<bool>. The closure keeps only the pointer, so `name`
// must outlive the table, as a string literal does.
template <class... Args>
std::function<void(StatePtr, Args...)> unbuilt(const char* name) {
  return [name](StatePtr, Args...) { log_shell().warn("{} is not built yet", name); };
}

}  // namespace

ShellServices unbuilt_services() {
  ShellServices s;
  s.retry_boot = unbuilt("the boot");
  s.welcome_continue = unbuilt<bool>("continuing from the welcome page");
  s.update_app = unbuilt("updating the application");
  s.repair = unbuilt("the repair");
  s.restart_service = unbuilt("restarting the local service");
  s.open_folder = unbuilt("opening a folder");
  s.init_folder = unbuilt("initialising a folder");
  s.skip_open_folder = unbuilt("skipping the open-folder page");
  s.sign_in = unbuilt("signing in");
  s.cancel_sign_in = unbuilt("cancelling a sign-in");
  // `done` is called before the entry returns, and with a message, so a caller waiting for the
  // outcome gets one.
  s.set_telemetry = [](StatePtr, bool, std::function<void(std::optional<std::string>)> done) {
    log_shell().warn("the telemetry switch is not built yet");
    done(std::string("The telemetry switch is not available in this build."));
  };
  s.open_logs_folder = [](StatePtr) -> Result<bool, std::string> {
    return Err{std::string("Tessmerel doesn’t know where the logs are yet.")};
  };
  s.open_connection = unbuilt<std::string>("opening a connection");
  s.reconnect_current = unbuilt("reconnecting");
  s.check_updates = unbuilt<UpdateCheckMode>("the update check");
  s.spawn_restart_to_update = unbuilt("restarting to update");
  s.hand_ui_preference_to_cli = unbuilt<std::string>("handing the open-with preference to the tool");
  s.auto_download_task = unbuilt("the automatic update download");
  s.clear_notice = unbuilt("clearing the notice");
  s.show_pending_updated_notice = unbuilt("the held-back updated notice");
  s.dismiss_current_notice = unbuilt("dismissing the notice");
  s.fit_notice_height = unbuilt<double>("fitting the notice window");
  s.open_agents_window = unbuilt("the agents window");
  s.close_agents_window = unbuilt("closing the agents window");
  s.stop_one_agent = unbuilt<std::string>("stopping an agent");
  s.stop_all_agents_task = unbuilt("stopping all agents");
  s.show_agent_in_dock = unbuilt<std::string>("showing an agent in the workbench");
  return s;
}

}  // namespace tessmerel
