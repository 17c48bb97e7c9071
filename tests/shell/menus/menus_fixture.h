// The menu tests' rig: the account rig with the operations of other subsystems noted instead of
// run, and the tasks the menu hook starts collected so the test runs them.
#pragma once

#include "shell/accounts/accounts_fixture.h"
#include "shell/menus/menu_event.h"

namespace tessmerel::testing {

class MenusTest : public AccountsTest {
 protected:
  void SetUp() override {
    make();
    auto& s = state->services;
    s.run_sign_in = [this](StatePtr, std::optional<std::string> org, std::optional<SignInIntent>, SignInVia via) {
      started->add("run_sign_in:" + org.value_or("-") + ":" + std::string(usage_text(via)));
      return done_now();
    };
    s.run_sign_out = [this](StatePtr, SignOutTarget t, bool use_current, SignOutVia via) {
      std::string whom = std::holds_alternative<SignOutTarget::All>(t.target)       ? "all"
                         : std::holds_alternative<SignOutTarget::Current>(t.target) ? "current"
                                                                                    : std::get<SignOutTarget::Organization>(t.target).id;
      started->add("run_sign_out:" + whom + (use_current ? ":use_current" : "") + ":" + std::string(usage_text(via)));
      return done_now();
    };
    s.show_workbench = [this](StatePtr, std::optional<SpaceSwitchVia> via) {
      started->add(std::string("show_workbench:") + (via ? std::string(usage_text(*via)) : "-"));
      return done_now();
    };
    s.check_updates = [this](StatePtr, UpdateCheckMode m) {
      started->add(m == UpdateCheckMode::UserCheck ? "check_updates:user" : "check_updates:other");
    };
    s.spawn_restart_to_update = [this](StatePtr) { started->add("spawn_restart_to_update"); };
    s.open_folder = [this](StatePtr) { started->add("open_folder"); };
    s.open_connections_settings = [this](StatePtr) -> runtime::Task<void> {
      started->add("open_connections_settings");
      co_return;
    };
    s.tell_page_connections = [this](StatePtr) { started->add("tell_page_connections"); };
    s.current_connection_id = [this](StatePtr) { return current_connection; };
    s.find_main_workbench = [this](StatePtr) { return workbench; };
    env.spawn = [this](runtime::Task<void> t) { tasks.push_back(std::move(t)); };
  }

  void phase(ShellPhase p) { lock_shell_state(*state)->phase = p; }
  // The hook as a click calls it, then the tasks it started, each to its end.
  void click(const std::string& id) {
    on_menu_event(state, id, env);
    run_tasks();
  }
  void run_tasks() {
    auto now = std::move(tasks);
    tasks.clear();
    for (auto& t : now) drive(std::move(t));
  }
  // What the hook started, without the local-service bookkeeping of the boot rig.
  std::vector<std::string> actions() {
    std::vector<std::string> out;
    for (auto& e : started->take())
      if (e.rfind("health:", 0) != 0 && e != "switch to this machine") out.push_back(e);
    return out;
  }

  MenuEnv env;
  std::vector<runtime::Task<void>> tasks;
  std::optional<std::string> current_connection;
  std::optional<OriginClass> workbench;
};

}  // namespace tessmerel::testing
