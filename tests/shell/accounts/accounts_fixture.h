// The account tests' rig: the boot rig (stand-in tool, in-memory window layer, a runtime while
// this thread plays the main thread) with the application menu, in-memory dialogs, a manual
// clock for the throttles, the account operations installed, and the stand-in's sign-in state
// file seeded by the test.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "platform/headless/dialog_headless.h"
#include "platform/headless/menu_headless.h"
#include "runtime/clock.h"
#include "shell/accounts/install.h"
#include "shell/boot/boot_fixture.h"
#include "shell/menus/app_menu.h"

namespace tessmerel::testing {

struct Org {
  std::string id;
  std::string name;
  std::string email = "ada@example.com";
};

class AccountsTest : public BootTest {
 protected:
  AccountsTest() {
    app.services().menus = menus;
    app.services().dialogs = dialogs;
    app.services().opener = opener;
  }

  // The state with the account operations over the manual clock, the menu built, the tool known.
  void make(std::chrono::nanoseconds login_limit = std::chrono::seconds(60)) {
    make_state(settled());
    AccountsEnv env;
    env.clock = &clock;
    env.login_limit = login_limit;
    install_account_services(state->services, env);
    state->services.update_account_menu = [](StatePtr, std::vector<KnownSignIn>) {};
    state->services.notify_signed_out = [this](StatePtr, std::string title, std::optional<std::string> org) {
      started->add("signed out notice:" + title + "|" + org.value_or("-"));
    };
    state->services.show_notice = [this](StatePtr, Notice n) { started->add("notice:" + n.title); };
    ASSERT_TRUE(build_app_menu(state));
    *state->cli_handle.write() = standin_handle();
    auto core = lock_shell_state(*state);
    core->phase = ShellPhase::Ready;
    // A local service that answers: This machine opens without starting one.
    core->local_service = "http://127.0.0.1:9/";
    healthy = true;
  }

  // Where This machine's workbench was last sent ("-" when `main` is not on it).
  std::string landed() {
    auto core = lock_shell_state(*state);
    if (core->main_space != MainSpace::LocalWorkbench) return "-";
    return core->pending_local_url.value_or("/");
  }
  SigningInView signing_in_page() {
    auto core = lock_shell_state(*state);
    auto* v = std::get_if<SigningInView>(&core->main_page);
    EXPECT_TRUE(v && core->main_space == MainSpace::ShellPage) << "main does not show the signing-in page";
    return v ? *v : SigningInView{};
  }

  // The stand-in's sign-in state file.
  void seed(const std::vector<Org>& orgs) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& o : orgs)
      list.push_back({{"account", {{"name", "Ada"}, {"email", o.email}}}, {"organization", {{"id", o.id}, {"name", o.name}}}});
    std::filesystem::create_directories(home);
    std::ofstream(home / "auth.json.tmp") << nlohmann::json{{"signIns", list}}.dump();
    std::filesystem::rename(home / "auth.json.tmp", home / "auth.json");
  }
  void keep_sign_ins(std::vector<KnownSignIn> list) { lock_shell_state(*state)->sign_ins = std::move(list); }
  static KnownSignIn known(const Org& o) { return KnownSignIn{o.name, o.email, o.id}; }

  // A task left running while the test acts; finish() serves the main thread until it ends.
  struct Running {
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::exception_ptr> error = std::make_shared<std::exception_ptr>();
  };
  Running start(runtime::Task<void> task) {
    Running r;
    boost::asio::co_spawn(rt.executor(), std::move(task), [r](std::exception_ptr e) {
      *r.error = e;
      r.done->store(true);
    });
    return r;
  }
  // Serves the main thread until the condition holds (a generous guard, not a timing).
  void pump_until(const std::function<bool()>& cond, std::chrono::seconds guard = std::chrono::seconds(40)) {
    const auto until = std::chrono::steady_clock::now() + guard;
    while (!cond()) {
      app.run_pending();
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "waited in vain";
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    app.run_pending();
  }
  void finish(const Running& r) {
    pump_until([&] { return r.done->load(); });
    if (*r.error) std::rethrow_exception(*r.error);
  }

  std::vector<std::string> calls_of(const std::string& verb) {
    std::vector<std::string> out;
    for (auto& l : call_lines())
      if (l.rfind(verb, 0) == 0) out.push_back(l);
    return out;
  }
  // The pid of the stand-in that answered the n-th call of a verb.
  int pid_of(const std::string& verb) {
    for (auto& c : calls())
      if (!c["argv"].empty() && c["argv"][0] == verb) return c["pid"].get<int>();
    return 0;
  }
  static bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

  // The texts of the first submenu, separators as "---", disabled lines in brackets.
  std::vector<std::string> first_submenu() {
    std::vector<std::string> out;
    const auto items = menus->items(kAppSubmenuId);
    for (auto& i : *items) {
      if (i.kind == platform::MenuItemKind::Separator)
        out.push_back("---");
      else if (!i.enabled)
        out.push_back("[" + i.text + "]");
      else
        out.push_back(i.text);
    }
    return out;
  }

  runtime::ManualClock clock;
  std::shared_ptr<platform::HeadlessMenus> menus = std::make_shared<platform::HeadlessMenus>();
  std::shared_ptr<platform::HeadlessDialogs> dialogs = std::make_shared<platform::HeadlessDialogs>();
  std::shared_ptr<platform::RecordingOpener> opener = std::make_shared<platform::RecordingOpener>();
};

}  // namespace tessmerel::testing
