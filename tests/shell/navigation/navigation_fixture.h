// The boot fixture's ShellState (headless window layer, stand-in tool, runtime) with the
// navigation services in place, a recording system opener, and the operations of other
// subsystems that navigation starts replaced by ones that note what they were asked.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "shell/boot/boot_fixture.h"
#include "platform/services/opener.h"
#include "runtime/clock.h"
#include "shell/navigation/dispatch.h"
#include "shell/navigation/hooks.h"
#include "shell/navigation/hosted.h"
#include "shell/navigation/install.h"

namespace tessmerel::testing {

inline constexpr std::string_view kLocal = "http://127.0.0.1:4242";
inline constexpr std::string_view kDistant = "http://127.0.0.1:5555";
inline constexpr std::string_view kHosted = "https://app.tessmerel.test";

class NavigationTest : public BootTest {
 protected:
  NavigationTest() { app.services().opener = opener; }
  // The clock goes before the state: the state no longer points at it.
  ~NavigationTest() override {
    if (state) state->clock = nullptr;
  }

  // Plays two seconds passing on the state's clock for the new-window rules (one window a
  // click, a refusal logged once a second), so that the next request counts as another click.
  void a_while_later() { clock.advance(std::chrono::seconds(2)); }

  // A Ready shell with every origin known; `main` on This machine's workbench.
  void make_ready(Settings settings = settled()) {
    make_state(std::move(settings));
    state->clock = &clock;
    ShellServices& s = state->services;
    install_navigation_services(s);
    auto note = [this](std::string name) { return [this, name](StatePtr) { started->add(name); }; };
    s.tell_page_connections = note("page connections");
    s.reconnect_current = note("reconnect");
    s.refresh_account = [this](StatePtr, bool force) -> runtime::Task<AccountRefreshResult> {
      started->add(force ? "account refresh:forced" : "account refresh");
      co_return AccountRefreshResult::NoAnswer;
    };
    s.check_sign_in_landed = [this](StatePtr, bool throttled) {
      started->add(throttled ? "sign-in check:throttled" : "sign-in check");
      return done_now();
    };
    s.run_sign_in = [this](StatePtr, std::optional<std::string> org, std::optional<SignInIntent>, SignInVia via) {
      started->add("sign in:" + org.value_or("-") + ":" + std::string(usage_text(via)));
      return done_now();
    };
    s.run_sign_out = [this](StatePtr, SignOutTarget, bool use_current, SignOutVia via) {
      started->add(std::string("sign out:") + (use_current ? "current:" : "any:") + std::string(usage_text(via)));
      return done_now();
    };
    s.show_notice = [this](StatePtr, Notice n) { started->add("notice:" + n.title); };
    s.show_distant_workbench = [this](StatePtr, std::optional<std::string> path) {
      started->add("distant:" + path.value_or("-"));
    };
    s.handle_connection_link = [this](StatePtr, ConnectionLink link, LinkSource source) {
      started->add("connection link:" + std::to_string(link.index()) + ":" + std::to_string(static_cast<int>(source)));
      return done_now();
    };
    s.check_updates = [this](StatePtr, UpdateCheckMode mode) {
      started->add(mode == UpdateCheckMode::UserCheck ? "update check:user" : "update check:other");
    };
    {
      auto nav = state->nav_state.write();
      nav->local_origin = parse_url(std::string(kLocal) + "/");
      nav->hosted_origin = parse_url(std::string(kHosted) + "/");
    }
    {
      auto core = lock_shell_state(*state);
      core->phase = ShellPhase::Ready;
      core->main_space = MainSpace::LocalWorkbench;
    }
    app.window("main")->url = std::string(kLocal) + "/o/team1";
  }

  void sign_in_to(std::vector<KnownSignIn> sign_ins) {
    state->nav_state.write()->signed_in = !sign_ins.empty();
    lock_shell_state(*state)->sign_ins = std::move(sign_ins);
  }

  bool navigate(const std::string& url, bool main_frame) {
    return on_navigation(state, platform::NavigationRequest{url, main_frame, true});
  }

  // Waits, serving the window layer, until `want` entries were noted (in any order).
  std::vector<std::string> wait_noted(std::size_t want, std::chrono::seconds guard = std::chrono::seconds(30)) {
    std::vector<std::string> got;
    const auto until = std::chrono::steady_clock::now() + guard;
    while (got.size() < want && std::chrono::steady_clock::now() < until) {
      app.run_pending();
      for (auto& e : started->take()) got.push_back(std::move(e));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return got;
  }
  // Lets spawned tasks run a moment and returns what they noted (for "nothing happened").
  std::vector<std::string> settle() {
    std::vector<std::string> got;
    for (int i = 0; i < 40; ++i) {
      app.run_pending();
      for (auto& e : started->take()) got.push_back(std::move(e));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return got;
  }

  std::string main_address() { return app.window("main")->url; }

  std::shared_ptr<platform::RecordingOpener> opener = std::make_shared<platform::RecordingOpener>();
  runtime::ManualClock clock;
};

}  // namespace tessmerel::testing
