// Signing in to an organisation in the browser, driven by the tool's "login" event stream:
// `main` shows the signing-in page while the user approves in the browser that the tool
// opened. One sign-in is pending at a time; it finishes when the tool reports, or earlier when
// a landing check (focus of `main`, or the link that says the browser is done) sees the new
// organisation among the sign-ins. Whichever takes the pending record first finishes it; the
// others find nothing. Cancelling takes the record and fires its cancel, which kills the tool.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/task.h"
#include "shell/accounts/accounts_env.h"
#include "shell/core/shell_types.h"
#include "shell/core/usage.h"

namespace tessmerel {

struct ShellState;

// Focus-driven landing checks run at most once in this time.
inline constexpr std::chrono::seconds kLandingCheckSpacing{2};

// The organisation ids of the sign-ins that have one, in order.
std::vector<std::string> collect_known_orgs(const std::vector<KnownSignIn>& sign_ins);

// The message trimmed of white space when something is left, else the default sentence.
std::string describe_sign_in_failure(const std::optional<std::string>& message);

// Removes and returns the pending sign-in when it carries this attempt number.
std::optional<PendingSignIn> take_pending_sign_in(ShellState& state, std::uint64_t attempt);

// Keeps the browser address of the attempt and shows it on the signing-in page.
void set_authorize_url(ShellState& state, std::uint64_t attempt, std::string url);

runtime::Task<void> run_sign_in(std::shared_ptr<ShellState> state, std::optional<std::string> organization,
                                std::optional<SignInIntent> screen, SignInVia via, AccountsEnv env = {});

// `throttled`: the focus hook's check, skipped within 2 s of the last one.
runtime::Task<void> check_sign_in_landed(std::shared_ptr<ShellState> state, bool throttled, AccountsEnv env = {});

}  // namespace tessmerel
