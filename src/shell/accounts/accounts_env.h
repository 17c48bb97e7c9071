// What the account operations need beyond the state: the clock of their throttles and the
// time limit of the browser sign-in (tests shorten both).
#pragma once

#include <chrono>

#include "cli/verbs.h"
#include "runtime/clock.h"

namespace tessmerel {

struct AccountsEnv {
  runtime::Clock* clock = nullptr;  // null: the real clock
  std::chrono::nanoseconds login_limit = cli::kLoginLimit;

  runtime::Clock& time() const { return clock ? *clock : runtime::real_clock(); }
};

}  // namespace tessmerel
