// The account refresh: asks the tool who is signed in (whoami), keeps the list of sign-ins,
// tells the navigation policy whether anybody is, notices a sign-out of the organisation on
// show in the hosted workspace, and rebuilds the account items of the menu.
//
// Refreshes may overlap. Each one that asks the tool is numbered when it begins, and a list
// never replaces one written by a refresh that began later; otherwise a slow answer from
// before a sign-out would bring the organisation back.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/records/account.h"
#include "runtime/task.h"
#include "shell/accounts/accounts_env.h"
#include "shell/core/shell_types.h"

namespace tessmerel {

struct ShellState;

// Unforced refreshes within this time of the last one answer from the kept list.
inline constexpr std::chrono::seconds kAccountRefreshSpacing{3};

// The sign-ins of a whoami answer: one per "signIns" entry in order, else the fallback entry
// of a tool that says it is signed in.
std::vector<KnownSignIn> sign_ins_from_whoami(const cli::Whoami& answer);

runtime::Task<AccountRefreshResult> refresh_account(std::shared_ptr<ShellState> state, bool force, AccountsEnv env = {});

// Keeps the list (as the newest), updates the navigation policy and the menu, and starts the
// signed-out notice when the organisation on show lost its sign-in.
runtime::Task<void> update_account_menu(std::shared_ptr<ShellState> state, std::vector<KnownSignIn> sign_ins);

// The title of the signed-out notice, and its organisation, for a change of the sign-ins while
// `main` shows the hosted workspace of `hosted_org` (none: no notice).
struct SignedOutNotice {
  std::string title;
  std::optional<std::string> organization;
  bool operator==(const SignedOutNotice&) const = default;
};
std::optional<SignedOutNotice> signed_out_notice(MainSpace space, const std::optional<std::string>& hosted_org,
                                                 const std::vector<KnownSignIn>& before,
                                                 const std::vector<KnownSignIn>& after);

}  // namespace tessmerel
