// Signing out of one organisation or of all of them, after the user confirmed it, through the
// tool's "logout". `main` leaves the hosted workspace of an organisation that was signed out,
// and once no sign-in is left the hosted workspace's cookies go from the web data, so that
// `main` cannot sign in there again by itself.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "runtime/task.h"
#include "shell/core/shell_types.h"
#include "shell/core/usage.h"

namespace tessmerel {

struct ShellState;

runtime::Task<void> run_sign_out(std::shared_ptr<ShellState> state, SignOutTarget target, bool use_current,
                                 SignOutVia via);

// True when the cookie is sent to this host: a host-only cookie of exactly that host, or a
// domain cookie whose domain is the host or one of its parent domains (case-insensitive).
bool cookie_matches_host(const platform::Cookie& cookie, std::string_view host);

// Deletes every cookie sent to the host, whatever its path, and answers how many went.
runtime::Task<Result<std::size_t, std::string>> clear_host_cookies(std::shared_ptr<ShellState> state, std::string host);

}  // namespace tessmerel
