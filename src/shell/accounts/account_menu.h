// The account part of the application menu's first submenu: who is signed in, the item that
// starts a sign-in and the sign-out items. The model is plain data; placing it in the menu
// happens on the main thread.
#pragma once

#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/services/menus.h"
#include "shell/core/shell_types.h"

namespace tessmerel {

struct MenuHandles;

struct AccountMenuItem {
  enum class Kind { Text, Item, Submenu, Separator };
  Kind kind = Kind::Text;
  std::string id;    // Item only
  std::string text;  // the line, the item's text or the submenu's title
  std::vector<AccountMenuItem> items;  // Submenu only
  bool operator==(const AccountMenuItem&) const = default;

  static AccountMenuItem line(std::string text) { return {Kind::Text, {}, std::move(text), {}}; }
  static AccountMenuItem item(std::string id, std::string text) { return {Kind::Item, std::move(id), std::move(text), {}}; }
  static AccountMenuItem submenu(std::string title, std::vector<AccountMenuItem> items) {
    return {Kind::Submenu, {}, std::move(title), std::move(items)};
  }
  static AccountMenuItem separator() { return {Kind::Separator, {}, {}, {}}; }
};

// "sign-out:" followed by the organisation id (nothing after the colon without one).
std::string format_sign_out_id(const KnownSignIn& sign_in);

// None: "Not signed in", "Sign In…". One: who, "Add an Organisation…", "Sign Out of {}…".
// More: one line each, "Add an Organisation…", a "Sign Out" submenu of one item each, a
// separator and "All Organisations…" (an organisation listed twice gets one sign-out item).
std::vector<AccountMenuItem> build_account_menu_model(const std::vector<KnownSignIn>& sign_ins);

// The menu items of a model. Lines, separators and submenus get ids of their own, made from
// `serial`, so that they can be removed later; those ids begin with "#" and so never read as
// an action of the menu hook.
std::vector<platform::MenuItem> account_menu_items(const std::vector<AccountMenuItem>& model, std::uint64_t serial);

// Main thread: removes the account items placed before and places those of the sign-ins
// right before the separator that precedes "cli-command" (or at the top when there is none).
// When the new items have the shape of those placed (the same kinds, actions and submenu
// layout: the same organisations in the same order), only the texts that differ change and
// the items stay. The first failure stops the update; items placed so far stay and are
// remembered.
platform::Status place_account_items(platform::Menus& menus, MenuHandles& handles,
                                     const std::vector<KnownSignIn>& sign_ins);

}  // namespace tessmerel
