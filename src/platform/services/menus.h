#pragma once
// The application menu: a menu bar of submenus whose items have an id, a text, an optional
// accelerator, an enabled state and, for check items, a checked state. The bar is set once
// and shown in the windows it is attached to; items are later inserted at an index,
// appended, removed, relabelled, enabled or disabled and checked by id, and every window
// showing the bar follows. Activating an item (click or accelerator) calls the one menu
// hook with the item's id; a check item flips its mark first. Setting a mark from code
// never calls the hook. Every operation runs on the main thread (the GTK menus refuse a
// call from another thread with an error; tasks hop with runtime::on_main_thread).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace tessmerel::platform {

enum class MenuItemKind { Item, Check, Separator, Submenu, Predefined };

// The layer's standard items with their standard texts and shortcuts.
enum class PredefinedItem { About, Quit, Undo, Redo, Cut, Copy, Paste, SelectAll };

struct AboutInfo {
  std::string name;
  std::string version;
  std::string website;
  std::string website_label;
};

struct MenuItem {
  MenuItemKind kind = MenuItemKind::Item;
  // Unique among the items with an id; an empty id makes the item unaddressable and
  // silent (text lines). Submenus may have an id so their items can be changed later.
  std::string id;
  std::string text;
  // "CmdOrCtrl+O", "Ctrl+Shift+Z", "CmdOrCtrl+,", "CmdOrCtrl+=", … (see parse_accelerator).
  std::string accelerator;
  // Further keys that do what `accelerator` does without being shown beside the text (the
  // keypad's key, the shifted form of a key), in the same form.
  std::vector<std::string> more_accelerators;
  // The character of the text that is the item's access key (underlined while Alt is held:
  // Alt with it opens a submenu of the bar, the key alone picks the item in an open menu);
  // 0: one is chosen, unique within its menu (see access_key_labels).
  char access_key = 0;
  bool enabled = true;
  bool checked = false;
  std::vector<MenuItem> items;  // of a submenu
  PredefinedItem predefined = PredefinedItem::About;
  std::optional<AboutInfo> about;  // for PredefinedItem::About

  static MenuItem item(std::string id, std::string text, std::string accelerator = {}, bool enabled = true);
  static MenuItem check(std::string id, std::string text, bool checked, bool enabled = true);
  static MenuItem separator();
  static MenuItem submenu(std::string id, std::string text, std::vector<MenuItem> items);
  static MenuItem standard(PredefinedItem which, std::string text = {});
};

// A parsed accelerator. Modifiers: "CmdOrCtrl", "CommandOrControl", "Ctrl", "Control",
// "Cmd", "Command", "Super", "Meta" (Cmd/Super/Meta are the Super key on Linux),
// "Shift", "Alt", "Option"; the key is one character or a named key ("F1".."F24", "Enter",
// "Tab", "Space", "Backspace", "Delete", "Escape", "Up", "Down", "Left", "Right", "Home",
// "End", "PageUp", "PageDown", "Plus", and the keypad's "Num0".."Num9", "NumAdd", "NumSub",
// "NumMult", "NumDiv", "NumDec"). Names are case-insensitive.
struct Accelerator {
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool super = false;
  std::string key;  // one character (lower case for letters) or a canonical named key
  bool operator==(const Accelerator&) const = default;
};
Result<Accelerator> parse_accelerator(std::string_view text);

// The text the first standard item of each kind shows when no text is given.
std::string standard_text(PredefinedItem which);

// The labels of one menu's items with their access keys, in the toolkit's mnemonic form: the
// text with "_" before the key's character and every "_" of the text doubled. Each key is unique
// within the menu (case aside): an item's own `access_key` first, then the first letter of a
// word of its text, then any other letter or digit of it. Items that take none (separators,
// disabled items, texts without a free letter) keep their text, its "_" doubled.
std::vector<std::string> access_key_labels(const std::vector<MenuItem>& items);

// Checks a tree: ids unique, accelerators parse, standard items carry no id (a separator may
// carry one, so that it can be removed later).
Status validate_menu(const std::vector<MenuItem>& bar);

class Menus {
 public:
  using MenuHook = std::function<void(const std::string& item_id)>;
  // Standard items other than Quit and About (edit commands) are handed here with the
  // label of the window that had the focus.
  using StandardHook = std::function<void(PredefinedItem which, const std::string& window_label)>;

  virtual ~Menus() = default;

  // Replaces the whole bar (a list of submenus) and rebuilds it in every attached window.
  virtual Status set_menu_bar(std::vector<MenuItem> bar) = 0;
  // Shows the bar in a window (and from then on keeps it current there).
  virtual Status attach(std::string_view window_label) = 0;
  // Gives a window that shows no bar the bar's shortcuts: the application menu's keys (Quit,
  // Settings…, the View items) work from every window, as from the one with the bar. A window
  // that shows the bar has them already; the bar attached later takes their place.
  virtual Status attach_shortcuts(std::string_view window_label) = 0;
  // Forgets a window (its bar goes with it when the window is destroyed).
  virtual void detach(std::string_view window_label) = 0;

  virtual void set_menu_hook(MenuHook hook) = 0;
  virtual void set_standard_hook(StandardHook hook) = 0;
  // What Quit does (the layer's exit with code 0).
  virtual void set_quit_handler(std::function<void()> quit) = 0;

  // Item operations. `submenu_id` names a submenu; errors name the id or index at fault.
  virtual Status insert(std::string_view submenu_id, std::size_t index, MenuItem item) = 0;
  virtual Status append(std::string_view submenu_id, MenuItem item) = 0;
  virtual Status remove(std::string_view item_id) = 0;
  virtual Status remove_at(std::string_view submenu_id, std::size_t index) = 0;
  // The current items of a submenu (their current texts and states).
  virtual Result<std::vector<MenuItem>> items(std::string_view submenu_id) const = 0;
  virtual Result<MenuItem> item(std::string_view item_id) const = 0;
  virtual Status set_text(std::string_view item_id, std::string_view text) = 0;
  virtual Status set_enabled(std::string_view item_id, bool enabled) = 0;
  virtual Status set_checked(std::string_view item_id, bool checked) = 0;
};

}  // namespace tessmerel::platform
