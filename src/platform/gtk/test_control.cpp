/*
 * Serves test requests on a Unix socket, one JSON request line and one JSON answer line per
 * connection. An incoming connection gets a Conn, its line is read asynchronously and parsed, and
 * run_op picks the operation by name. Operations not handled there go to the UI, window and extra
 * handlers in turn. Whichever path takes a request must end in exactly one finish(), which
 * answers, closes the connection and frees the Conn.
 */
#include "platform/gtk/test_control.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <gtk/gtk.h>

#include "json/text.h"
#include "platform/control_request.h"
#include "platform/gtk/gtk_internal.h"
#include "platform/gtk/test_control_ui.h"
#include "platform/gtk/test_control_windows.h"

namespace tessmerel::platform::gtk {
namespace {

class Control final : public TestControl {
 public:
  Control(App& app, AsyncScriptRunner run, TestOpHandler extra)
      : app_(app), run_(std::move(run)), extra_(std::move(extra)) {}
  // Also runs after a failed start(), so both members are tested: the service may exist without a
  // listening address, and path_ is empty unless listening succeeded.
  ~Control() override {
    if (service_) {
      g_socket_service_stop(service_);
      g_socket_listener_close(G_SOCKET_LISTENER(service_));
      g_object_unref(service_);
    }
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  Status start(const std::string& path) {
    namespace fs = std::filesystem;
    const fs::path p(path);
    struct stat st {};
    const auto dir = p.parent_path();
    // lstat does not follow links, so a symbolic link to a folder is refused, as is a bare file
    // name, whose parent is empty. The mode may hold no group or other bits: 0700 & 0077 is 0 and
    // passes, 0750 & 0077 is 0050 and fails.
    if (dir.empty() || ::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & 0077) != 0)
      return fail(fmt::format("the test control folder {} must be a private folder of this user", dir.string()));
    if (::lstat(p.c_str(), &st) == 0) {
      // A socket of this user left at the path is removed, because binding to an existing path
      // fails; anything else there is left alone and reported.
      if (!S_ISSOCK(st.st_mode) || st.st_uid != ::getuid())
        return fail(fmt::format("{} exists and is not our socket", path));
      ::unlink(p.c_str());
    }
    service_ = g_socket_service_new();
    GSocketAddress* addr = g_unix_socket_address_new(path.c_str());
    GError* error = nullptr;
    // Binding creates the socket file, so the mask makes it private from the start: 0777 & ~0177
    // is 0600. The umask belongs to the whole process, hence the restore right after.
    const mode_t old = ::umask(0177);
    const gboolean added = g_socket_listener_add_address(G_SOCKET_LISTENER(service_), addr, G_SOCKET_TYPE_STREAM,
                                                         G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error);
    ::umask(old);
    g_object_unref(addr);
    if (!added) {
      std::string msg = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      return fail(fmt::format("could not listen on {}: {}", path, msg));
    }
    ::chmod(path.c_str(), 0600);
    // Set only once listening works, so the destructor never unlinks a file this object did not
    // create.
    path_ = path;
    g_signal_connect(service_, "incoming", G_CALLBACK(&Control::on_incoming), this);
    g_socket_service_start(service_);
    return ok();
  }

 private:
  struct Conn {
    Control* self;
    GSocketConnection* conn;
    GDataInputStream* in;
  };

  static gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, Control* self) {
    // The signal lends the connection only for the length of the handler; the extra reference
    // keeps it open until finish().
    auto* c = new Conn{self, G_SOCKET_CONNECTION(g_object_ref(connection)), nullptr};
    c->in = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
    g_data_input_stream_read_line_async(c->in, G_PRIORITY_DEFAULT, nullptr, &Control::on_line, c);
    return TRUE;
  }

  static void finish(Conn* c, const Json& answer) {
    // Invalid UTF-8 is replaced, where the default handler would throw. Indent -1 keeps the answer
    // on one line, ended by the newline.
    const std::string text = answer.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(c->conn));
    g_output_stream_write_all(out, text.data(), text.size(), nullptr, nullptr, nullptr);
    g_io_stream_close(G_IO_STREAM(c->conn), nullptr, nullptr);
    g_object_unref(c->in);
    g_object_unref(c->conn);
    delete c;
  }

  static void on_line(GObject* src, GAsyncResult* res, gpointer data) {
    auto* c = static_cast<Conn*>(data);
    gsize len = 0;
    char* line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(src), res, &len, nullptr);
    // A null line (end of stream or read error) becomes an empty text and takes the same path
    // through the parser as any request.
    std::string text = line ? std::string(line, len) : std::string();
    g_free(line);
    c->self->dispatch(c, text);
  }

  void dispatch(Conn* c, const std::string& text) {
    auto parsed = read_control_request(text);
    if (!parsed) return finish(c, Json{{"ok", false}, {"error", parsed.error()}});
    // A field of the wrong type (a text for "width", say) throws from Json::value before
    // anything is answered.
    try {
      run_op(c, parsed->op, parsed->window, parsed->fields);
    } catch (const Json::exception& e) {
      finish(c, Json{{"ok", false}, {"error", json::excerpt(std::string("bad request: ") + e.what())}});
    }
  }

  void run_op(Conn* c, const std::string& op, const std::string& window, const Json& req) {
    auto bad = [&](std::string msg) { finish(c, Json{{"ok", false}, {"error", std::move(msg)}}); };
    if (op == "windows") return finish(c, Json{{"ok", true}, {"value", app_.window_labels()}});
    if (op == "url") {
      auto url = app_.current_url(window);
      if (!url) return bad(url.error());
      return finish(c, Json{{"ok", true}, {"value", *url}});
    }
    if (op == "navigate") {
      auto st = app_.navigate(window, text_field(req, "url").value_or(""));
      if (!st) return bad(st.error());
      return finish(c, Json{{"ok", true}, {"value", nullptr}});
    }
    if (op == "geometry") {
      auto inner = app_.inner_size(window);
      auto pos = app_.outer_position(window);
      auto scale = app_.scale_factor(window);
      auto visible = app_.is_visible(window);
      // One missing value is enough for this error, so a partial geometry is never sent.
      if (!inner || !pos || !scale || !visible) return bad(fmt::format("no window labelled {}", window));
      return finish(c, Json{{"ok", true},
                            {"value",
                             {{"width", inner->width},
                              {"height", inner->height},
                              {"x", pos->x},
                              {"y", pos->y},
                              {"scale", *scale},
                              {"visible", *visible}}}});
    }
    if (op == "set_size") {
      // A width or height without a value counts as 0.
      auto st = app_.set_size(window, LogicalSize{number_field(req, "width").value_or(0), number_field(req, "height").value_or(0)});
      if (!st) return bad(st.error());
      return finish(c, Json{{"ok", true}, {"value", nullptr}});
    }
    if (op == "emit") {
      auto st = app_.emit_to_window(window, text_field(req, "event").value_or(""), req.value("payload", Json()));
      if (!st) return bad(st.error());
      return finish(c, Json{{"ok", true}, {"value", nullptr}});
    }
    if (op == "close") {
      GtkWindow* w = gtk_window_of(app_, window);
      if (!w) return bad(fmt::format("no window labelled {}", window));
      // Answered before the close is requested, so the reply says only that the window was found.
      finish(c, Json{{"ok", true}, {"value", nullptr}});
      gtk_window_close(w);  // as the user's close button
      return;
    }
    if (op == "eval") {
      const std::string script = text_field(req, "script").value_or("");
      // The connection stays open until the script's result arrives. If run_ returns an error,
      // bad() frees c, so the callback must not run as well.
      auto st = run_(window, script, [c](Result<Json> r) {
        if (r) finish(c, Json{{"ok", true}, {"value", *r}});
        else finish(c, Json{{"ok", false}, {"error", r.error()}});
      });
      if (!st) return bad(st.error());
      return;
    }
    const ControlReply reply = [c](Json answer) { finish(c, answer); };
    // A handler that returns true has taken over c and must reply once, now or later. One that
    // returns false must not have replied, since the next handler or bad() will.
    if (dispatch_ui_op(app_, op, req, reply) || dispatch_window_op(app_, op, req, reply)) return;
    if (extra_ && extra_(app_, op, req, reply)) return;
    bad("unknown op " + op);
  }

  App& app_;
  AsyncScriptRunner run_;
  TestOpHandler extra_;
  GSocketService* service_ = nullptr;
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<TestControl>> start_test_control(std::string_view socket_path, App& app,
                                                        AsyncScriptRunner run_script, TestOpHandler extra_ops) {
  auto c = std::make_unique<Control>(app, std::move(run_script), std::move(extra_ops));
  // On failure c is destroyed on return, which releases the service start() may have created.
  if (auto st = c->start(std::string(socket_path)); !st) return fail(st.error());
  return std::unique_ptr<TestControl>(std::move(c));
}

}  // namespace tessmerel::platform::gtk
