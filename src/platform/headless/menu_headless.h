#pragma once
// In-memory menus for tests: the same model and rules as the GTK menus, with a way to
// activate an item or press an accelerator as the user would.
#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/services/menu_model.h"
#include "platform/services/menus.h"

namespace tessmerel::platform {

class HeadlessMenus : public Menus {
 public:
  Status set_menu_bar(std::vector<MenuItem> bar) override;
  Status attach(std::string_view window_label) override;
  Status attach_shortcuts(std::string_view window_label) override;
  void detach(std::string_view window_label) override;
  void set_menu_hook(MenuHook hook) override;
  void set_standard_hook(StandardHook hook) override;
  void set_quit_handler(std::function<void()> quit) override;
  Status insert(std::string_view submenu_id, std::size_t index, MenuItem item) override;
  Status append(std::string_view submenu_id, MenuItem item) override;
  Status remove(std::string_view item_id) override;
  Status remove_at(std::string_view submenu_id, std::size_t index) override;
  Result<std::vector<MenuItem>> items(std::string_view submenu_id) const override;
  Result<MenuItem> item(std::string_view item_id) const override;
  Status set_text(std::string_view item_id, std::string_view text) override;
  Status set_enabled(std::string_view item_id, bool enabled) override;
  Status set_checked(std::string_view item_id, bool checked) override;

  // As a click: refused for unknown or disabled items (and those of a disabled submenu);
  // a check item flips its mark, then the hook runs.
  Status activate(std::string_view item_id);
  // As a key press in a window that shows the bar or has its shortcuts: activates the enabled
  // item whose accelerator matches; an error when the window has neither or nothing matches.
  Status press(std::string_view window_label, std::string_view accelerator);
  // As a click on a standard item (About, Quit, edit commands).
  Status activate_standard(PredefinedItem which, std::string_view window_label);
  const std::vector<MenuItem>& bar() const { return model_.bar(); }
  bool attached(std::string_view window_label) const;
  int about_shown() const { return about_shown_; }

 private:
  MenuModel model_;
  std::set<std::string, std::less<>> windows_;
  std::set<std::string, std::less<>> shortcut_windows_;
  MenuHook hook_;
  StandardHook standard_hook_;
  std::function<void()> quit_;
  int about_shown_ = 0;
};

}  // namespace tessmerel::platform
