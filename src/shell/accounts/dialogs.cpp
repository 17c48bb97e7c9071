/*
 * Shows confirmation and message dialogs as coroutines: each moves its texts into a platform
 * dialog record, hands that to the application's dialog service and suspends until the service
 * completes.
 */
#include "shell/accounts/dialogs.h"

#include <boost/asio/use_awaitable.hpp>

#include "platform/services/dialogs.h"
#include "shell/core/state.h"

namespace tessmerel {

// The texts are taken by value and the record is a local, so both live in the coroutine's frame
// while the dialog is open.
runtime::Task<bool> ask_confirmation(std::shared_ptr<ShellState> state, std::string title, std::string message,
                                     std::string confirm_label) {
  platform::ConfirmDialog ask{std::move(title), std::move(message), std::string("main"), std::move(confirm_label)};
  co_return co_await platform::async_confirm(state->app.dialogs(), ask, boost::asio::use_awaitable);
}

runtime::Task<void> show_message(std::shared_ptr<ShellState> state, std::string title, std::string message) {
  platform::MessageDialog show{std::move(title), std::move(message), std::string("main")};
  co_await platform::async_message(state->app.dialogs(), show, boost::asio::use_awaitable);
}

runtime::Task<void> show_problem(std::shared_ptr<ShellState> state, std::string title, std::string problem,
                                 std::string detail) {
  // Differs from show_message only in filling the record's last field with the detail.
  platform::MessageDialog show{std::move(title), std::move(problem), std::string("main"), std::move(detail)};
  co_await platform::async_message(state->app.dialogs(), show, boost::asio::use_awaitable);
}

}  // namespace tessmerel
