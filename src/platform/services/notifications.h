#pragma once
// System notifications with a title and an optional body, posted under the application's
// identity through org.freedesktop.Notifications on the session bus (GDBus; no
// GApplication needed). No icon, action or click handling of its own.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include "platform/result.h"

namespace tessmerel::platform {

struct Notification {
  std::string title;
  std::optional<std::string> body;
};

class Notifications {
 public:
  using Callback = std::function<void(Status)>;
  virtual ~Notifications() = default;
  // Posts one notification; `done` (optional) gets ok or a full sentence, on the thread
  // that iterates the service's main context. Callable from any thread.
  virtual void notify(Notification notification, Callback done = {}) = 0;
};

struct DbusNotificationsOptions {
  std::string app_name = "Tessmerel";
  std::string desktop_entry = "io.tessmerel.workbench";
  // Bus address; empty = the session bus.
  std::string bus_address;
};
std::unique_ptr<Notifications> make_dbus_notifications(DbusNotificationsOptions options = {});

// Records every notification and answers ok (or the error given to fail_with()).
class RecordingNotifications : public Notifications {
 public:
  void notify(Notification notification, Callback done = {}) override;
  std::vector<Notification> posted() const;
  void fail_with(std::optional<std::string> error);

 private:
  mutable std::mutex mutex_;
  std::vector<Notification> posted_;
  std::optional<std::string> error_;
};

// Awaitable form: co_await async_notify(service, n, boost::asio::use_awaitable) → Status.
// The completion runs on the token's associated executor. GCC 12 destroys braced temporaries
// inside a co_await expression twice: pass a named Notification, not {"title", body}.
template <class Token>
auto async_notify(Notifications& service, Notification notification, Token&& token) {
  return boost::asio::async_initiate<Token, void(Status)>(
      [&service, n = std::make_shared<Notification>(std::move(notification))](auto handler) {
        auto ex = boost::asio::get_associated_executor(handler);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        service.notify(*n, [ex, shared](Status st) {
          boost::asio::post(ex, [shared, st = std::move(st)]() mutable { (*shared)(std::move(st)); });
        });
      },
      token);
}

}  // namespace tessmerel::platform
