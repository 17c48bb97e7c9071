#include "platform/services/notifications.h"

#include <gio/gio.h>

#include "platform/services/log.h"

namespace tessmerel::platform {
namespace {

constexpr int kCallTimeoutMs = 5000;

std::string describe(GError* error) {
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
    return "No notification server is running on the session bus.";
  return std::string("Could not post the notification: ") + (error ? error->message : "unknown error") + ".";
}

class DbusNotifications final : public Notifications {
 public:
  explicit DbusNotifications(DbusNotificationsOptions options) : options_(std::move(options)) {}
  ~DbusNotifications() override {
    if (connection_) g_object_unref(connection_);
  }

  void notify(Notification n, Callback done) override {
    GError* error = nullptr;
    GDBusConnection* bus = connection(&error);
    if (!bus) {
      std::string why = std::string("No session bus to post the notification on: ") +
                        (error ? error->message : "unknown error") + ".";
      if (error) g_error_free(error);
      if (done) done(fail(std::move(why)));
      return;
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(options_.desktop_entry.c_str()));
    GVariant* params = g_variant_new("(susssasa{sv}i)", options_.app_name.c_str(), guint32(0), "", n.title.c_str(),
                                     n.body.value_or("").c_str(), &actions, &hints, gint32(-1));
    auto* pending = new Callback(std::move(done));
    g_dbus_connection_call(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify", params, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Callback> cb(static_cast<Callback*>(data));
          GError* err = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
          Status st = ok();
          if (reply) {
            g_variant_unref(reply);
          } else {
            st = fail(describe(err));
            g_error_free(err);
          }
          if (*cb) (*cb)(std::move(st));
        },
        pending);
    g_object_unref(bus);
  }

 private:
  // A new reference to the bus connection, made on first use and kept.
  GDBusConnection* connection(GError** error) {
    std::lock_guard lock(mutex_);
    if (connection_ && !g_dbus_connection_is_closed(connection_)) return G_DBUS_CONNECTION(g_object_ref(connection_));
    if (connection_) g_clear_object(&connection_);
    if (options_.bus_address.empty()) {
      connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error);
    } else {
      connection_ = g_dbus_connection_new_for_address_sync(
          options_.bus_address.c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, error);
    }
    return connection_ ? G_DBUS_CONNECTION(g_object_ref(connection_)) : nullptr;
  }

  DbusNotificationsOptions options_;
  std::mutex mutex_;
  GDBusConnection* connection_ = nullptr;
};

}  // namespace

std::unique_ptr<Notifications> make_dbus_notifications(DbusNotificationsOptions options) {
  return std::make_unique<DbusNotifications>(std::move(options));
}

void RecordingNotifications::notify(Notification notification, Callback done) {
  std::optional<std::string> error;
  {
    std::lock_guard lock(mutex_);
    error = error_;
    if (!error) posted_.push_back(std::move(notification));
  }
  if (done) done(error ? Status(fail(*error)) : ok());
}

std::vector<Notification> RecordingNotifications::posted() const {
  std::lock_guard lock(mutex_);
  return posted_;
}

void RecordingNotifications::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

}  // namespace tessmerel::platform
