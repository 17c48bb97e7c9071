#include "platform/services/notifications.h"

#include <gio/gio.h>

#include <atomic>
#include <memory>

#include "platform/services/log.h"

namespace tessmerel::platform {
namespace {

constexpr int kCallTimeoutMs = 5000;

// A server the bus could not start (installed, but it failed without a display, say) is as
// absent as one that is not installed.
bool activation_failed(GError* error) {
  if (!error || !g_dbus_error_is_remote_error(error)) return false;
  gchar* name = g_dbus_error_get_remote_error(error);
  const bool spawn = name && g_str_has_prefix(name, "org.freedesktop.DBus.Error.Spawn.");
  g_free(name);
  return spawn;
}

std::string describe(GError* error) {
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) || activation_failed(error))
    return "No notification server is running on the session bus.";
  return std::string("Could not post the notification: ") + (error ? error->message : "unknown error") + ".";
}

// What the server said about markup in bodies: not asked yet, plain text, or markup.
enum class BodyMarkup : int { Unknown, Plain, Markup };

struct Post {
  Notification notification;
  Notifications::Callback done;
  std::shared_ptr<std::atomic<int>> markup;  // BodyMarkup, kept per connection
};

// Titles and bodies come from outside (an inbox title, a file name) and need not be UTF-8,
// which a D-Bus string must be: GLib would refuse it with a critical and post "[Invalid
// UTF-8]" instead. Each byte that is not UTF-8 becomes U+FFFD; the rest of the text stays.
std::string valid_utf8(const std::string& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out = valid ? valid : "";
  g_free(valid);
  return out;
}

// A server that reads markup in bodies would turn a "<" or "&" of an inbox title into markup
// or a link: escape the body for it. Unknown counts as markup (escaping is the safe side).
std::string body_text(const Post& p) {
  const std::string body = valid_utf8(p.notification.body.value_or(""));
  if (static_cast<BodyMarkup>(p.markup->load()) == BodyMarkup::Plain) return body;
  gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
  std::string out = escaped ? escaped : "";
  g_free(escaped);
  return out;
}

// Sets `markup` back to Unknown each time the notification server's name changes hands. The
// subscription ends with the connection.
void forget_markup_on_new_owner(GDBusConnection* bus, const std::shared_ptr<std::atomic<int>>& markup) {
  g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
      "org.freedesktop.Notifications", G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
        static_cast<std::shared_ptr<std::atomic<int>>*>(data)->get()->store(static_cast<int>(BodyMarkup::Unknown));
      },
      new std::shared_ptr<std::atomic<int>>(markup),
      [](gpointer data) { delete static_cast<std::shared_ptr<std::atomic<int>>*>(data); });
}

void send_notify(GDBusConnection* bus, std::unique_ptr<Post> post, const std::string& app_name,
                 const std::string& desktop_entry) {
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(desktop_entry.c_str()));
  const std::string title = valid_utf8(post->notification.title);
  const std::string body = body_text(*post);
  GVariant* params = g_variant_new("(susssasa{sv}i)", app_name.c_str(), guint32(0), "", title.c_str(), body.c_str(),
                                   &actions, &hints, gint32(-1));
  g_dbus_connection_call(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "Notify", params, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Post> p(static_cast<Post*>(data));
        GError* err = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
        Status st = ok();
        if (reply) {
          g_variant_unref(reply);
        } else {
          st = fail(describe(err));
          g_error_free(err);
        }
        if (p->done) p->done(std::move(st));
      },
      post.release());
}

class DbusNotifications final : public Notifications {
 public:
  explicit DbusNotifications(DbusNotificationsOptions options) : options_(std::move(options)) {}
  ~DbusNotifications() override {
    if (connection_) g_object_unref(connection_);
  }

  void notify(Notification n, Callback done) override {
    GError* error = nullptr;
    std::shared_ptr<std::atomic<int>> markup;
    GDBusConnection* bus = connection(&error, markup);
    if (!bus) {
      std::string why = std::string("No session bus to post the notification on: ") +
                        (error ? error->message : "unknown error") + ".";
      if (error) g_error_free(error);
      if (done) done(fail(std::move(why)));
      return;
    }
    auto post = std::make_unique<Post>(Post{std::move(n), std::move(done), markup});
    if (static_cast<BodyMarkup>(markup->load()) != BodyMarkup::Unknown) {
      send_notify(bus, std::move(post), options_.app_name, options_.desktop_entry);
      g_object_unref(bus);
      return;
    }
    // First post on this connection: ask the server whether bodies are markup.
    struct Asking {
      std::unique_ptr<Post> post;
      std::string app_name;
      std::string desktop_entry;
    };
    auto* asking = new Asking{std::move(post), options_.app_name, options_.desktop_entry};
    g_dbus_connection_call(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Asking> a(static_cast<Asking*>(data));
          GError* err = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
          if (!reply) {
            const bool no_server = g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                                   g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
            if (no_server) {
              Status st = fail(describe(err));
              g_error_free(err);
              if (a->post->done) a->post->done(std::move(st));
              return;
            }
            g_error_free(err);
            // A server that cannot say is taken to read markup: its bodies are escaped.
            a->post->markup->store(static_cast<int>(BodyMarkup::Markup));
          } else {
            bool markup = false;
            GVariantIter* caps = nullptr;
            g_variant_get(reply, "(as)", &caps);
            const gchar* cap = nullptr;
            while (g_variant_iter_loop(caps, "&s", &cap))
              if (g_strcmp0(cap, "body-markup") == 0) markup = true;
            g_variant_iter_free(caps);
            g_variant_unref(reply);
            a->post->markup->store(static_cast<int>(markup ? BodyMarkup::Markup : BodyMarkup::Plain));
          }
          send_notify(G_DBUS_CONNECTION(source), std::move(a->post), a->app_name, a->desktop_entry);
        },
        asking);
    g_object_unref(bus);
  }

 private:
  // A new reference to the bus connection, made on first use and kept, with what its server
  // said about body markup (asked again on a new connection, and whenever another server takes
  // the name: another program, or the same one restarted with other settings).
  GDBusConnection* connection(GError** error, std::shared_ptr<std::atomic<int>>& markup) {
    std::lock_guard lock(mutex_);
    if (connection_ && g_dbus_connection_is_closed(connection_)) g_clear_object(&connection_);
    if (!connection_) {
      markup_ = std::make_shared<std::atomic<int>>(static_cast<int>(BodyMarkup::Unknown));
      if (options_.bus_address.empty()) {
        connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error);
      } else {
        connection_ = g_dbus_connection_new_for_address_sync(
            options_.bus_address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, error);
      }
      if (connection_) forget_markup_on_new_owner(connection_, markup_);
    }
    markup = markup_;
    return connection_ ? G_DBUS_CONNECTION(g_object_ref(connection_)) : nullptr;
  }

  DbusNotificationsOptions options_;
  std::mutex mutex_;
  GDBusConnection* connection_ = nullptr;
  std::shared_ptr<std::atomic<int>> markup_;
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
