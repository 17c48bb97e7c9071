// The update-required page's "update the app" and the sign-in page's cancel.
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "runtime/runtime.h"
#include "shell/lifecycle/command_tasks.h"
#include "shell/pages/commands.h"
#include "shell/boot/local_service.h"
#include "shell/pages/page_push.h"

namespace tessmerel {
namespace {

// Gives the host alone for use in messages, or the whole constant when it does not parse as an
// absolute address.
std::string site_host() {
  auto url = boost::urls::parse_absolute_uri(kProductSite);
  return url ? std::string(url->host()) : std::string(kProductSite);
}

// Fills in the App variant. The callers pass either working with a progress text, or not working
// with an error.
UpdateRequiredView app_update_page(bool working, std::optional<std::string> progress, std::optional<std::string> error) {
  return UpdateRequiredView{UpdateRequiredVariant::App, working, std::move(progress), std::move(error)};
}

}  // namespace

std::string update_app_install_failed_text() {
  return fmt::format("The update could not be installed. Download the latest from {}.", site_host());
}

// Messages of the two failure kinds are shown as they come. The last text serves every remaining
// status, so a status kind added later gets "No newer app" until it has its own branch;
// update_app_task handles Ready before calling this.
std::string update_app_error_text(const AppUpdateStatus& status) {
  if (std::holds_alternative<AppUpdateStatus::NotConfigured>(status.value))
    return fmt::format("This build can’t update itself. Download the latest from {}.", site_host());
  if (const auto* failed = std::get_if<AppUpdateStatus::Failed>(&status.value)) return failed->message;
  if (const auto* failed = std::get_if<AppUpdateStatus::DownloadFailed>(&status.value)) return failed->message;
  return fmt::format("No newer app is available yet. Download the latest from {}.", site_host());
}

// Both services are called without a check for being set, so they must be installed before this
// task starts.
runtime::Task<void> update_app_task(std::shared_ptr<ShellState> state) {
  show_page(*state, app_update_page(true, std::string("Checking for a newer app…"), std::nullopt));
  const AppUpdateStatus status = co_await state->services.run_update_check(state, UpdateCheckMode::UserCheck);
  if (std::holds_alternative<AppUpdateStatus::Ready>(status.value)) {
    // Returns only when the install did not happen; the updater has logged and recorded why.
    // The page must not stay disabled then.
    if (!state->services.install_update_and_restart(state))
      show_page(*state, app_update_page(false, std::nullopt, update_app_install_failed_text()));
    co_return;
  }
  show_page(*state, app_update_page(false, std::nullopt, update_app_error_text(status)));
}

runtime::Task<void> cancel_sign_in_task(std::shared_ptr<ShellState> state) {
  std::optional<PendingSignIn> pending;
  {
    // The swap takes the sign-in out under the lock and leaves none behind, so a second cancel
    // finds nothing and the callback fires once at most.
    auto core = lock_shell_state(*state);
    pending.swap(core->pending_sign_in);
  }
  // Called with the lock released, so a callback that needs the shell state can lock it.
  if (pending && pending->cancel) pending->cancel();
  // Read only after the cancel, under a fresh lock, so a path changed in between is the one used.
  std::optional<std::string> path = lock_shell_state(*state)->local_path;
  co_await open_this_machine(state, std::move(path));
}

}  // namespace tessmerel
