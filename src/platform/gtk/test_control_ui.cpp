/*
 * Inspects and drives the GTK widgets around the web views on behalf of a test: menu bars,
 * dialogs, shared cookies and X window ids. dispatch_ui_op matches the operation name, looks the
 * widgets up afresh in GTK's own tree, and answers with an object holding "ok" and either "value"
 * or "error"; nothing is cached between requests. The describe functions turn widgets into JSON,
 * while the find and pick functions choose the one to act on. An action on a widget is answered
 * first, then run from the main loop with a reference held on its widget. As GTK requires, this
 * belongs on the thread that runs its main loop.
 */
#include "platform/gtk/test_control_ui.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/gtk/gtk_internal.h"
#include "platform/gtk/menu_gtk.h"

namespace tessmerel::platform::gtk {
namespace {

Json failure(std::string message) { return Json{{"ok", false}, {"error", std::move(message)}}; }
Json success(Json value) { return Json{{"ok", true}, {"value", std::move(value)}}; }

// A widget that is no container yields an empty list, so recursive callers need no check of their
// own. Freeing the GList releases its cells alone; the children stay owned by their container and
// the returned pointers are borrowed.
std::vector<GtkWidget*> children_of(GtkWidget* container) {
  std::vector<GtkWidget*> out;
  if (!GTK_IS_CONTAINER(container)) return out;
  GList* list = gtk_container_get_children(GTK_CONTAINER(container));
  for (GList* l = list; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
  g_list_free(list);
  return out;
}

// Depth first, so the first bar met in child order wins; null when the tree has none.
GtkWidget* find_menu_bar(GtkWidget* widget) {
  if (GTK_IS_MENU_BAR(widget)) return widget;
  for (GtkWidget* child : children_of(widget))
    if (GtkWidget* bar = find_menu_bar(child)) return bar;
  return nullptr;
}

// The id hangs on the widget as object data, read here as a C string. An item without one gives
// nullopt, which stays distinct from an empty id.
std::optional<std::string> item_id(GtkWidget* w) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(w), kGtkMenuItemIdKey));
  if (!id) return std::nullopt;
  return std::string(id);
}

// The text an item shows (without the marks of its access key).
std::string item_label(GtkWidget* w) {
  if (GTK_IS_SEPARATOR_MENU_ITEM(w)) return {};
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
  // gtk_label_get_text leaves out the underscore that marks the access key: an item made as
  // "_File" reads "File".
  if (GTK_IS_LABEL(child)) return gtk_label_get_text(GTK_LABEL(child));
  const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
  return label ? label : "";
}

// The access key of an item, as its key's name ("f"); null without one.
Json access_key_of(GtkWidget* w) {
  GtkWidget* child = GTK_IS_SEPARATOR_MENU_ITEM(w) ? nullptr : gtk_bin_get_child(GTK_BIN(w));
  if (!GTK_IS_LABEL(child)) return nullptr;
  const guint key = gtk_label_get_mnemonic_keyval(GTK_LABEL(child));
  // GTK reports VoidSymbol, not 0, for a label without an access key.
  if (key == GDK_KEY_VoidSymbol) return nullptr;
  const char* name = gdk_keyval_name(gdk_keyval_to_lower(key));
  return name ? Json(name) : Json(nullptr);
}

// The keys that activate an item through an accelerator group, and whether each is shown.
std::vector<std::pair<std::string, bool>> accelerator_keys(GtkWidget* w) {
  std::vector<std::pair<std::string, bool>> out;
  GList* closures = gtk_widget_list_accel_closures(w);
  for (GList* l = closures; l; l = l->next) {
    auto* closure = static_cast<GClosure*>(l->data);
    GtkAccelGroup* group = gtk_accel_group_from_accel_closure(closure);
    // A closure that belongs to no accelerator group has no key to look up.
    if (!group) continue;
    // A group can hold many accelerators, so the entry is found by the identity of its closure.
    GtkAccelKey* key = gtk_accel_group_find(
        group, +[](GtkAccelKey*, GClosure* c, gpointer data) -> gboolean { return c == data; }, closure);
    // A key value of 0 means the accelerator is currently cleared.
    if (key && key->accel_key) {
      gchar* text = gtk_accelerator_name(key->accel_key, key->accel_mods);
      out.emplace_back(text, (key->accel_flags & GTK_ACCEL_VISIBLE) != 0);
      g_free(text);
    }
  }
  g_list_free(closures);
  return out;
}

// The shortcut an item shows, as its label finds it: the key of the accelerator its label
// follows when that key is to be shown ("-/-" when it is not, as the label then reads), else the
// one its label only shows (the edit items, whose keys the web view handles).
Json accelerator_of(GtkWidget* w) {
  std::optional<std::string> name;
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(w));
  GClosure* followed = nullptr;
  // g_object_get hands over a reference of its own to the closure, which the unref further down
  // gives back.
  if (GTK_IS_ACCEL_LABEL(label)) g_object_get(label, "accel-closure", &followed, nullptr);
  if (GtkAccelGroup* group = followed ? gtk_accel_group_from_accel_closure(followed) : nullptr) {
    GtkAccelKey* key = gtk_accel_group_find(
        group, +[](GtkAccelKey*, GClosure* c, gpointer data) -> gboolean { return c == data; }, followed);
    if (key && key->accel_key && (key->accel_flags & GTK_ACCEL_VISIBLE)) {
      gchar* text = gtk_accelerator_name(key->accel_key, key->accel_mods);
      name = text;
      g_free(text);
    } else {
      // Setting a name here also keeps the fallback below from running, so a hidden accelerator
      // isn't mistaken for one that exists only as label text.
      name = "-/-";
    }
  }
  if (followed) g_closure_unref(followed);
  // Reached when the label follows no closure, or one outside any group. The key may then have
  // been set on the label itself, where 0 means none.
  if (!name) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
    if (GTK_IS_ACCEL_LABEL(child)) {
      guint key = 0;
      GdkModifierType mods = GdkModifierType(0);
      gtk_accel_label_get_accel(GTK_ACCEL_LABEL(child), &key, &mods);
      if (key) {
        gchar* text = gtk_accelerator_name(key, mods);
        name = text;
        g_free(text);
      }
    }
  }
  return name ? Json(*name) : Json(nullptr);
}

// Adds root coordinates to an item that is on screen; for an unmapped one, such as an item in a
// closed menu, the four fields stay absent.
void add_screen_box(GtkWidget* w, Json& out) {
  if (!gtk_widget_get_mapped(w)) return;
  GdkWindow* window = gtk_widget_get_window(w);
  if (!window) return;
  GtkAllocation a;
  gtk_widget_get_allocation(w, &a);
  gint x = 0, y = 0;
  gdk_window_get_origin(window, &x, &y);
  // A widget without its own window is placed relative to the window it draws in, so origin (100,
  // 50) and allocation (8, 30) give (108, 80). With its own window the origin is already the
  // widget's corner, and adding the allocation would count the offset twice.
  if (gtk_widget_get_has_window(w)) a.x = a.y = 0;
  out["x"] = x + a.x;
  out["y"] = y + a.y;
  out["width"] = a.width;
  out["height"] = a.height;
}

// Declared ahead because describe_item and describe_items call each other, one round for each
// level of submenu.
Json describe_items(GtkWidget* shell);

Json describe_item(GtkWidget* w) {
  Json out = Json::object();
  out["label"] = item_label(w);
  auto id = item_id(w);
  out["id"] = id ? Json(*id) : Json(nullptr);
  // This is the item's own flag; menu_activate asks gtk_widget_is_sensitive, which also takes the
  // widgets containing it into account.
  out["enabled"] = bool(gtk_widget_get_sensitive(w));
  // The order of the tests decides the kind: an item with a submenu is reported as "submenu" even
  // if it is also a check item.
  GtkWidget* submenu = GTK_IS_MENU_ITEM(w) ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(w)) : nullptr;
  if (GTK_IS_SEPARATOR_MENU_ITEM(w)) {
    out["kind"] = "separator";
  } else if (submenu) {
    out["kind"] = "submenu";
    out["open"] = bool(gtk_widget_get_mapped(submenu));
    // The items of a closed submenu are listed too, since their widgets exist whether or not the
    // menu is mapped.
    out["items"] = describe_items(submenu);
  } else if (GTK_IS_CHECK_MENU_ITEM(w)) {
    out["kind"] = "check";
    out["checked"] = bool(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w)));
  } else {
    out["kind"] = "item";
  }
  out["accel"] = GTK_IS_SEPARATOR_MENU_ITEM(w) ? Json(nullptr) : accelerator_of(w);
  Json keys = Json::array();
  for (const auto& [key, shown] : accelerator_keys(w)) keys.push_back(key);
  // Sorted so that the answer doesn't depend on the order in which GTK lists the closures. Unlike
  // "accel", "keys" includes accelerators that are hidden from the label.
  std::sort(keys.begin(), keys.end());
  out["keys"] = keys;
  out["access_key"] = access_key_of(w);
  add_screen_box(w, out);
  return out;
}

Json describe_items(GtkWidget* shell) {
  Json items = Json::array();
  for (GtkWidget* child : children_of(shell))
    if (GTK_IS_MENU_ITEM(child)) items.push_back(describe_item(child));
  return items;
}

// Searches depth first, testing an item before its submenu, so the first of two equal ids wins. An
// item without an id matches nothing, not even an empty string.
GtkWidget* find_by_id(GtkWidget* shell, const std::string& id) {
  for (GtkWidget* child : children_of(shell)) {
    if (!GTK_IS_MENU_ITEM(child)) continue;
    if (item_id(child) == id) return child;
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(child)))
      if (GtkWidget* found = find_by_id(sub, id)) return found;
  }
  return nullptr;
}

// Each step must equal the shown label of an item at its level. For ["Tessmerel","Settings…"] the
// first step finds the top item and moves shell to its submenu, and the second finds the entry
// there. A step past an item without a submenu meets a null shell and fails, as does an empty
// path. Among equal labels the first is taken, without trying the others later.
GtkWidget* find_by_path(GtkWidget* shell, const Json& path) {
  GtkWidget* found = nullptr;
  for (const Json& step : path) {
    if (!shell || !step.is_string()) return nullptr;
    found = nullptr;
    for (GtkWidget* child : children_of(shell))
      if (GTK_IS_MENU_ITEM(child) && item_label(child) == step.get<std::string>()) {
        found = child;
        break;
      }
    if (!found) return nullptr;
    shell = gtk_menu_item_get_submenu(GTK_MENU_ITEM(found));
  }
  return found;
}

std::optional<std::string> label_of_window(App& app, GtkWindow* window) {
  // Without this test a dialog with no parent could match a label for which gtk_window_of gives
  // null.
  if (!window) return std::nullopt;
  for (const auto& label : app.window_labels())
    if (gtk_window_of(app, label) == window) return label;
  return std::nullopt;
}

// The top-level list also holds ordinary windows and popups, hence the filter. The pointers are
// borrowed: use them before the main loop runs again, or take a reference.
std::vector<GtkDialog*> dialogs_on_screen() {
  std::vector<GtkDialog*> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) out.push_back(GTK_DIALOG(l->data));
  g_list_free(all);
  return out;
}

std::vector<GtkWidget*> dialog_buttons(GtkDialog* dialog) {
  // GTK 3 marks the action area as deprecated, yet it is where the dialog's buttons sit; the pair
  // of macros silences the warning for this call alone.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* area = gtk_dialog_get_action_area(dialog);
  G_GNUC_END_IGNORE_DEPRECATIONS
  std::vector<GtkWidget*> out;
  for (GtkWidget* child : children_of(area))
    if (GTK_IS_BUTTON(child) && gtk_widget_get_visible(child)) out.push_back(child);
  return out;
}

std::string text_property(GObject* object, const char* name) {
  // Asking GObject for a property the class lacks logs a warning, and a plain GtkDialog has no
  // "text" as a message dialog does. The property must be a string, since its value is freed as
  // one.
  if (!g_object_class_find_property(G_OBJECT_GET_CLASS(object), name)) return {};
  gchar* value = nullptr;
  g_object_get(object, name, &value, nullptr);
  std::string out = value ? value : "";
  g_free(value);
  return out;
}

Json describe_dialog(App& app, GtkDialog* dialog) {
  Json buttons = Json::array();
  for (GtkWidget* b : dialog_buttons(dialog)) {
    const char* label = gtk_button_get_label(GTK_BUTTON(b));
    buttons.push_back(label ? label : "");
  }
  const char* title = gtk_window_get_title(GTK_WINDOW(dialog));
  auto parent = label_of_window(app, gtk_window_get_transient_for(GTK_WINDOW(dialog)));
  Json out{{"title", title ? title : ""},
           {"text", text_property(G_OBJECT(dialog), "text")},
           {"secondary", text_property(G_OBJECT(dialog), "secondary-text")},
           {"buttons", std::move(buttons)},
           {"modal", bool(gtk_window_get_modal(GTK_WINDOW(dialog)))},
           {"parent", parent ? Json(*parent) : Json(nullptr)}};
  if (GTK_IS_ABOUT_DIALOG(dialog)) {
    // The image it shows: null while it draws the placeholder of a missing logo.
    GdkPixbuf* logo = gtk_about_dialog_get_logo(GTK_ABOUT_DIALOG(dialog));
    out["logo"] = logo ? Json{{"width", gdk_pixbuf_get_width(logo)}, {"height", gdk_pixbuf_get_height(logo)}}
                       : Json(nullptr);
  }
  if (GTK_IS_FILE_CHOOSER(dialog)) {
    // Both chooser calls return a newly allocated string, or null when there is nothing to name;
    // this copies the text and frees the original.
    auto take = [](gchar* text) {
      Json value = text ? Json(std::string(text)) : Json(nullptr);
      g_free(text);
      return value;
    };
    out["folder"] = take(gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog)));
    out["selected"] = take(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
  }
  return out;
}

// The one dialog a request means: the one with its "title", else the only one on screen.
GtkDialog* pick_dialog(const Json& request, std::string& error) {
  const auto all = dialogs_on_screen();
  const std::string title = text_field(request, "title").value_or("");
  std::vector<GtkDialog*> fit;
  for (GtkDialog* d : all) {
    const char* t = gtk_window_get_title(GTK_WINDOW(d));
    if (title.empty() || (t && title == t)) fit.push_back(d);
  }
  // Exactly one match is required, so a test can't act on an arbitrary dialog: with two open and
  // no title given, the request fails. An absent or empty title fits every dialog, and error is
  // written only on failure.
  if (fit.size() == 1) return fit.front();
  error = fit.empty() ? "no dialog on screen" : "more than one dialog on screen; name its title";
  return nullptr;
}

// Runs `fn` from the main loop once the answer is on its way.
void later(std::function<void()> fn) {
  // The function moves to the heap because it must outlive this call; the destroy notify deletes
  // it once the source is removed.
  auto* job = new std::function<void()>(std::move(fn));
  // Default priority, above that of idle work, so pending redraws don't hold the job back.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

Json describe_cookie(const Cookie& c) {
  return Json{{"name", c.name},     {"value", c.value},         {"domain", c.domain},
              {"path", c.path},     {"secure", c.secure},       {"httpOnly", c.http_only}};
}

}  // namespace

std::optional<std::string> text_field(const Json& request, const char* name) {
  auto it = request.find(name);
  if (it == request.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<double> number_field(const Json& request, const char* name) {
  auto it = request.find(name);
  // Integers count as numbers too and are converted to double.
  if (it == request.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// A "window" of another type is treated like a missing one and also means "main".
std::string window_field(const Json& request) { return text_field(request, "window").value_or("main"); }

// True means that the operation was recognised, even if the answer is an error.
bool dispatch_ui_op(App& app, const std::string& op, const Json& request, const ControlReply& reply) {
  const std::string window = window_field(request);
  if (op == "menu" || op == "menu_activate") {
    GtkWindow* w = gtk_window_of(app, window);
    GtkWidget* bar = w ? find_menu_bar(GTK_WIDGET(w)) : nullptr;
    if (!bar) {
      reply(failure("the window " + window + " has no menu bar"));
      return true;
    }
    if (op == "menu") {
      reply(success(describe_items(bar)));
      return true;
    }
    GtkWidget* item = nullptr;
    // A text "id" takes precedence: if it matches no item, "path" is not tried.
    if (auto id = text_field(request, "id")) item = find_by_id(bar, *id);
    else if (request.contains("path") && request["path"].is_array()) item = find_by_path(bar, request["path"]);
    if (!item) {
      reply(failure("no such menu item"));
      return true;
    }
    if (!gtk_widget_is_sensitive(item)) {
      reply(failure("the menu item is disabled"));
      return true;
    }
    reply(success(nullptr));
    // The item may go away before the main loop comes back to it.
    g_object_ref(item);
    // Activation can run arbitrary handlers, so it waits until the reply has been made. The
    // captured pointer is kept valid by the reference above, which is dropped right after use.
    later([item] {
      gtk_menu_item_activate(GTK_MENU_ITEM(item));
      g_object_unref(item);
    });
    return true;
  }
  if (op == "dialogs") {
    Json all = Json::array();
    for (GtkDialog* d : dialogs_on_screen()) all.push_back(describe_dialog(app, d));
    reply(success(std::move(all)));
    return true;
  }
  if (op == "answer_dialog" || op == "close_dialog") {
    std::string error;
    GtkDialog* dialog = pick_dialog(request, error);
    if (!dialog) {
      reply(failure(error));
      return true;
    }
    if (op == "close_dialog") {
      reply(success(nullptr));
      g_object_ref(dialog);
      later([dialog] {
        // gtk_window_close goes through the delete event, so the dialog's own handling of a close
        // runs, which destroying the widget would bypass.
        gtk_window_close(GTK_WINDOW(dialog));
        g_object_unref(dialog);
      });
      return true;
    }
    const std::string wanted = text_field(request, "button").value_or("");
    for (GtkWidget* b : dialog_buttons(dialog)) {
      const char* label = gtk_button_get_label(GTK_BUTTON(b));
      // Compared with the raw label, which keeps its access key underscore: a button made as
      // "_Cancel" must be named "_Cancel", just as "dialogs" lists it.
      if (label && wanted == label) {
        reply(success(nullptr));
        g_object_ref(b);
        later([b] {
          gtk_button_clicked(GTK_BUTTON(b));
          g_object_unref(b);
        });
        return true;
      }
    }
    reply(failure("the dialog has no button " + wanted));
    return true;
  }
  if (op == "cookies") {
    // The reply is captured by value because the cookies may arrive after this function has
    // returned and its reference parameter is gone.
    app.all_cookies([reply](Result<std::vector<Cookie>> cookies) {
      if (!cookies) return reply(failure(cookies.error()));
      Json all = Json::array();
      for (const Cookie& c : *cookies) all.push_back(describe_cookie(c));
      reply(success(std::move(all)));
    });
    return true;
  }
  if (op == "xid") {
    GtkWindow* w = gtk_window_of(app, window);
    GdkWindow* gdk = w ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
    // The GdkWindow is null until the window is realised, and on Wayland it is not an X11 window,
    // so there is no id to give.
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) {
      reply(failure("no X window labelled " + window));
      return true;
    }
    reply(success(static_cast<std::uint64_t>(gdk_x11_window_get_xid(gdk))));
    return true;
  }
  // No reply has been made at this point, which leaves the caller free to offer the request
  // elsewhere.
  return false;
}

}  // namespace tessmerel::platform::gtk
