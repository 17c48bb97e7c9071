/*
 * Checks the local service and follows it when its address changes. Each round probes the known
 * origin; on failure find_moved_service asks the tool for another one, and check_local_service
 * either adopts it or counts a miss. The origin, miss count and page on show live in the shell
 * state, which is locked in short blocks and never across a co_await, so values are copied out
 * first or read again afterwards.
 */
#include "shell/connections/watchdog.h"

#include "cli/verbs.h"
#include "runtime/grid.h"
#include "shell/connections/connect.h"
#include "shell/connections/log.h"
#include "shell/boot/local_service.h"
#include "shell/pages/page_push.h"

namespace tessmerel::connections {

using namespace std::chrono_literals;

namespace {

// The moved service's origin, when the tool names another address that answers.
runtime::Task<std::optional<ParsedUrl>> find_moved_service(StatePtr state, std::string known) {
  auto handle = get_cli_handle(*state);
  if (!handle) co_return std::nullopt;
  auto hello = co_await cli::desktop_hello(*handle);
  if (!hello) co_return std::nullopt;
  std::optional<ParsedUrl> candidate;
  // The address already known is no candidate, as it has just failed its probe.
  if (hello->daemon.url && hello->daemon.running)
    if (auto url = parse_service_url(*hello->daemon.url); url && origin_text(*url) != known) candidate = url;
  // Applied even when there is no candidate, so the tool's answer still reaches the shell state.
  apply_desktop_hello(state, *hello);
  if (!candidate) co_return std::nullopt;
  const std::string address = origin_text(*candidate);
  // The tool's word isn't enough: the new address must answer before it replaces the old one.
  if (!co_await state->services.health_ok(state, address, 3000ms)) co_return std::nullopt;
  co_return candidate;
}

}  // namespace

runtime::Task<void> check_local_service(StatePtr state) {
  std::optional<std::string> known = lock_shell_state(*state)->local_service;
  if (!known) co_return;
  bool healthy = co_await state->services.health_ok(state, *known, 3000ms);
  if (!healthy) {
    if (auto moved = co_await find_moved_service(state, *known)) {
      const std::string text = origin_text(*moved);
      log_watchdog().info("the local service moved to {}", text);
      {
        auto core = lock_shell_state(*state);
        core->local_service = text;
        core->health_misses = 0;
      }
      // Written after the shell lock is released and before the workbench is reopened, so
      // navigation state already holds the new origin by then.
      state->nav_state.write()->local_origin = *moved;
      MainSpace space;
      std::optional<std::string> path;
      {
        // Read afresh, since the user may have changed pages during the probes.
        auto core = lock_shell_state(*state);
        space = core->main_space;
        path = core->local_path;
      }
      if (space == MainSpace::LocalWorkbench) co_await open_this_machine(state, path);
      healthy = true;
    }
  }
  std::uint32_t misses = 0;
  bool local_shown = false;
  {
    auto core = lock_shell_state(*state);
    if (healthy) {
      core->health_misses = 0;
      co_return;
    }
    misses = ++core->health_misses;
    local_shown = core->main_space == MainSpace::LocalWorkbench;
  }
  log_watchdog().warn("the local service did not answer ({} in a row)", misses);
  // One miss is only logged; the second in a row, normally 30 s later, brings up the page.
  if (misses >= 2 && local_shown) show_page(*state, ServiceStoppedView{});
}

runtime::Task<void> run_service_watchdog(StatePtr state) {
  // On the process's grid: a check that ends within a grid step leaves the next one 30 s after
  // it began; a slow one pushes the next back to 30 s after its end.
  runtime::PeriodicTimer period(shell_clock(*state), 30s);
  for (;;) {
    // The check is awaited inside the loop, so two checks from this loop never overlap.
    co_await period.wait();
    co_await check_local_service(state);
  }
}

}  // namespace tessmerel::connections
