// Puts the account operations into the shell's services.
#pragma once

#include "shell/accounts/accounts_env.h"
#include "shell/core/services.h"

namespace tessmerel {

// refresh_account, update_account_menu, check_sign_in_landed, run_sign_in, run_sign_out and
// the retry of the signing-in page (`sign_in`), on the global runtime.
void install_account_services(ShellServices& services, AccountsEnv env = {});

}  // namespace tessmerel
