#include "platform/gtk/dialog_gtk.h"

#include <memory>

#include <gtk/gtk.h>

#include "platform/gtk/signal_guard.h"

namespace tessmerel::platform {
namespace {

class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(std::function<GtkWindow*(std::string_view)> window_of) : window_of_(std::move(window_of)) {}

  void message(MessageDialog d, std::function<void()> done) override {
    GtkWidget* dialog = d.detail ? make(d.parent, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, d.title, d.text, *d.detail)
                                 : make(d.parent, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, d.title, d.title, d.text);
    auto* cb = new std::function<void(int)>([done = std::move(done)](int) {
      if (done) done();
    });
    run(dialog, cb);
  }

  void confirm(ConfirmDialog d, std::function<void(bool)> done) override {
    GtkWidget* dialog = make(d.parent, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, d.title, d.title, d.text);
    gtk_dialog_add_button(GTK_DIALOG(dialog), kCancelLabel, GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), d.confirm_label.c_str(), GTK_RESPONSE_ACCEPT);
    // Return and a stray click land on the harmless answer.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    auto* cb = new std::function<void(int)>([done = std::move(done)](int response) {
      if (done) done(response == GTK_RESPONSE_ACCEPT);
    });
    run(dialog, cb);
  }

  void pick_folder(FolderPicker p, std::function<void(std::optional<std::filesystem::path>)> done) override {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        p.title.c_str(), parent(p.parent), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    // A folder to open in: without one GTK opens on its "Recent" list, where a typed path
    // (Ctrl+L) opens nothing.
    std::error_code gone;
    if (p.selected && std::filesystem::is_directory(*p.selected, gone))
      gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), p.selected->c_str());
    else if (p.start_folder)
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), p.start_folder->c_str());
    auto* cb = new std::function<void(std::optional<std::filesystem::path>)>(std::move(done));
    g_signal_connect_data(
        chooser, "response", gtk::to_cb([](GtkNativeDialog* self, gint response, gpointer data) {
          auto* cb = static_cast<std::function<void(std::optional<std::filesystem::path>)>*>(data);
          std::optional<std::filesystem::path> chosen;
          if (response == GTK_RESPONSE_ACCEPT) {
            // Only a local path counts: a remote location has no filename.
            if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(self))) {
              std::filesystem::path path(name);
              if (path.is_absolute()) chosen = std::move(path);
              g_free(name);
            }
          }
          auto answer = std::move(*cb);
          *cb = nullptr;  // answered once
          if (answer) answer(std::move(chosen));
          g_object_unref(self);  // the reference taken at creation
        }),
        cb, [](gpointer data, GClosure*) { delete static_cast<std::function<void(std::optional<std::filesystem::path>)>*>(data); },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

 private:
  GtkWindow* parent(const std::optional<std::string>& label) const {
    if (!label || !window_of_) return nullptr;
    return window_of_(*label);
  }

  // A message dialog titled `title`, `primary` its main line and `secondary` (when not empty)
  // the line below it.
  GtkWidget* make(const std::optional<std::string>& parent_label, GtkMessageType type, GtkButtonsType buttons,
                  const std::string& title, const std::string& primary, const std::string& secondary) {
    GtkWindow* owner = parent(parent_label);
    GtkWidget* dialog = gtk_message_dialog_new(owner, owner ? GTK_DIALOG_MODAL : GtkDialogFlags(0), type, buttons, "%s",
                                               primary.c_str());
    if (!secondary.empty())
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", secondary.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    return dialog;
  }

  // Shows the dialog; its "response" (any button, Escape, or the close button, which
  // answers GTK_RESPONSE_DELETE_EVENT) calls back once and destroys it. A dialog destroyed
  // without an answer (its parent went away) answers GTK_RESPONSE_DELETE_EVENT, so nobody
  // waits for it forever.
  static void run(GtkWidget* dialog, std::function<void(int)>* cb) {
    using Shared = std::shared_ptr<std::function<void(int)>>;
    Shared once(cb);
    auto connect = [&](const char* signal, GCallback fn) {
      g_signal_connect_data(dialog, signal, fn, new Shared(once),
                            [](gpointer data, GClosure*) { delete static_cast<Shared*>(data); }, GConnectFlags(0));
    };
    connect("response", gtk::to_cb([](GtkDialog* self, gint response, gpointer data) {
              auto answer = std::move(**static_cast<Shared*>(data));
              **static_cast<Shared*>(data) = nullptr;
              gtk_widget_destroy(GTK_WIDGET(self));
              if (answer) answer(response);
            }));
    connect("destroy", gtk::to_cb([](GtkWidget*, gpointer data) {
              auto answer = std::move(**static_cast<Shared*>(data));
              **static_cast<Shared*>(data) = nullptr;
              if (answer) answer(GTK_RESPONSE_DELETE_EVENT);
            }));
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    gtk_widget_show(dialog);
  }

  std::function<GtkWindow*(std::string_view)> window_of_;
};

}  // namespace

std::unique_ptr<Dialogs> make_gtk_dialogs(std::function<GtkWindow*(std::string_view label)> window_of) {
  return std::make_unique<GtkDialogs>(std::move(window_of));
}

}  // namespace tessmerel::platform
