/*
 * Keeps a menu bar in memory and plays a user's clicks and key presses on it. Edits and queries go
 * to one MenuModel, while attaching a window only records its label in one of two sets. A key
 * press is checked against those sets, matched to an item by its accelerator and then handed on as
 * a click or as a standard action. Hooks run inside the call that triggers them, and an unset hook
 * is skipped.
 */
#include "platform/headless/menu_headless.h"

namespace tessmerel::platform {

namespace {
// Drops the value of a model result and keeps only success or the error, since the Menus interface
// returns a plain Status for edits.
template <class T>
Status done(const Result<T>& r) {
  if (!r) return fail(r.error());
  return ok();
}
}  // namespace

Status HeadlessMenus::set_menu_bar(std::vector<MenuItem> bar) { return model_.set_bar(std::move(bar)); }

Status HeadlessMenus::attach(std::string_view window_label) {
  // The set holds a label once, so attaching the same window twice has no further effect and one
  // detach undoes both.
  windows_.emplace(window_label);
  return ok();
}

Status HeadlessMenus::attach_shortcuts(std::string_view window_label) {
  shortcut_windows_.emplace(window_label);
  return ok();
}

void HeadlessMenus::detach(std::string_view window_label) {
  // The sets compare with std::less<>, so find takes the view without building a string. A label
  // in neither set is ignored.
  if (auto it = windows_.find(window_label); it != windows_.end()) windows_.erase(it);
  if (auto it = shortcut_windows_.find(window_label); it != shortcut_windows_.end()) shortcut_windows_.erase(it);
}

bool HeadlessMenus::attached(std::string_view window_label) const { return windows_.count(window_label) > 0; }

void HeadlessMenus::set_menu_hook(MenuHook hook) { hook_ = std::move(hook); }
void HeadlessMenus::set_standard_hook(StandardHook hook) { standard_hook_ = std::move(hook); }
void HeadlessMenus::set_quit_handler(std::function<void()> quit) { quit_ = std::move(quit); }

Status HeadlessMenus::insert(std::string_view submenu_id, std::size_t index, MenuItem item) {
  return done(model_.insert(submenu_id, index, std::move(item)));
}
Status HeadlessMenus::append(std::string_view submenu_id, MenuItem item) {
  return done(model_.append(submenu_id, std::move(item)));
}
Status HeadlessMenus::remove(std::string_view item_id) { return done(model_.remove(item_id)); }
Status HeadlessMenus::remove_at(std::string_view submenu_id, std::size_t index) {
  return done(model_.remove_at(submenu_id, index));
}
Result<std::vector<MenuItem>> HeadlessMenus::items(std::string_view submenu_id) const { return model_.items(submenu_id); }
Result<MenuItem> HeadlessMenus::item(std::string_view item_id) const {
  auto p = model_.find(item_id);
  if (!p) return fail("There is no menu item with the id \"" + std::string(item_id) + "\".");
  // The caller gets a copy, so later edits of the model do not show in it.
  return *model_.at(*p);
}
Status HeadlessMenus::set_text(std::string_view item_id, std::string_view text) {
  return done(model_.set_text(item_id, text));
}
Status HeadlessMenus::set_enabled(std::string_view item_id, bool enabled) {
  return done(model_.set_enabled(item_id, enabled));
}
Status HeadlessMenus::set_checked(std::string_view item_id, bool checked) {
  return done(model_.set_checked(item_id, checked));
}

Status HeadlessMenus::activate(std::string_view item_id) {
  auto p = model_.find(item_id);
  if (!p) return fail("There is no menu item with the id \"" + std::string(item_id) + "\".");
  MenuItem* item = model_.at(*p);
  if (item->kind == MenuItemKind::Submenu) return fail("The submenu \"" + std::string(item_id) + "\" is not an action.");
  if (!model_.effectively_enabled(*p)) return fail("The menu item \"" + std::string(item_id) + "\" is disabled.");
  // The mark flips in the model before the hook runs, so a hook that reads the item sees the new
  // state.
  if (item->kind == MenuItemKind::Check) item->checked = !item->checked;
  const std::string id = item->id;  // the hook may change the menu
  if (hook_) hook_(id);
  return ok();
}

Status HeadlessMenus::press(std::string_view window_label, std::string_view accelerator) {
  if (!attached(window_label) && shortcut_windows_.count(window_label) == 0)
    return fail("The window \"" + std::string(window_label) + "\" has no menu shortcuts.");
  auto accel = parse_accelerator(accelerator);
  if (!accel) return fail(accel.error());
  auto p = model_.find_accelerator(*accel);
  if (!p) return fail("No enabled menu item has the accelerator \"" + std::string(accelerator) + "\".");
  const MenuItem* item = model_.at(*p);
  // Standard items skip activate, so the menu hook does not run for them.
  if (item->kind == MenuItemKind::Predefined) return activate_standard(item->predefined, window_label);
  // An item without an id gives activate nothing to look up, so the key press succeeds without
  // running a hook.
  if (item->id.empty()) return ok();
  return activate(item->id);
}

Status HeadlessMenus::activate_standard(PredefinedItem which, std::string_view window_label) {
  switch (which) {
    case PredefinedItem::About: ++about_shown_; break;
    case PredefinedItem::Quit:
      // Quit goes to its own handler and does not reach the standard hook.
      if (quit_) quit_();
      break;
    default:
      if (standard_hook_) standard_hook_(which, std::string(window_label));
      break;
  }
  return ok();
}

}  // namespace tessmerel::platform
