/*
 * Turns the tool's answer about who is signed in into the kept list of sign-ins, and carries each
 * change on to the navigation state, the menu and the signed-out notice. refresh_account takes a
 * number under the state lock, asks the tool with the lock released and converts the answer;
 * update_account_menu takes a number for a list it is handed. Both then go through store_and_show,
 * which stores the list if its number allows and only then rebuilds the menu on the main thread
 * and calls the notice hook.
 */
#include "shell/accounts/account_refresh.h"

#include <fmt/format.h>

#include "cli/verbs.h"
#include "platform/services/menus.h"
#include "shell/accounts/account_menu.h"
#include "shell/core/sign_ins.h"
#include "shell/boot/local_service.h"
#include "shell/core/log_targets.h"
#include "shell/core/state.h"
#include "shell/core/trace.h"

namespace tessmerel {

std::vector<KnownSignIn> sign_ins_from_whoami(const cli::Whoami& answer) {
  std::vector<KnownSignIn> out;
  for (const auto& s : answer.sign_ins)
    out.push_back(KnownSignIn{choose_display_name(s.organization.name, s.organization.id), s.account.email.value_or(""),
                              s.organization.id});
  if (!answer.sign_ins.empty()) return out;
  std::optional<std::string> org_name;
  if (answer.organization) org_name = choose_display_name(answer.organization->name, answer.organization->id);
  return build_fallback_sign_ins(answer.signed_in, answer.account ? answer.account->email : std::nullopt, org_name);
}

// The name comes from the old list, since the new one no longer holds the organisation: with A and
// B before, only B after and A on show, the title names A; with B on show there is no notice.
std::optional<SignedOutNotice> signed_out_notice(MainSpace space, const std::optional<std::string>& hosted_org,
                                                 const std::vector<KnownSignIn>& before,
                                                 const std::vector<KnownSignIn>& after) {
  if (space != MainSpace::HostedWorkspace) return std::nullopt;
  // With no organisation known, losing one of several sign-ins gives no notice; only going from
  // some to none does.
  if (!hosted_org) {
    if (after.empty() && !before.empty()) return SignedOutNotice{"This computer was signed out.", std::nullopt};
    return std::nullopt;
  }
  auto was = find_sign_in(before, *hosted_org);
  if (was && !find_sign_in(after, *hosted_org))
    return SignedOutNotice{fmt::format("{} was signed out on this computer.", was->name), hosted_org};
  return std::nullopt;
}

namespace {

// Stores the list written by the refresh numbered `serial` unless a later one wrote already.
// The navigation policy's flag is set in the same step, so the two never disagree.
struct Applied {
  bool stored = false;
  bool signed_in = false;  // of the list kept afterwards
  std::optional<SignedOutNotice> notice;
};

Applied apply_sign_ins(ShellState& state, std::vector<KnownSignIn> sign_ins, std::uint64_t serial) {
  Applied out;
  auto core = lock_shell_state(state);
  // Numbers grow in the order refreshes begin: if 5 has stored its list, a late 4 fails this test
  // and its list is dropped.
  if (serial >= core->sign_ins_serial) {
    // Must run before the move below, as it compares the kept list with the one about to replace
    // it.
    out.notice = signed_out_notice(core->main_space, core->hosted_org, core->sign_ins, sign_ins);
    core->sign_ins = std::move(sign_ins);
    core->sign_ins_serial = serial;
    auto nav = state.nav_state.write();
    nav->signed_in = !core->sign_ins.empty();
    if (core->sign_ins.empty()) nav->hosted_login_retried = false;
    out.stored = true;
  }
  out.signed_in = !core->sign_ins.empty();
  return out;
}

// The menu shows the newest kept list, whichever update asks last.
runtime::Task<void> rebuild_account_items(std::shared_ptr<ShellState> state) {
  auto handles = state->menu_handles();
  if (!handles || !state->app.services().menus) co_return;
  std::function<platform::Status()> work = [state, handles]() -> platform::Status {
    trace::mark("account_menu_placing");
    // Read here on the main thread, not before the hop, so a list stored while this work was
    // waiting is the one placed.
    const std::vector<KnownSignIn> sign_ins = snapshot_sign_ins(*state);
    platform::Status placed = place_account_items(state->app.menus(), *handles, sign_ins);
    trace::mark("account_menu_placed", std::to_string(sign_ins.size()));
    return placed;
  };
  const platform::Status placed = co_await on_app_main<platform::Status>(state->app, std::move(work));
  if (!placed) log_menu().warn("could not update the account menu: {}", placed.error());
}

runtime::Task<bool> store_and_show(std::shared_ptr<ShellState> state, std::vector<KnownSignIn> sign_ins,
                                   std::uint64_t serial) {
  Applied applied = apply_sign_ins(*state, std::move(sign_ins), serial);
  if (applied.stored) {
    co_await rebuild_account_items(state);
    if (applied.notice && state->services.notify_signed_out)
      state->services.notify_signed_out(state, applied.notice->title, applied.notice->organization);
  }
  co_return applied.signed_in;
}

}  // namespace

runtime::Task<void> update_account_menu(std::shared_ptr<ShellState> state, std::vector<KnownSignIn> sign_ins) {
  const std::uint64_t serial = ++lock_shell_state(*state)->account_refresh_serial;
  co_await store_and_show(state, std::move(sign_ins), serial);
}

runtime::Task<AccountRefreshResult> refresh_account(std::shared_ptr<ShellState> state, bool force, AccountsEnv env) {
  std::uint64_t serial = 0;
  {
    auto core = lock_shell_state(*state);
    const auto now = env.time().now();
    // The cast drops fractions: 2.9 s after the last refresh counts as 2 and answers from the kept
    // list, 3.0 s asks again.
    if (!force && core->last_account_refresh &&
        std::chrono::duration_cast<std::chrono::seconds>(now - *core->last_account_refresh) < kAccountRefreshSpacing)
      co_return core->sign_ins.empty() ? AccountRefreshResult::NotSignedIn : AccountRefreshResult::SignedIn;
    // Set before the tool is asked, so a refresh that gets no answer also starts the spacing.
    core->last_account_refresh = now;
    serial = ++core->account_refresh_serial;
  }
  trace::mark("account_refresh");
  std::optional<cli::CliHandle> handle = *state->cli_handle.read();
  if (!handle) co_return AccountRefreshResult::NoAnswer;
  auto answer = co_await cli::run_whoami(*handle);
  trace::mark("account_whoami_done");
  if (!answer) {
    log_shell().warn("whoami: {}", cli::format_cli_error_line(answer.error()));
    co_return AccountRefreshResult::NoAnswer;
  }
  // A dropped list still yields a result, taken from the newer list that was kept.
  const bool signed_in = co_await store_and_show(state, sign_ins_from_whoami(*answer), serial);
  co_return signed_in ? AccountRefreshResult::SignedIn : AccountRefreshResult::NotSignedIn;
}

}  // namespace tessmerel
