#include "shell/accounts/account_menu.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "shell/core/state.h"

namespace tessmerel {

std::string format_sign_out_id(const KnownSignIn& sign_in) { return "sign-out:" + sign_in.org_id.value_or(""); }

std::vector<AccountMenuItem> build_account_menu_model(const std::vector<KnownSignIn>& sign_ins) {
  using M = AccountMenuItem;
  if (sign_ins.empty()) return {M::line("Not signed in"), M::item("auth", "Sign In…")};
  std::vector<M> out;
  for (const auto& s : sign_ins) out.push_back(M::line(fmt::format("Signed in to {} as {}", s.name, s.account)));
  out.push_back(M::item("auth", "Add an Organisation…"));
  if (sign_ins.size() == 1) {
    out.push_back(M::item(format_sign_out_id(sign_ins.front()), fmt::format("Sign Out of {}…", sign_ins.front().name)));
    return out;
  }
  std::vector<M> sign_out;
  for (const auto& s : sign_ins) {
    // One organisation listed twice (two accounts) is signed out by one item: two items of
    // one id would make the menu refuse the whole submenu.
    const std::string id = format_sign_out_id(s);
    if (std::any_of(sign_out.begin(), sign_out.end(), [&](const M& m) { return m.id == id; })) continue;
    sign_out.push_back(M::item(id, s.name + "…"));
  }
  sign_out.push_back(M::separator());
  sign_out.push_back(M::item("sign-out-all", "All Organisations…"));
  out.push_back(M::submenu("Sign Out", std::move(sign_out)));
  return out;
}

namespace {

platform::MenuItem to_menu_item(const AccountMenuItem& m, const std::string& private_id) {
  using platform::MenuItem;
  switch (m.kind) {
    case AccountMenuItem::Kind::Text: return MenuItem::item(private_id, m.text, {}, /*enabled=*/false);
    case AccountMenuItem::Kind::Item: return MenuItem::item(m.id, m.text);
    case AccountMenuItem::Kind::Separator: {
      MenuItem sep = MenuItem::separator();
      sep.id = private_id;
      return sep;
    }
    case AccountMenuItem::Kind::Submenu: {
      std::vector<MenuItem> children;
      for (std::size_t i = 0; i < m.items.size(); ++i)
        children.push_back(to_menu_item(m.items[i], fmt::format("{}-{}", private_id, i)));
      return MenuItem::submenu(private_id, m.text, std::move(children));
    }
  }
  return MenuItem::separator();
}

}  // namespace

std::vector<platform::MenuItem> account_menu_items(const std::vector<AccountMenuItem>& model, std::uint64_t serial) {
  std::vector<platform::MenuItem> out;
  for (std::size_t i = 0; i < model.size(); ++i)
    out.push_back(to_menu_item(model[i], fmt::format("#account-{}-{}", serial, i)));
  return out;
}

namespace {

// True when `fresh` has the shape of the placed item: the same kind, state, action id (private
// ids may differ) and layout of its submenu, so that at most its texts differ.
bool same_shape(const platform::MenuItem& placed, const platform::MenuItem& fresh) {
  if (placed.kind != fresh.kind || placed.enabled != fresh.enabled || placed.items.size() != fresh.items.size())
    return false;
  if (!(placed.id.starts_with('#') && fresh.id.starts_with('#')) && placed.id != fresh.id) return false;
  for (std::size_t i = 0; i < placed.items.size(); ++i)
    if (!same_shape(placed.items[i], fresh.items[i])) return false;
  return true;
}

void text_changes(const platform::MenuItem& placed, const platform::MenuItem& fresh,
                  std::vector<std::pair<std::string, std::string>>& out) {
  if (placed.text != fresh.text) out.emplace_back(placed.id, fresh.text);
  for (std::size_t i = 0; i < placed.items.size(); ++i) text_changes(placed.items[i], fresh.items[i], out);
}

// Changes the texts of the placed items in place when the fresh ones have their shape; false
// (nothing changed) when they do not.
Result<bool, std::string> retext_in_place(platform::Menus& menus, const std::vector<std::string>& placed,
                                          const std::vector<platform::MenuItem>& fresh) {
  if (placed.size() != fresh.size()) return false;
  std::vector<std::pair<std::string, std::string>> changes;
  for (std::size_t i = 0; i < placed.size(); ++i) {
    auto item = menus.item(placed[i]);
    if (!item || !same_shape(*item, fresh[i])) return false;
    text_changes(*item, fresh[i], changes);
  }
  for (const auto& [id, text] : changes)
    if (auto st = menus.set_text(id, text); !st) return Err{st.error()};
  return true;
}

}  // namespace

platform::Status place_account_items(platform::Menus& menus, MenuHandles& handles,
                                     const std::vector<KnownSignIn>& sign_ins) {
  static std::atomic<std::uint64_t> serial{0};
  auto placed = handles.account_items.lock();
  auto fresh = account_menu_items(build_account_menu_model(sign_ins), ++serial);
  // The same organisations again (most refreshes): the items stay, so an open menu keeps them.
  auto retexted = retext_in_place(menus, *placed, fresh);
  if (!retexted) return platform::fail(retexted.error());
  if (*retexted) return platform::ok();
  while (!placed->empty()) {
    if (auto st = menus.remove(placed->front()); !st) return st;
    placed->erase(placed->begin());
  }
  auto items = menus.items(handles.first_submenu);
  if (!items) return platform::fail(items.error());
  std::size_t at = 0;
  for (std::size_t i = 0; i < items->size(); ++i)
    if ((*items)[i].id == "cli-command") {
      at = i == 0 ? 0 : i - 1;
      break;
    }
  for (auto& item : fresh) {
    std::string id = item.id;
    if (auto st = menus.insert(handles.first_submenu, at, std::move(item)); !st) return st;
    placed->push_back(std::move(id));
    ++at;
  }
  return platform::ok();
}

}  // namespace tessmerel
