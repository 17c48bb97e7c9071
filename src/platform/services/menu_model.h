#pragma once
// The menu tree shared by the GTK and headless menus: lookups by id and the checked
// operations, with no widgets. Paths locate an item: the indexes from the bar down.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/services/menus.h"

namespace tessmerel::platform {

class MenuModel {
 public:
  using Path = std::vector<std::size_t>;

  Status set_bar(std::vector<MenuItem> bar);
  const std::vector<MenuItem>& bar() const { return bar_; }

  std::optional<Path> find(std::string_view id) const;
  const MenuItem* at(const Path& path) const;
  MenuItem* at(const Path& path);
  // The item and whether it and all its parent submenus are enabled.
  bool effectively_enabled(const Path& path) const;

  // Each answers the path of the submenu/item it touched, or an error.
  Result<Path> insert(std::string_view submenu_id, std::size_t index, MenuItem item);
  Result<Path> append(std::string_view submenu_id, MenuItem item);
  Result<Path> remove(std::string_view item_id);                      // path it had
  Result<Path> remove_at(std::string_view submenu_id, std::size_t index);
  Result<std::vector<MenuItem>> items(std::string_view submenu_id) const;
  Result<Path> set_text(std::string_view item_id, std::string_view text);
  Result<Path> set_enabled(std::string_view item_id, bool enabled);
  Result<Path> set_checked(std::string_view item_id, bool checked);

  // The enabled item whose accelerator is `accel` (first in menu order), or none.
  std::optional<Path> find_accelerator(const Accelerator& accel) const;

 private:
  Result<Path> submenu_path(std::string_view submenu_id) const;
  Status check_new(const MenuItem& item) const;
  std::vector<MenuItem> bar_;
};

}  // namespace tessmerel::platform
