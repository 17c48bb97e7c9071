/*
 * Keeps one menu model and mirrors it into GTK: a bar of widgets in each window attached for one,
 * a bare accelerator group in each window attached for shortcuts only. A change is made in the
 * model and then carried to the widgets in place; when items come or go, the shortcut groups are
 * built anew. Clicks and keys in a bar arrive through "activate", keys in a window without a bar
 * through a closure that asks the model, and both end in the same hooks. A window label stands in
 * at most one of the two maps, and its entry goes when the window is destroyed.
 */
#include "platform/gtk/menu_gtk.h"

#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/gtk/signal_guard.h"
#include "platform/services/log.h"
#include "platform/services/menu_model.h"

namespace tessmerel::platform {
namespace {

constexpr std::string_view kLogTarget = "tessmerel_desktop::menu";

// One GTK key press. An accelerator can give several of these, all with the same modifiers.
struct Keys {
  guint keyval = 0;
  GdkModifierType mods = GdkModifierType(0);
};

// The keys of an accelerator: one, or for a key of the keypad's digits also the key it gives
// while Num Lock is off (keypad 0 is Insert then). None when the text has no key here.
std::vector<Keys> to_gtk(const std::string& text) {
  auto a = parse_accelerator(text);
  if (!a) return {};
  int mods = 0;
  if (a->ctrl) mods |= GDK_CONTROL_MASK;
  if (a->shift) mods |= GDK_SHIFT_MASK;
  if (a->alt) mods |= GDK_MOD1_MASK;
  if (a->super) mods |= GDK_SUPER_MASK;
  // Built once, at the first call. Where a name has two keys the order matters: widget_for shows
  // the first one in the menu. Num0 with ctrl gives KP_0 and then KP_Insert, both with
  // GDK_CONTROL_MASK.
  static const std::map<std::string, std::vector<const char*>> named = {
      {"Enter", {"Return"}}, {"Tab", {"Tab"}},   {"Space", {"space"}}, {"Backspace", {"BackSpace"}},
      {"Delete", {"Delete"}}, {"Escape", {"Escape"}}, {"Up", {"Up"}}, {"Down", {"Down"}},
      {"Left", {"Left"}},   {"Right", {"Right"}}, {"Home", {"Home"}}, {"End", {"End"}},
      {"PageUp", {"Page_Up"}}, {"PageDown", {"Page_Down"}}, {"Plus", {"plus"}}, {"Insert", {"Insert"}},
      {"NumAdd", {"KP_Add"}}, {"NumSub", {"KP_Subtract"}}, {"NumMult", {"KP_Multiply"}},
      {"NumDiv", {"KP_Divide"}}, {"NumDec", {"KP_Decimal", "KP_Delete"}}, {"Num0", {"KP_0", "KP_Insert"}},
      {"Num1", {"KP_1", "KP_End"}}, {"Num2", {"KP_2", "KP_Down"}}, {"Num3", {"KP_3", "KP_Page_Down"}},
      {"Num4", {"KP_4", "KP_Left"}}, {"Num5", {"KP_5", "KP_Begin"}}, {"Num6", {"KP_6", "KP_Right"}},
      {"Num7", {"KP_7", "KP_Home"}}, {"Num8", {"KP_8", "KP_Up"}}, {"Num9", {"KP_9", "KP_Page_Up"}},
  };
  std::vector<guint> keyvals;
  // A single character goes by its code; the cast through unsigned char keeps a byte above 127
  // from turning into a huge number by sign extension.
  if (a->key.size() == 1) {
    keyvals.push_back(gdk_unicode_to_keyval(static_cast<guint32>(static_cast<unsigned char>(a->key[0]))));
  } else if (auto it = named.find(a->key); it != named.end()) {
    for (const char* name : it->second) keyvals.push_back(gdk_keyval_from_name(name));
  } else {
    keyvals.push_back(gdk_keyval_from_name(a->key.c_str()));  // F1..F24
  }
  std::vector<Keys> out;
  // GDK answers VoidSymbol for a name it does not know. Such keys are dropped here, so the result
  // can be empty even for a text that parsed.
  for (guint keyval : keyvals)
    if (keyval != 0 && keyval != GDK_KEY_VoidSymbol) out.push_back(Keys{keyval, GdkModifierType(mods)});
  return out;
}

// Every key of an item: its accelerator's first, then the others.
std::vector<Keys> keys_of(const MenuItem& item) {
  std::vector<Keys> out;
  // Without a main accelerator the item has no keys at all, even if it lists others; connect_keys
  // keeps the same rule. If the main one has no key here, the first of the others leads the list
  // and becomes the one shown.
  if (item.accelerator.empty()) return out;
  out = to_gtk(item.accelerator);
  for (const auto& more : item.more_accelerators) {
    auto keys = to_gtk(more);
    out.insert(out.end(), keys.begin(), keys.end());
  }
  return out;
}

// The default stands for "select all". About and Quit would land there too, but run_standard deals
// with both before it asks for a command.
const char* editing_command(PredefinedItem which) {
  switch (which) {
    case PredefinedItem::Undo: return WEBKIT_EDITING_COMMAND_UNDO;
    case PredefinedItem::Redo: return WEBKIT_EDITING_COMMAND_REDO;
    case PredefinedItem::Cut: return WEBKIT_EDITING_COMMAND_CUT;
    case PredefinedItem::Copy: return WEBKIT_EDITING_COMMAND_COPY;
    case PredefinedItem::Paste: return WEBKIT_EDITING_COMMAND_PASTE;
    default: return WEBKIT_EDITING_COMMAND_SELECT_ALL;
  }
}

// Every predefined item except About and Quit counts as an edit item: its key is only drawn in a
// bar, and left out of the shortcut groups.
bool is_edit_item(const MenuItem& item) {
  return item.kind == MenuItemKind::Predefined && item.predefined != PredefinedItem::About &&
         item.predefined != PredefinedItem::Quit;
}

class GtkMenus final : public Menus {
 public:
  // The constructing thread becomes the only one on_main accepts, so construct this on the thread
  // that runs GTK.
  explicit GtkMenus(GtkMenuHost host) : host_(std::move(host)), owner_(std::this_thread::get_id()) {}

  // A destroyed window has already left the maps through forget, so the windows found here are
  // alive. Their handlers and closures hold a plain pointer to this object and must go before it
  // does.
  ~GtkMenus() override {
    for (auto& [label, bar] : bars_) release(bar, /*window_alive=*/true);
    for (auto& [label, keys] : shortcuts_) release(keys, /*window_alive=*/true);
  }

  Status set_menu_bar(std::vector<MenuItem> bar) override {
    if (auto st = on_main(); !st) return st;
    // If the model refuses the bar, the widgets and shortcuts stay as they were.
    if (auto st = model_.set_bar(std::move(bar)); !st) return st;
    rebuild_all();
    rebuild_shortcuts();
    return ok();
  }

  Status attach(std::string_view window_label) override {
    if (auto st = on_main(); !st) return st;
    GtkWindow* window = host_.window_of ? host_.window_of(window_label) : nullptr;
    GtkBox* slot = host_.menu_slot_of ? host_.menu_slot_of(window_label) : nullptr;
    if (!window || !slot) return fail("There is no window labelled \"" + std::string(window_label) + "\" to show the menu in.");
    const std::string label(window_label);
    // On a second attach the old widgets and handler go first. The entry itself stays and is
    // filled again below; release has nulled its pointers, so build does not destroy anything
    // twice.
    if (auto it = bars_.find(label); it != bars_.end()) release(it->second, true);
    // The bar's own accelerators take the place of the shortcuts the window had.
    if (auto it = shortcuts_.find(label); it != shortcuts_.end()) {
      release(it->second, true);
      shortcuts_.erase(it);
    }
    Bar& bar = bars_[label];
    // These fields are set before build, which adds the accelerator group to the window, packs the
    // bar into the slot and copies the label into each item's handler.
    bar.label = label;
    bar.window = window;
    bar.slot = slot;
    bar.destroy_handler = watch_destroy(window, label);
    build(bar);
    return ok();
  }

  Status attach_shortcuts(std::string_view window_label) override {
    if (auto st = on_main(); !st) return st;
    const std::string label(window_label);
    if (bars_.count(label)) return ok();  // the bar's accelerators are there
    GtkWindow* window = host_.window_of ? host_.window_of(window_label) : nullptr;
    if (!window) return fail("There is no window labelled \"" + label + "\" to give the menu’s shortcuts.");
    // The released entry is used again. Its accel is null by now, so build_shortcuts does not try
    // to remove the old group a second time.
    if (auto it = shortcuts_.find(label); it != shortcuts_.end()) release(it->second, true);
    Shortcuts& keys = shortcuts_[label];
    keys.window = window;
    keys.destroy_handler = watch_destroy(window, label);
    build_shortcuts(keys);
    return ok();
  }

  // GtkApp::on_destroy calls this while the window is still emitting "destroy", so the window can
  // still be used. Disconnecting our own handler keeps forget from running afterwards; had forget
  // run first, nothing would be found here. Off the main thread the call does nothing.
  void detach(std::string_view window_label) override {
    if (!on_main()) return;
    if (auto it = shortcuts_.find(std::string(window_label)); it != shortcuts_.end()) {
      release(it->second, true);
      shortcuts_.erase(it);
    }
    auto it = bars_.find(std::string(window_label));
    if (it == bars_.end()) return;
    release(it->second, true);
    bars_.erase(it);
  }

  void set_menu_hook(MenuHook hook) override { hook_ = std::move(hook); }
  void set_standard_hook(StandardHook hook) override { standard_hook_ = std::move(hook); }
  void set_quit_handler(std::function<void()> quit) override { quit_ = std::move(quit); }

  // Item operations change only the widgets concerned: rebuilding the bar would close a menu
  // the user has open.
  Status insert(std::string_view submenu_id, std::size_t index, MenuItem item) override {
    if (auto st = on_main(); !st) return st;
    // The path is the chain of indexes from the bar down to the new item. {2, 0} is the first item
    // of the third top-level menu: place reads its position from the last number, and parent_of
    // gives {2}, the menu to label again.
    auto path = model_.insert(submenu_id, index, std::move(item));
    if (!path) return fail(path.error());
    place(submenu_id, *path);
    label_menu(parent_of(*path));
    // label_menu covers the items of one menu only, so a submenu that arrives with its own items
    // needs its whole tree labelled.
    if (model_.at(*path)->kind == MenuItemKind::Submenu) label_tree(*path);
    rebuild_shortcuts();
    return ok();
  }
  Status append(std::string_view submenu_id, MenuItem item) override {
    if (auto st = on_main(); !st) return st;
    // The model picks the position and hands it back as the last number of the path, so the
    // widgets land at the same place.
    auto path = model_.append(submenu_id, std::move(item));
    if (!path) return fail(path.error());
    place(submenu_id, *path);
    label_menu(parent_of(*path));
    if (model_.at(*path)->kind == MenuItemKind::Submenu) label_tree(*path);
    rebuild_shortcuts();
    return ok();
  }
  Status remove(std::string_view item_id) override {
    if (auto st = on_main(); !st) return st;
    auto path = model_.find(item_id);
    if (!path) return fail("There is no menu item with the id \"" + std::string(item_id) + "\".");
    // The ids of the item and all below it, and its widgets, are gathered while the model still
    // holds the item; after the removal nothing could be looked up from it.
    std::vector<std::string> ids;
    collect_ids(*model_.at(*path), ids);
    std::vector<GtkWidget*> doomed;
    // The widgets are listed first and destroyed later, because the walk runs over by_id, which
    // the removal changes.
    for_each_widget(item_id, [&](GtkWidget* w) { doomed.push_back(w); });
    if (auto removed = model_.remove(item_id); !removed) return fail(removed.error());
    forget_and_destroy(ids, doomed);
    // The path dates from before the removal, but only its parent is used, and that menu has not
    // moved.
    label_menu(parent_of(*path));
    rebuild_shortcuts();
    return ok();
  }
  Status remove_at(std::string_view submenu_id, std::size_t index) override {
    if (auto st = on_main(); !st) return st;
    auto items = model_.items(submenu_id);
    if (!items) return fail(items.error());
    if (index >= items->size())
      return fail("Index " + std::to_string(index) + " is past the end of the submenu \"" + std::string(submenu_id) + "\".");
    std::vector<std::string> ids;
    collect_ids((*items)[index], ids);
    std::vector<GtkWidget*> doomed;
    // An item removed by position may have no id and so no entry in by_id. Its widget is therefore
    // found by position in each bar, before the model changes.
    for (auto& [label, bar] : bars_)
      if (GtkWidget* shell = shell_of(bar, submenu_id))
        if (GtkWidget* w = child_at(shell, index)) doomed.push_back(w);
    auto removed = model_.remove_at(submenu_id, index);
    if (!removed) return fail(removed.error());
    forget_and_destroy(ids, doomed);
    label_menu(parent_of(*removed));
    rebuild_shortcuts();
    return ok();
  }

  Result<std::vector<MenuItem>> items(std::string_view submenu_id) const override {
    if (auto st = on_main(); !st) return fail(st.error());
    return model_.items(submenu_id);
  }
  Result<MenuItem> item(std::string_view item_id) const override {
    if (auto st = on_main(); !st) return fail(st.error());
    auto p = model_.find(item_id);
    if (!p) return fail("There is no menu item with the id \"" + std::string(item_id) + "\".");
    return *model_.at(*p);
  }

  Status set_text(std::string_view item_id, std::string_view text) override {
    if (auto st = on_main(); !st) return st;
    // Keys do not depend on the text, so the shortcut groups need no rebuild.
    auto p = model_.set_text(item_id, text);
    if (!p) return fail(p.error());
    label_menu(parent_of(*p));
    return ok();
  }
  Status set_enabled(std::string_view item_id, bool enabled) override {
    if (auto st = on_main(); !st) return st;
    // The shortcut groups stay as they are: their closures ask the model when the key is pressed,
    // not when they are built.
    auto p = model_.set_enabled(item_id, enabled);
    if (!p) return fail(p.error());
    for_each_widget(item_id, [&](GtkWidget* w) { gtk_widget_set_sensitive(w, enabled); });
    label_menu(parent_of(*p));  // a line that turns into a choice takes a key, and back
    return ok();
  }
  Status set_checked(std::string_view item_id, bool checked) override {
    if (auto st = on_main(); !st) return st;
    auto p = model_.set_checked(item_id, checked);
    if (!p) return fail(p.error());
    // Setting the mark emits "activate"; the guard keeps that from reaching the hook.
    ++quiet_;
    for_each_widget(item_id, [&](GtkWidget* w) { gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), checked); });
    --quiet_;
    return ok();
  }

 private:
  // What one window's bar consists of. Only accel is a reference of our own, given back with
  // g_object_unref. The menubar belongs to its container, and the pointers in by_id and submenus
  // live no longer than its widgets, so they are cleared along with it.
  struct Bar {
    std::string label;
    GtkWindow* window = nullptr;
    GtkBox* slot = nullptr;
    GtkWidget* menubar = nullptr;
    GtkAccelGroup* accel = nullptr;
    gulong destroy_handler = 0;
    // Filled by remember. Items without an id have no entry and are reached by position, through
    // child_at.
    std::multimap<std::string, GtkWidget*> by_id;
    std::map<std::string, GtkWidget*> submenus;  // the GtkMenu of each submenu with an id
  };
  // The menu's keys in a window without a bar: one accelerator group of closures that find
  // the item by its accelerator when the key is pressed.
  struct Shortcuts {
    GtkWindow* window = nullptr;
    GtkAccelGroup* accel = nullptr;
    gulong destroy_handler = 0;
  };
  // Data of the "destroy" handler. It carries the label rather than a pointer to the entry, and
  // the signal connection deletes it.
  struct Forget {
    GtkMenus* self;
    std::string label;
  };
  // Data of one shortcut closure, deleted with it. It holds a copy of the accelerator and no item,
  // so changes to the model cannot leave it pointing at something gone.
  struct Key {
    GtkMenus* self;
    Accelerator accelerator;
  };

  // The caller must keep the returned id: release needs it to disconnect the handler while the
  // window lives.
  gulong watch_destroy(GtkWindow* window, const std::string& label) {
    return g_signal_connect_data(
        window, "destroy", gtk::to_cb([](GtkWidget*, gpointer d) {
          auto* f = static_cast<Forget*>(d);
          f->self->forget(f->label);
        }),
        new Forget{this, label}, [](gpointer d, GClosure*) { delete static_cast<Forget*>(d); }, GConnectFlags(0));
  }

  Status on_main() const {
    if (std::this_thread::get_id() != owner_) return fail("Menu operations must run on the main thread.");
    return ok();
  }

  // The menu shell of a submenu (the bar itself for an empty id).
  GtkWidget* shell_of(Bar& bar, std::string_view submenu_id) {
    if (submenu_id.empty()) return bar.menubar;
    auto it = bar.submenus.find(std::string(submenu_id));
    // Null means that this bar has no such submenu; callers then pass over the bar.
    return it == bar.submenus.end() ? nullptr : it->second;
  }

  // A shell's children stand in the model's order, one widget for each item with separators
  // included, so a model index is also a child index. Past the end the result is null. The list is
  // ours to free, the widgets in it are not.
  static GtkWidget* child_at(GtkWidget* shell, std::size_t index) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
    GtkWidget* child = static_cast<GtkWidget*>(g_list_nth_data(children, static_cast<guint>(index)));
    g_list_free(children);
    return child;
  }

  // The widgets of the item the model now holds at `path`, placed in every bar.
  void place(std::string_view submenu_id, const MenuModel::Path& path) {
    const MenuItem& item = *model_.at(path);
    for (auto& [label, bar] : bars_) {
      GtkWidget* shell = shell_of(bar, submenu_id);
      if (!shell) continue;
      // A widget can have only one parent, so each bar gets its own.
      GtkWidget* w = widget_for(bar, item);
      gtk_menu_shell_insert(GTK_MENU_SHELL(shell), w, static_cast<gint>(path.back()));
      gtk_widget_show_all(w);
    }
  }

  // The ids go before the widgets, since by_id and submenus would otherwise keep pointers to
  // destroyed ones. A destroyed item takes its submenu along, which is why the ids must include
  // everything below it.
  void forget_and_destroy(const std::vector<std::string>& ids, const std::vector<GtkWidget*>& doomed) {
    for (auto& [label, bar] : bars_)
      for (const auto& id : ids) {
        bar.by_id.erase(id);
        bar.submenus.erase(id);
      }
    for (GtkWidget* w : doomed) gtk_widget_destroy(w);
  }

  static void collect_ids(const MenuItem& item, std::vector<std::string>& ids) {
    if (!item.id.empty()) ids.push_back(item.id);
    for (const auto& child : item.items) collect_ids(child, ids);
  }

  // The callback must not add or remove ids, as the walk goes over by_id itself. Where it sets
  // marks, quiet_ is raised so that the "activate" it causes does not reach a hook that could.
  template <class Fn>
  void for_each_widget(std::string_view id, Fn fn) {
    for (auto& [label, bar] : bars_) {
      auto range = bar.by_id.equal_range(std::string(id));
      for (auto it = range.first; it != range.second; ++it) fn(it->second);
    }
  }

  // Runs inside the window's "destroy" signal. The label is a reference into the handler's Forget,
  // which stays because nothing is disconnected when the window counts as gone.
  void forget(const std::string& label) {
    if (auto it = shortcuts_.find(label); it != shortcuts_.end()) {
      release(it->second, /*window_alive=*/false);
      shortcuts_.erase(it);
    }
    auto it = bars_.find(label);
    if (it == bars_.end()) return;
    release(it->second, /*window_alive=*/false);
    bars_.erase(it);
  }

  // With the window gone only our own reference is given up. The fields are cleared at the end, so
  // a second release or a later build finds nothing to undo.
  void release(Shortcuts& keys, bool window_alive) {
    if (window_alive) {
      if (keys.destroy_handler) g_signal_handler_disconnect(keys.window, keys.destroy_handler);
      if (keys.accel) gtk_window_remove_accel_group(keys.window, keys.accel);
    }
    if (keys.accel) g_object_unref(keys.accel);
    keys.destroy_handler = 0;
    keys.accel = nullptr;
  }

  void rebuild_shortcuts() {
    for (auto& [label, keys] : shortcuts_) build_shortcuts(keys);
  }

  // Replaces the whole group, and the old closures go with it. These windows show no menu, so
  // unlike with a bar there is nothing open that a rebuild could close.
  void build_shortcuts(Shortcuts& keys) {
    if (keys.accel) {
      gtk_window_remove_accel_group(keys.window, keys.accel);
      g_object_unref(keys.accel);
    }
    keys.accel = gtk_accel_group_new();
    gtk_window_add_accel_group(keys.window, keys.accel);
    connect_keys(keys.accel, model_.bar());
  }

  // Every accelerator of the tree but the edit items' (the web view keeps those).
  void connect_keys(GtkAccelGroup* group, const std::vector<MenuItem>& items) {
    for (const auto& item : items) {
      if (item.kind == MenuItemKind::Submenu) connect_keys(group, item.items);
      if (item.accelerator.empty() || is_edit_item(item)) continue;
      std::vector<std::string> texts{item.accelerator};
      texts.insert(texts.end(), item.more_accelerators.begin(), item.more_accelerators.end());
      for (const auto& text : texts) {
        auto accelerator = parse_accelerator(text);
        if (!accelerator) continue;
        for (const Keys& keys : to_gtk(text)) {
          // Each closure deletes its Key when it goes, so each needs one of its own. Num0 makes
          // two closures, for KP_0 and KP_Insert, and both Keys hold the same accelerator.
          GClosure* closure = g_cclosure_new(
              gtk::to_cb([](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer d) -> gboolean {
                auto* key = static_cast<Key*>(d);
                return key->self->press(key->accelerator);
              }),
              new Key{this, *accelerator}, [](gpointer d, GClosure*) { delete static_cast<Key*>(d); });
          gtk_accel_group_connect(group, keys.keyval, keys.mods, GtkAccelFlags(0), closure);
        }
      }
    }
  }

  // A shortcut pressed in a window without a bar: the enabled item that has it, as a click.
  gboolean press(const Accelerator& accelerator) {
    // The accelerator belongs to the running closure, and a hook that changes the menu rebuilds
    // the groups. It is read here, before any hook runs, and not again.
    auto path = model_.find_accelerator(accelerator);
    // FALSE tells GTK that the key was not used, so it can go on to others; TRUE below ends its
    // way here.
    if (!path) return FALSE;
    const MenuItem item = *model_.at(*path);  // the hook may change the menu
    if (item.kind == MenuItemKind::Predefined) {
      run_standard(item, {});
    } else if (item.kind == MenuItemKind::Item && !item.id.empty() && hook_) {
      hook_(item.id);
    }
    return TRUE;
  }

  void release(Bar& bar, bool window_alive) {
    if (window_alive) {
      if (bar.destroy_handler) g_signal_handler_disconnect(bar.window, bar.destroy_handler);
      // Destroying the bar takes its items and submenus along, and with them the Handler data of
      // their "activate" connections.
      if (bar.menubar) gtk_widget_destroy(bar.menubar);
      if (bar.accel) gtk_window_remove_accel_group(bar.window, bar.accel);
    }
    if (bar.accel) g_object_unref(bar.accel);
    bar.destroy_handler = 0;
    bar.menubar = nullptr;
    bar.accel = nullptr;
    bar.by_id.clear();
    bar.submenus.clear();
  }

  void rebuild_all() {
    for (auto& [label, bar] : bars_) build(bar);
  }

  // The menu shell at `path` of the model in a bar (the bar itself for an empty path).
  static GtkWidget* shell_at(const Bar& bar, const MenuModel::Path& path) {
    // Goes down by position, so it also reaches submenus without an id, which shell_of cannot. {0,
    // 2} is the submenu of the third item in the first menu. A step that finds no item or no
    // submenu turns the result into null, and it stays null.
    GtkWidget* shell = bar.menubar;
    for (std::size_t i : path) {
      GtkWidget* item = shell ? child_at(shell, i) : nullptr;
      shell = GTK_IS_MENU_ITEM(item) ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(item)) : nullptr;
    }
    return shell;
  }

  // The labels of the menu at `path` (the bar for an empty path) with their access keys, in
  // every bar: a change of one item's text or of the items beside it may move the keys.
  void label_menu(const MenuModel::Path& path) {
    const std::vector<MenuItem>* items = &model_.bar();
    if (!path.empty()) {
      const MenuItem* menu = model_.at(path);
      if (!menu) return;
      items = &menu->items;
    }
    const std::vector<std::string> labels = access_key_labels(*items);
    for (auto& [label, bar] : bars_) {
      GtkWidget* shell = shell_at(bar, path);
      if (!shell) continue;
      GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
      std::size_t i = 0;
      // The labels match the children by position, so i also counts the separators that are
      // skipped.
      for (GList* l = children; l && i < labels.size(); l = l->next, ++i) {
        auto* w = static_cast<GtkWidget*>(l->data);
        // A separator is a GtkMenuItem as well, so it needs its own test; setting a label would
        // give the line a text.
        if (GTK_IS_SEPARATOR_MENU_ITEM(w) || !GTK_IS_MENU_ITEM(w)) continue;
        gtk_menu_item_set_use_underline(GTK_MENU_ITEM(w), TRUE);
        gtk_menu_item_set_label(GTK_MENU_ITEM(w), labels[i].c_str());
      }
      g_list_free(children);
    }
  }

  // The labels of every menu of the tree below `path`.
  void label_tree(const MenuModel::Path& path) {
    label_menu(path);
    const std::vector<MenuItem>& items = path.empty() ? model_.bar() : model_.at(path)->items;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].kind != MenuItemKind::Submenu) continue;
      MenuModel::Path child = path;
      // From {1}, a submenu at index 0 gives {1, 0}. Labelling touches widgets only, so the
      // reference to the model's items holds throughout the recursion.
      child.push_back(i);
      label_tree(child);
    }
  }

  static MenuModel::Path parent_of(MenuModel::Path path) {
    // {2, 0} becomes {2}, and {2} becomes the empty path, which means the bar. An empty path stays
    // empty.
    if (!path.empty()) path.pop_back();
    return path;
  }

  void build(Bar& bar) {
    if (bar.menubar) gtk_widget_destroy(bar.menubar);
    if (bar.accel) {
      gtk_window_remove_accel_group(bar.window, bar.accel);
      g_object_unref(bar.accel);
    }
    // These point into the bar just destroyed; widget_for fills them again.
    bar.by_id.clear();
    bar.submenus.clear();
    // The group has to exist before any widget is made: widget_for hands it to the submenus and
    // adds the items' keys to it.
    bar.accel = gtk_accel_group_new();
    gtk_window_add_accel_group(bar.window, bar.accel);
    bar.menubar = gtk_menu_bar_new();
    for (const auto& top : model_.bar()) gtk_menu_shell_append(GTK_MENU_SHELL(bar.menubar), widget_for(bar, top));
    gtk_box_pack_start(bar.slot, bar.menubar, FALSE, FALSE, 0);
    // Packing puts the bar after what the box already holds, such as the web view; moving it to
    // index 0 brings it to the top.
    gtk_box_reorder_child(bar.slot, bar.menubar, 0);
    gtk_widget_show_all(bar.menubar);
    // Done last, because access keys are given out over all the items of a menu and the widgets
    // are found by walking the finished tree.
    label_tree({});
  }

  static void remember(Bar& bar, const std::string& id, GtkWidget* w) {
    bar.by_id.emplace(id, w);
    // The id is also kept on the widget itself, as a copy that g_free releases with the widget.
    g_object_set_data_full(G_OBJECT(w), kGtkMenuItemIdKey, g_strdup(id.c_str()), g_free);
  }

  // Makes the widget of one item and, for a submenu, of everything below it. The caller must put
  // the result into a menu shell, which then owns it.
  GtkWidget* widget_for(Bar& bar, const MenuItem& item) {
    GtkWidget* w = nullptr;
    switch (item.kind) {
      case MenuItemKind::Separator:
        w = gtk_separator_menu_item_new();
        if (!item.id.empty()) remember(bar, item.id, w);
        // A separator cannot be chosen, so it skips the state, handler and keys below.
        return w;
      case MenuItemKind::Submenu: {
        w = gtk_menu_item_new_with_label(item.text.c_str());
        GtkWidget* menu = gtk_menu_new();
        if (!item.id.empty()) bar.submenus[item.id] = menu;
        gtk_menu_set_accel_group(GTK_MENU(menu), bar.accel);
        for (const auto& child : item.items) gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget_for(bar, child));
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), menu);
        break;
      }
      case MenuItemKind::Check:
        w = gtk_check_menu_item_new_with_label(item.text.c_str());
        // The mark is set before any handler is connected.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);
        break;
      case MenuItemKind::Item:
      case MenuItemKind::Predefined:
        w = gtk_menu_item_new_with_label(item.text.c_str());
        break;
    }
    gtk_widget_set_sensitive(w, item.enabled);
    if (!item.id.empty()) remember(bar, item.id, w);
    if (item.kind == MenuItemKind::Item || item.kind == MenuItemKind::Check) {
      // Without an id there is nothing to tell the hook, so such an item gets no handler.
      if (!item.id.empty()) connect_activate(bar, w, item.id, std::nullopt);
    } else if (item.kind == MenuItemKind::Predefined) {
      connect_activate(bar, w, {}, item);
    }
    if (!item.accelerator.empty()) {
      if (auto keys = keys_of(item); !keys.empty()) {
        if (is_edit_item(item)) {
          // Shown only: the web view handles its own editing keys (a window shortcut
          // would take Ctrl+C/V before the page sees them).
          GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
          if (GTK_IS_ACCEL_LABEL(child)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), keys[0].keyval, keys[0].mods);
        } else {
          // The first key is the one shown; the others work without being shown twice. The
          // label shows the key of the item's oldest accelerator: the shown one goes first.
          for (std::size_t i = 0; i < keys.size(); ++i)
            gtk_widget_add_accelerator(w, "activate", bar.accel, keys[i].keyval, keys[i].mods,
                                       i == 0 ? GTK_ACCEL_VISIBLE : GtkAccelFlags(0));
        }
      } else {
        // Only the key is missing: the item stays in the menu and can still be clicked.
        log::target(kLogTarget).warn("the accelerator {} of the menu item {} has no key here", item.accelerator, item.text);
      }
    }
    return w;
  }

  // Data of one item's "activate" handler, owned by that connection. When standard is set the item
  // is a predefined one and id is empty.
  struct Handler {
    GtkMenus* self;
    std::string bar_label;
    std::string id;
    std::optional<MenuItem> standard;
  };

  void connect_activate(Bar& bar, GtkWidget* w, std::string id, std::optional<MenuItem> standard) {
    auto* h = new Handler{this, bar.label, std::move(id), std::move(standard)};
    g_signal_connect_data(
        w, "activate", gtk::to_cb([](GtkMenuItem* item, gpointer d) {
          auto* h = static_cast<Handler*>(d);
          h->self->activated(item, *h);
        }),
        h, [](gpointer d, GClosure*) { delete static_cast<Handler*>(d); }, GConnectFlags(0));
  }

  void activated(GtkMenuItem* widget, const Handler& h) {
    if (quiet_ > 0) return;
    if (h.standard) {
      run_standard(*h.standard, h.bar_label);
      return;
    }
    if (GTK_IS_CHECK_MENU_ITEM(widget)) {
      // GTK has flipped the mark already: keep the model and the other windows' bars in step.
      const bool now = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
      (void)model_.set_checked(h.id, now);
      // Marking the item in the other bars emits "activate" there too; without the guard the hook
      // would run again for each further window.
      ++quiet_;
      for_each_widget(h.id, [&](GtkWidget* w) {
        if (w != GTK_WIDGET(widget)) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), now);
      });
      --quiet_;
    }
    // The hook may change the menu (and so destroy this widget): copy what it needs.
    const std::string id = h.id;
    if (hook_) hook_(id);
  }

  void run_standard(const MenuItem& item, const std::string& bar_label) {
    switch (item.predefined) {
      case PredefinedItem::Quit:
        if (quit_) quit_();
        return;
      case PredefinedItem::About: show_about(item, bar_label); return;
      default:
        // A standard hook takes the place of the built-in editing commands. Without one the
        // command goes to the web view of the bar's window, and if the host has none, nothing
        // happens.
        if (standard_hook_) {
          standard_hook_(item.predefined, bar_label);
        } else if (WebKitWebView* view = host_.web_view_of ? host_.web_view_of(bar_label) : nullptr) {
          webkit_web_view_execute_editing_command(view, editing_command(item.predefined));
        }
        return;
    }
  }

  void show_about(const MenuItem& item, const std::string& bar_label) {
    GtkWidget* dialog = gtk_about_dialog_new();
    auto* about = GTK_ABOUT_DIALOG(dialog);
    const AboutInfo info = item.about.value_or(AboutInfo{});
    if (!info.name.empty()) gtk_about_dialog_set_program_name(about, info.name.c_str());
    if (!info.version.empty()) gtk_about_dialog_set_version(about, info.version.c_str());
    if (!info.website.empty()) gtk_about_dialog_set_website(about, info.website.c_str());
    if (!info.website_label.empty()) gtk_about_dialog_set_website_label(about, info.website_label.c_str());
    // The host hands over a reference: the dialog takes its own, so this one is given back.
    if (GdkPixbuf* logo = host_.logo ? host_.logo() : nullptr) {
      gtk_about_dialog_set_logo(about, logo);
      g_object_unref(logo);
    }
    if (auto it = bars_.find(bar_label); it != bars_.end())
      gtk_window_set_transient_for(GTK_WINDOW(dialog), it->second.window);
    // The dialog is shown without waiting for it, so this handler is what removes it, whatever the
    // response.
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
  }

  GtkMenuHost host_;
  std::thread::id owner_;
  MenuModel model_;
  // A std::map keeps references to its entries valid while others come and go, which the Bar& and
  // Shortcuts& held during attaching and building rely on.
  std::map<std::string, Bar> bars_;
  std::map<std::string, Shortcuts> shortcuts_;
  MenuHook hook_;
  StandardHook standard_hook_;
  std::function<void()> quit_;
  // Above zero while marks are set from code. As a count, it stays raised until the outermost of
  // nested changes is done.
  int quiet_ = 0;
};

}  // namespace

std::unique_ptr<Menus> make_gtk_menus(GtkMenuHost host) { return std::make_unique<GtkMenus>(std::move(host)); }

}  // namespace tessmerel::platform
