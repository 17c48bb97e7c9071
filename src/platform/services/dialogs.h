#pragma once
// Native dialogs: a message with one standard button, a confirmation with a confirm button
// and "Cancel", and a folder picker. None of them blocks the event loop: the answer comes
// back through a callback on the main thread, or through the awaitable wrappers below from
// a coroutine on any executor.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include "platform/services/main_hop.h"

namespace tessmerel::platform {

inline constexpr const char* kCancelLabel = "Cancel";

struct MessageDialog {
  std::string title;
  std::string text;
  std::optional<std::string> parent;  // window label; a missing window means no parent
  // Unset: the title is the dialog's main line and `text` stands below it. Set: the title only
  // names the window, `text` is the main line, and this one (when not empty) stands below it.
  std::optional<std::string> detail = std::nullopt;
};

struct ConfirmDialog {
  std::string title;
  std::string text;
  std::optional<std::string> parent;
  std::string confirm_label = "OK";  // the other button is "Cancel"
};

struct FolderPicker {
  std::string title;
  std::optional<std::string> parent;
  // The folder the picker opens in, showing what it holds.
  std::optional<std::filesystem::path> start_folder;
  // A folder shown selected: the picker opens in the folder that holds it instead (when it
  // still exists).
  std::optional<std::filesystem::path> selected;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Main thread. `done` runs once on the main thread when the dialog is closed.
  virtual void message(MessageDialog dialog, std::function<void()> done) = 0;
  // true only when the confirm button was chosen (Cancel, Escape, closing: false).
  virtual void confirm(ConfirmDialog dialog, std::function<void(bool)> done) = 0;
  // The chosen local folder, or none when cancelled or when the choice is not local.
  virtual void pick_folder(FolderPicker picker,
                           std::function<void(std::optional<std::filesystem::path>)> done) = 0;
};

// ---- awaitable wrappers: callable from any thread; the dialog is shown on the main
// thread and the completion runs on the token's associated executor. The Dialogs object
// must outlive the wait. GCC 12 destroys braced temporaries inside a co_await expression
// twice: pass a named dialog record, not a braced one. Example:
//   ConfirmDialog ask{...};
//   bool yes = co_await async_confirm(app.dialogs(), ask, boost::asio::use_awaitable);

namespace detail {
template <class Sig, class Token, class Start>
auto dialog_async(Token&& token, Start start) {
  return boost::asio::async_initiate<Token, Sig>(
      [start = std::move(start)](auto handler) mutable {
        auto ex = boost::asio::get_associated_executor(handler);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        invoke_on_main_context([start = std::move(start), ex, shared]() mutable {
          start([ex, shared](auto... result) {
            boost::asio::post(ex, [shared, result...]() mutable { (*shared)(std::move(result)...); });
          });
        });
      },
      token);
}
}  // namespace detail

template <class Token>
auto async_message(Dialogs& dialogs, MessageDialog dialog, Token&& token) {
  return detail::dialog_async<void()>(std::forward<Token>(token),
      [&dialogs, dialog = std::move(dialog)](auto complete) mutable {
        dialogs.message(std::move(dialog), [complete]() mutable { complete(); });
      });
}

template <class Token>
auto async_confirm(Dialogs& dialogs, ConfirmDialog dialog, Token&& token) {
  return detail::dialog_async<void(bool)>(std::forward<Token>(token),
      [&dialogs, dialog = std::move(dialog)](auto complete) mutable {
        dialogs.confirm(std::move(dialog), [complete](bool yes) mutable { complete(yes); });
      });
}

template <class Token>
auto async_pick_folder(Dialogs& dialogs, FolderPicker picker, Token&& token) {
  return detail::dialog_async<void(std::optional<std::filesystem::path>)>(std::forward<Token>(token),
      [&dialogs, picker = std::move(picker)](auto complete) mutable {
        dialogs.pick_folder(std::move(picker),
                            [complete](std::optional<std::filesystem::path> p) mutable { complete(std::move(p)); });
      });
}

}  // namespace tessmerel::platform
