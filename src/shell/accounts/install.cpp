/*
 * Fills the shell's service slots with closures over the account coroutines, so that callers reach
 * them through `state->services`. The closures that need the environment carry their own copy of
 * `env`. Refresh, landing check, sign-in and sign-out hand their task back to be awaited, while
 * the menu update and the retry are spawned and leave the caller nothing to wait for.
 */
#include "shell/accounts/install.h"

#include "runtime/runtime.h"
#include "shell/accounts/account_refresh.h"
#include "shell/accounts/sign_in.h"
#include "shell/accounts/sign_out.h"
#include "shell/core/state.h"

namespace tessmerel {
namespace {

// The signing-in page's retry: the organisation and screen of the last sign-in started.
runtime::Task<void> retry_sign_in(std::shared_ptr<ShellState> state) {
  // Copied out in one statement, so the temporary lock is gone before the await below, in which
  // the state is locked again.
  const SignInRequest last = lock_shell_state(*state)->last_sign_in_request;
  co_await state->services.run_sign_in(state, last.organization, last.intent, SignInVia::Retry);
}

}  // namespace

void install_account_services(ShellServices& s, AccountsEnv env) {
  s.refresh_account = [env](StatePtr state, bool force) { return refresh_account(std::move(state), force, env); };
  s.update_account_menu = [](StatePtr state, std::vector<KnownSignIn> sign_ins) {
    runtime::spawn(update_account_menu(std::move(state), std::move(sign_ins)));
  };
  s.check_sign_in_landed = [env](StatePtr state, bool throttled) {
    return check_sign_in_landed(std::move(state), throttled, env);
  };
  s.run_sign_in = [env](StatePtr state, std::optional<std::string> organization, std::optional<SignInIntent> screen,
                        SignInVia via) { return run_sign_in(std::move(state), std::move(organization), screen, via, env); };
  s.run_sign_out = [](StatePtr state, SignOutTarget target, bool use_current, SignOutVia via) {
    return run_sign_out(std::move(state), std::move(target), use_current, via);
  };
  s.sign_in = [](StatePtr state) { runtime::spawn(retry_sign_in(std::move(state))); };
}

}  // namespace tessmerel
