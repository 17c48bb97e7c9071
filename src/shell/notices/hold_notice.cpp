/*
 * Builds the notice for an agents hold from ShellCore and puts it up. build_hold_notice only
 * reads; the functions that show or drop a notice let the shell state lock go before they call
 * into the notice window code.
 */
#include "shell/notices/hold_notice.h"

#include <fmt/format.h>

#include "shell/notices/notice.h"
#include "shell/notices/notice_window.h"
#include "shell/core/state.h"

namespace tessmerel {
namespace {

std::string agents_count(std::size_t n) { return n == 1 ? "1 agent" : fmt::format("{} agents", n); }

Notice short_hold_notice(std::size_t agents, NoticeStage stage) {
  Notice n = new_notice(fmt::format("Update waiting for {}", agents_count(agents)),
                        NoticeLink{"Review", NoticeReviewAgents{}});
  n.stage = stage;
  return n;
}

}  // namespace

// A restart hold gives the short notice, or none without agents. A finish hold gives one in any
// case: the closing line with no agent left, the short form once the agents were reviewed, else
// the full text.
std::optional<Notice> build_hold_notice(const ShellCore& core) {
  if (!core.agents_hold) return std::nullopt;
  const std::size_t n = core.running_agents.size();
  if (core.agents_hold->is_restart()) {
    if (n == 0) return std::nullopt;
    return short_hold_notice(n, NoticeStage::AgentsRunning);
  }
  // std::get throws on another kind, so this relies on is_restart() being true for every kind but
  // this one.
  const auto& finish = std::get<AgentsHoldFinish>(core.agents_hold->kind);
  if (n == 0) {
    Notice note = new_notice("Finishing the update…");
    note.stage = NoticeStage::FinishUpdating;
    return note;
  }
  if (core.agents_reviewed) return short_hold_notice(n, NoticeStage::FinishUpdating);
  Notice update = new_notice("Finish updating", NoticeLink{"Review agents", NoticeReviewAgents{}});
  // The service's own version is preferred; the one stored with the hold stands in when it is not
  // known.
  const std::string running = core.service_version ? *core.service_version : finish.running;
  const std::string whose = n == 1 ? std::string("your running agent") : fmt::format("your {} running agents", n);
  update.body = fmt::format("Tessmerel {} is installed, but the local service still runs {} for {}.", finish.installed,
                            running, whose);
  update.kind = NoticeKind::Update;
  update.system = true;
  update.stage = NoticeStage::FinishUpdating;
  return update;
}

bool show_hold_notice(const StatePtr& state) {
  // The lock is a temporary that ends with this statement, before show_notice runs.
  std::optional<Notice> notice = build_hold_notice(*lock_shell_state(*state));
  if (!notice) return false;
  show_notice(state, std::move(*notice));
  return true;
}

void show_hold_notices(const StatePtr& state) {
  std::optional<Notice> notice;
  {
    auto core = lock_shell_state(*state);
    notice = build_hold_notice(*core);
    if (!notice) return;
    if (const auto& held = core->current_notice) {
      if (!is_agents_stage(held->stage)) return;  // another notice stands: leave it
      // An unchanged notice is not shown again. When three agents become two, the title turns from
      // "Update waiting for 3 agents" to "Update waiting for 2 agents", so it is replaced. A
      // different stage alone does not count as a change.
      const bool same = held->title == notice->title && held->body == notice->body && held->kind == notice->kind &&
                        held->link.has_value() == notice->link.has_value();
      if (same) return;
    }
  }
  show_notice(state, std::move(*notice));
}

void clear_notice_and_hide(const StatePtr& state) {
  // The lock ends with this statement, so the window is closed without it.
  lock_shell_state(*state)->current_notice.reset();
  hide_notice_window(state);
}

}  // namespace tessmerel
