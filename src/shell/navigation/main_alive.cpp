/*
 * Decides what `main` shows after its web process ends and keeps the record that decision needs.
 * NavState carries the time of the last end, the last good place and the flag main_recovering,
 * which show_page_lost sets and main_place_finished clears. The decisions are plain functions over
 * NavState, apart from the hook that acts on them.
 */
#include "shell/navigation/main_alive.h"

#include "shell/core/log_targets.h"
#include "shell/core/sign_ins.h"
#include "shell/core/state.h"
#include "shell/navigation/policy.h"
#include "shell/pages/page_push.h"

namespace tessmerel {
namespace {

bool allowed(const NavVerdict& verdict) { return std::holds_alternative<NavAllow>(verdict); }

// Whether the page that ended in `main` is one of ours: the page it was going to, or, when the
// engine names none (it forgets it with the process), the page on show.
bool ended_on_own_page(ShellState& state) {
  auto going = state.app.destination_url("main");
  if (!going || going->empty()) going = state.app.current_url("main");
  return going && is_shell_page_url(state, *going);
}

}  // namespace

// The time is noted on each call, so the pause runs from the latest end. For a foreign page, an
// end at 0 s gives Reload and one at 8 s ShowLost; one at 16 s is again within 10 s and gives
// ShowLost. An end exactly 10 s after the last counts as a first one, unless `main` is still
// recovering.
AfterMainEnded after_main_ended(NavState& nav, std::chrono::steady_clock::time_point now, bool own_page) {
  const bool again = nav.main_ended_at && now - *nav.main_ended_at < kMainEndedPause;
  nav.main_ended_at = now;
  if (own_page) return again ? AfterMainEnded::Leave : AfterMainEnded::Reload;
  return again || nav.main_recovering ? AfterMainEnded::ShowLost : AfterMainEnded::Reload;
}

bool main_may_keep(const NavState& nav, platform::PageLoadEvent event, std::string_view url) {
  if (event == platform::PageLoadEvent::CommittedEmpty) return false;
  return allowed(decide_navigation(url, nav, nav.signed_in));
}

// Shell pages return early. Otherwise the page-lost page would, by finishing its own load, clear
// main_recovering and take the place of the address it should lead back to.
void main_place_finished(NavState& nav, OriginClass origin_class, const std::string& address) {
  if (origin_class != OriginClass::LocalWorkbench && origin_class != OriginClass::DistantWorkbench &&
      origin_class != OriginClass::HostedApp)
    return;
  // Cleared before the hand-off test: such a load ends the recovery too, though its address is not
  // kept.
  nav.main_recovering = false;
  // A hand-off holds a token good for one load; the sign-in page is answered by the application.
  if (origin_class == OriginClass::HostedApp) {
    const auto url = parse_url(address);
    if (!url || url->path.starts_with("/cli/handoff") || is_hosted_sign_in_page(*url, nav)) return;
  }
  nav.last_place = address;
}

void show_page_lost(ShellState& state, PageLostReason reason) {
  PageLostView view{reason, std::nullopt, build_org_path(snapshot_settings(state).last_context)};
  {
    auto nav = state.nav_state.write();
    nav->main_recovering = true;
    // Judged again now, because a place that was fine when it loaded may be refused since, for
    // instance after a sign-out.
    if (nav->last_place && allowed(decide_navigation(*nav->last_place, *nav, nav->signed_in)))
      view.last_place = nav->last_place;
  }
  show_page_anew(state, std::move(view));
}

void on_main_web_process_ended(const std::shared_ptr<ShellState>& state) {
  if (!state->app.has_window("main")) return;
  const bool own = ended_on_own_page(*state);
  // The write lock lasts only for this statement. It must be gone before the switch, as
  // show_page_lost takes it again.
  const AfterMainEnded after = after_main_ended(*state->nav_state.write(), state_clock(*state).now(), own);
  switch (after) {
    case AfterMainEnded::Reload: {
      log_shell().warn("the page of main ended; loading it again");
      // A weak pointer, so a queued reload does not keep the state alive; the window is checked
      // again when it runs.
      std::weak_ptr<ShellState> weak = state;
      state->app.run_on_main([weak] {
        if (auto s = weak.lock(); s && s->app.has_window("main")) (void)s->app.reload("main");
      });
      break;
    }
    case AfterMainEnded::ShowLost:
      log_shell().warn("the page of main ended again; it is not loaded again");
      show_page_lost(*state, PageLostReason::Ended);
      break;
    case AfterMainEnded::Leave:
      log_shell().error("our page in main ended again at once; nothing more is tried");
      break;
  }
}

}  // namespace tessmerel
