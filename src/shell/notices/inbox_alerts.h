// Inbox alerts: while the user looks elsewhere, each new inbox row that waits on the user (six
// kinds) becomes a system notification. One task keeps the tool's notification stream running
// and starts it again whenever it ends, after a pause that grows while it keeps ending early.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/records/inbox.h"
#include "runtime/task.h"
#include "shell/core/services.h"

namespace tessmerel {

struct InboxAlertTexts {
  std::string title;
  std::string body;
  bool operator==(const InboxAlertTexts&) const = default;
};

// The kinds that raise an alert.
bool is_alerting_kind(std::string_view kind);
// The agent's name from its harness: "The agent" without one, a known name, else the harness as
// it came.
std::string agent_display_name(const std::optional<std::string>& harness);
// Title and body of the alert for a row of one of the alerting kinds.
InboxAlertTexts inbox_alert_texts(const cli::InboxRow& row);

// The pause before the next attempt: 5 s after an attempt of 60 s or more (which resets the
// count of short runs), else 10, 20, 40 and then 60 s. `short_runs` is updated.
std::chrono::seconds inbox_retry_delay(std::chrono::steady_clock::duration attempt, std::uint32_t& short_runs);

// The task: runs for the life of the process.
runtime::Task<void> run_inbox_alerts(StatePtr state);

// Installs run_inbox_alerts (started on the global runtime).
void install_inbox_alert_services(ShellServices& services);

}  // namespace tessmerel
