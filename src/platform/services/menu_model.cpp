/*
 * Builds, checks and edits a tree of menu items, and works out from it which item a key
 * combination means and how each label marks its access key. A bar enters through set_bar() and
 * later items through insert(), in both cases only after check_tree() has passed them, so a
 * refused change leaves the tree as it was. Operations by id first turn the id into a path with
 * find(), then reach the item with at(), and answer that path. Paths are plain indexes, so one
 * taken before an insertion or removal may point elsewhere afterwards. Parsing and labelling are
 * free functions that keep no state.
 */
#include "platform/services/menu_model.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace tessmerel::platform {

// ---- items ----------------------------------------------------------------------------

MenuItem MenuItem::item(std::string id, std::string text, std::string accelerator, bool enabled) {
  MenuItem m;
  m.kind = MenuItemKind::Item;
  m.id = std::move(id);
  m.text = std::move(text);
  m.accelerator = std::move(accelerator);
  m.enabled = enabled;
  return m;
}

MenuItem MenuItem::check(std::string id, std::string text, bool checked, bool enabled) {
  MenuItem m;
  m.kind = MenuItemKind::Check;
  m.id = std::move(id);
  m.text = std::move(text);
  m.checked = checked;
  m.enabled = enabled;
  return m;
}

MenuItem MenuItem::separator() {
  MenuItem m;
  m.kind = MenuItemKind::Separator;
  return m;
}

MenuItem MenuItem::submenu(std::string id, std::string text, std::vector<MenuItem> items) {
  MenuItem m;
  m.kind = MenuItemKind::Submenu;
  m.id = std::move(id);
  m.text = std::move(text);
  m.items = std::move(items);
  return m;
}

MenuItem MenuItem::standard(PredefinedItem which, std::string text) {
  MenuItem m;
  m.kind = MenuItemKind::Predefined;
  m.predefined = which;
  m.text = text.empty() ? standard_text(which) : std::move(text);
  // The toolkit's usual shortcuts and access keys of these items.
  switch (which) {
    case PredefinedItem::Quit: m.accelerator = "Ctrl+Q"; m.access_key = 'Q'; break;
    case PredefinedItem::Undo: m.accelerator = "Ctrl+Z"; m.access_key = 'U'; break;
    case PredefinedItem::Redo: m.accelerator = "Ctrl+Shift+Z"; m.access_key = 'R'; break;
    // Cut's key is its last letter because Copy, usually in the same menu, has 'C'.
    case PredefinedItem::Cut: m.accelerator = "Ctrl+X"; m.access_key = 't'; break;
    case PredefinedItem::Copy: m.accelerator = "Ctrl+C"; m.access_key = 'C'; break;
    case PredefinedItem::Paste: m.accelerator = "Ctrl+V"; m.access_key = 'P'; break;
    case PredefinedItem::SelectAll: m.accelerator = "Ctrl+A"; m.access_key = 'A'; break;
    // Shares 'A' with Select All. Should both stand in one menu, access_key_labels() gives it to
    // the first and picks a free letter for the other, such as the S of "Select All".
    case PredefinedItem::About: m.access_key = 'A'; break;
  }
  return m;
}

std::string standard_text(PredefinedItem which) {
  switch (which) {
    case PredefinedItem::About: return "About";
    case PredefinedItem::Quit: return "Quit";
    case PredefinedItem::Undo: return "Undo";
    case PredefinedItem::Redo: return "Redo";
    case PredefinedItem::Cut: return "Cut";
    case PredefinedItem::Copy: return "Copy";
    case PredefinedItem::Paste: return "Paste";
    case PredefinedItem::SelectAll: return "Select All";
  }
  return {};
}

// ---- accelerators ---------------------------------------------------------------------

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower() is undefined for negative values, which
  // bytes of UTF-8 text can be where char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Expects a name already in lower case and answers the one spelling stored in Accelerator::key, or
// null. Aliases meet here ("return" and "enter" both give "Enter"), so accelerators written
// differently still compare equal.
const char* canonical_key(const std::string& name) {
  static const std::pair<const char*, const char*> names[] = {
      {"enter", "Enter"},         {"return", "Enter"},    {"tab", "Tab"},       {"space", "Space"},
      {"backspace", "Backspace"}, {"delete", "Delete"},   {"del", "Delete"},    {"escape", "Escape"},
      {"esc", "Escape"},          {"up", "Up"},           {"down", "Down"},     {"left", "Left"},
      {"right", "Right"},         {"home", "Home"},       {"end", "End"},       {"pageup", "PageUp"},
      {"pagedown", "PageDown"},   {"plus", "Plus"},       {"insert", "Insert"},   {"numadd", "NumAdd"},
      {"numsub", "NumSub"},       {"nummult", "NumMult"}, {"numdiv", "NumDiv"}, {"numdec", "NumDec"},
      {"num0", "Num0"},           {"num1", "Num1"},       {"num2", "Num2"},     {"num3", "Num3"},
      {"num4", "Num4"},           {"num5", "Num5"},       {"num6", "Num6"},     {"num7", "Num7"},
      {"num8", "Num8"},           {"num9", "Num9"},
  };
  for (const auto& [k, v] : names)
    if (name == k) return v;
  return nullptr;
}

}  // namespace

// Cuts the text into modifiers and a key, turns each modifier into a flag and brings the key to
// one spelling, so that two results can be compared with ==. "CmdOrCtrl+Shift+Z" gives ctrl, shift
// and the key "z". Errors quote the text as it was passed in.
Result<Accelerator> parse_accelerator(std::string_view text) {
  const std::string original(text);
  if (text.empty()) return fail("An empty accelerator.");
  // The key is what follows the last "+"; a "+" as the key itself ends the text as "++"
  // (or is the whole text).
  std::string_view mods;
  std::string key;
  // "Ctrl++" ends in two plus signs: the last is the key and the one before it the joint, which
  // leaves "Ctrl" as the modifiers. "Ctrl+" has only the joint and is refused.
  if (text.back() == '+') {
    if (text.size() == 1) {
      key = "+";
    } else if (text[text.size() - 2] == '+') {
      key = "+";
      mods = text.substr(0, text.size() - 2);
    } else {
      return fail("The accelerator \"" + original + "\" has no key.");
    }
  } else {
    const auto pos = text.rfind('+');
    key = std::string(pos == std::string_view::npos ? text : text.substr(pos + 1));
    if (pos != std::string_view::npos) mods = text.substr(0, pos);
  }
  std::vector<std::string> parts;
  if (!mods.empty()) {
    std::size_t from = 0;
    // Empty pieces are kept on purpose: "Ctrl++O" leaves the modifiers "Ctrl+", which split into
    // "Ctrl" and "", and the empty one is then refused as an unknown modifier.
    for (;;) {
      const auto plus = mods.find('+', from);
      parts.emplace_back(mods.substr(from, plus == std::string_view::npos ? std::string_view::npos : plus - from));
      if (plus == std::string_view::npos) break;
      from = plus + 1;
    }
  }
  parts.push_back(key);
  Accelerator a;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string m = lower(parts[i]);
    bool* flag = nullptr;
    // CmdOrCtrl and Ctrl set the same flag, so "CmdOrCtrl+Ctrl+O" is refused below as a repeated
    // modifier.
    if (m == "cmdorctrl" || m == "commandorcontrol" || m == "ctrl" || m == "control") flag = &a.ctrl;
    else if (m == "cmd" || m == "command" || m == "super" || m == "meta") flag = &a.super;
    else if (m == "shift") flag = &a.shift;
    else if (m == "alt" || m == "option") flag = &a.alt;
    if (!flag) return fail("The accelerator \"" + original + "\" has an unknown modifier \"" + parts[i] + "\".");
    if (*flag) return fail("The accelerator \"" + original + "\" repeats the modifier \"" + parts[i] + "\".");
    *flag = true;
  }
  // parts.back() is the key.
  if (key.empty()) return fail("The accelerator \"" + original + "\" has no key.");
  // A single byte must be visible ASCII, 0x21 to 0x7e; the space bar has to be written "Space". A
  // character outside ASCII takes several bytes in UTF-8, so it skips this branch and ends as an
  // unknown key.
  if (key.size() == 1) {
    const unsigned char c = static_cast<unsigned char>(key[0]);
    if (c <= 0x20 || c >= 0x7f) return fail("The accelerator \"" + original + "\" has an unusable key.");
    // A capital letter does not imply Shift: "Ctrl+O" and "Ctrl+o" give the same result, with
    // shift false.
    a.key = std::string(1, static_cast<char>(std::tolower(c)));
    return a;
  }
  const std::string k = lower(key);
  if (const char* named = canonical_key(k)) {
    a.key = named;
    return a;
  }
  // The length limit leaves at most two digits, so stoi() can neither overflow nor throw. "F12"
  // passes, "f05" becomes "F5", and "F0" or "F25" fall through to the unknown key error.
  if (k.size() >= 2 && k.size() <= 3 && k[0] == 'f' && std::all_of(k.begin() + 1, k.end(), ::isdigit)) {
    const int n = std::stoi(k.substr(1));
    if (n >= 1 && n <= 24) {
      a.key = "F" + std::to_string(n);
      return a;
    }
  }
  return fail("The accelerator \"" + original + "\" has an unknown key \"" + key + "\".");
}

// ---- validation -----------------------------------------------------------------------

namespace {

// Checks one item and, depth first, all below it, stopping at the first error. `ids` gathers the
// ids met so far and is passed on through the recursion, so a duplicate is found however far apart
// the two items are.
Status check_tree(const MenuItem& item, std::set<std::string>& ids) {
  switch (item.kind) {
    case MenuItemKind::Predefined:
      if (!item.id.empty()) return fail("A standard item cannot have an id (\"" + item.id + "\").");
      break;
    case MenuItemKind::Separator:  // an id only lets it be removed later
    case MenuItemKind::Item:
    case MenuItemKind::Check:
    case MenuItemKind::Submenu:
      // insert() on the set reports false for an id already there. Items with an empty id are left
      // out, so there can be any number of them.
      if (!item.id.empty() && !ids.insert(item.id).second)
        return fail("The menu id \"" + item.id + "\" is used twice.");
      break;
  }
  if (!item.accelerator.empty() || !item.more_accelerators.empty()) {
    if (item.kind == MenuItemKind::Separator || item.kind == MenuItemKind::Submenu)
      return fail("A separator or submenu cannot have an accelerator.");
    // find_accel() looks at the further accelerators only when the first is set, so without this
    // rule they would be accepted here and never match.
    if (item.accelerator.empty()) return fail("Further accelerators need a first one (\"" + item.text + "\").");
    auto a = parse_accelerator(item.accelerator);
    if (!a) return fail(a.error());
    for (const auto& more : item.more_accelerators)
      if (auto m = parse_accelerator(more); !m) return fail(m.error());
  }
  if (item.kind != MenuItemKind::Submenu && !item.items.empty())
    return fail("Only a submenu can hold items (\"" + item.text + "\").");
  for (const auto& child : item.items)
    if (auto st = check_tree(child, ids); !st) return st;
  return ok();
}

void collect_ids(const std::vector<MenuItem>& items, std::set<std::string>& ids) {
  for (const auto& i : items) {
    if (!i.id.empty()) ids.insert(i.id);
    collect_ids(i.items, ids);
  }
}

// Searches depth first, using `path` as a stack: an index is pushed before its item is tested and
// popped when neither it nor its subtree matches. On true the path leads to the item, {0, 1} for
// the second item of the first submenu; on false it is as it was on entry.
bool find_in(const std::vector<MenuItem>& items, std::string_view id, MenuModel::Path& path) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    path.push_back(i);
    if (items[i].id == id) return true;
    if (find_in(items[i].items, id, path)) return true;
    path.pop_back();
  }
  return false;
}

}  // namespace

Status validate_menu(const std::vector<MenuItem>& bar) {
  // One set for the whole bar, so an id may not appear in two different submenus either.
  std::set<std::string> ids;
  for (const auto& top : bar) {
    if (top.kind != MenuItemKind::Submenu) return fail("The menu bar holds only submenus (\"" + top.text + "\").");
    if (auto st = check_tree(top, ids); !st) return st;
  }
  return ok();
}

// ---- model ----------------------------------------------------------------------------

Status MenuModel::set_bar(std::vector<MenuItem> bar) {
  // Checked before the move, so a faulty bar leaves the current one in place.
  if (auto st = validate_menu(bar); !st) return st;
  bar_ = std::move(bar);
  return ok();
}

std::optional<MenuModel::Path> MenuModel::find(std::string_view id) const {
  // find_in() compares ids for equality, so an empty id would otherwise match the first item that
  // has none.
  if (id.empty()) return std::nullopt;
  Path p;
  if (find_in(bar_, id, p)) return p;
  return std::nullopt;
}

// Follows the indexes down one level at a time and answers null as soon as one is out of range. An
// empty path stands for the bar, which is not an item, so it gives null too; callers test for it
// first and use bar_. The pointer goes into the tree's own vectors and does not outlast a change
// to the vectors that hold the item.
const MenuItem* MenuModel::at(const Path& path) const {
  const std::vector<MenuItem>* level = &bar_;
  const MenuItem* item = nullptr;
  for (std::size_t i : path) {
    if (i >= level->size()) return nullptr;
    item = &(*level)[i];
    level = &item->items;
  }
  return item;
}

// Leaves the walk to the const overload; casting const away is allowed because this object is not
// const here.
MenuItem* MenuModel::at(const Path& path) { return const_cast<MenuItem*>(std::as_const(*this).at(path)); }

// Looks up each prefix of the path in turn, {1} and then {1, 2} for the path {1, 2}, so a disabled
// submenu disables everything below it. A path that leads nowhere and the empty path both answer
// false.
bool MenuModel::effectively_enabled(const Path& path) const {
  Path p;
  for (std::size_t i : path) {
    p.push_back(i);
    const MenuItem* item = at(p);
    if (!item || !item->enabled) return false;
  }
  return !path.empty();
}

Result<MenuModel::Path> MenuModel::submenu_path(std::string_view submenu_id) const {
  // A path from find() has at least one index, so the empty path can stand for the bar without
  // being mistaken for an item.
  if (submenu_id.empty()) return Path{};  // the bar itself
  auto p = find(submenu_id);
  if (!p) return fail("There is no submenu with the id \"" + std::string(submenu_id) + "\".");
  if (at(*p)->kind != MenuItemKind::Submenu) return fail("The menu item \"" + std::string(submenu_id) + "\" is not a submenu.");
  return *p;
}

// Checks the new subtree by itself first, which also gathers its ids in `fresh`, and then compares
// these with the ids already in the bar. Both steps are needed: the first sees only duplicates
// within the new item.
Status MenuModel::check_new(const MenuItem& item) const {
  std::set<std::string> fresh;
  if (auto st = check_tree(item, fresh); !st) return st;
  std::set<std::string> existing;
  collect_ids(bar_, existing);
  for (const auto& id : fresh)
    if (existing.count(id)) return fail("The menu id \"" + id + "\" is used twice.");
  return ok();
}

Result<MenuModel::Path> MenuModel::insert(std::string_view submenu_id, std::size_t index, MenuItem item) {
  auto parent = submenu_path(submenu_id);
  if (!parent) return fail(parent.error());
  if (parent->empty() && item.kind != MenuItemKind::Submenu) return fail("The menu bar holds only submenus.");
  if (auto st = check_new(item); !st) return fail(st.error());
  std::vector<MenuItem>& items = parent->empty() ? bar_ : at(*parent)->items;
  // An index equal to the size is allowed and puts the item at the end, which is what append()
  // relies on.
  if (index > items.size())
    return fail("Index " + std::to_string(index) + " is past the end of the submenu \"" + std::string(submenu_id) +
                "\" (" + std::to_string(items.size()) + " items).");
  items.insert(items.begin() + static_cast<std::ptrdiff_t>(index), std::move(item));
  // The insertion happens below the parent, so the parent's path still holds and only the new
  // index has to be added.
  Path p = *parent;
  p.push_back(index);
  return p;
}

Result<MenuModel::Path> MenuModel::append(std::string_view submenu_id, MenuItem item) {
  auto parent = submenu_path(submenu_id);
  if (!parent) return fail(parent.error());
  // Only works out the end position; insert() makes all the checks, including that the bar itself
  // takes nothing but submenus.
  const std::size_t size = parent->empty() ? bar_.size() : at(*parent)->items.size();
  return insert(submenu_id, size, std::move(item));
}

Result<MenuModel::Path> MenuModel::remove(std::string_view item_id) {
  auto p = find(item_id);
  if (!p) return fail("There is no menu item with the id \"" + std::string(item_id) + "\".");
  // The path without its last index is the parent's; it is empty for a submenu standing directly
  // in the bar. Erasing the entry takes everything below it along.
  Path parent(p->begin(), p->end() - 1);
  std::vector<MenuItem>& items = parent.empty() ? bar_ : at(parent)->items;
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(p->back()));
  return *p;
}

Result<MenuModel::Path> MenuModel::remove_at(std::string_view submenu_id, std::size_t index) {
  auto parent = submenu_path(submenu_id);
  if (!parent) return fail(parent.error());
  std::vector<MenuItem>& items = parent->empty() ? bar_ : at(*parent)->items;
  // Unlike in insert(), an index equal to the size is refused, since no item stands there.
  // Removing by index also reaches items without an id.
  if (index >= items.size())
    return fail("Index " + std::to_string(index) + " is past the end of the submenu \"" + std::string(submenu_id) +
                "\" (" + std::to_string(items.size()) + " items).");
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(index));
  Path p = *parent;
  p.push_back(index);
  return p;
}

// Answers a copy, so changing the result does not change the menu.
Result<std::vector<MenuItem>> MenuModel::items(std::string_view submenu_id) const {
  auto parent = submenu_path(submenu_id);
  if (!parent) return fail(parent.error());
  return parent->empty() ? bar_ : at(*parent)->items;
}

Result<MenuModel::Path> MenuModel::set_text(std::string_view item_id, std::string_view text) {
  auto p = find(item_id);
  if (!p) return fail("There is no menu item with the id \"" + std::string(item_id) + "\".");
  // The item's access_key stays: if the new text lacks that character, access_key_labels() picks
  // another for the label.
  at(*p)->text = std::string(text);
  return *p;
}

Result<MenuModel::Path> MenuModel::set_enabled(std::string_view item_id, bool enabled) {
  auto p = find(item_id);
  if (!p) return fail("There is no menu item with the id \"" + std::string(item_id) + "\".");
  at(*p)->enabled = enabled;
  return *p;
}

Result<MenuModel::Path> MenuModel::set_checked(std::string_view item_id, bool checked) {
  auto p = find(item_id);
  if (!p) return fail("There is no menu item with the id \"" + std::string(item_id) + "\".");
  MenuItem* item = at(*p);
  if (item->kind != MenuItemKind::Check) return fail("The menu item \"" + std::string(item_id) + "\" is not a check item.");
  item->checked = checked;
  return *p;
}

namespace {
// Walks in menu order with `path` as a stack, as find_in() does. `parents_on` carries down whether
// all the submenus above are enabled; a disabled item is passed over with its whole subtree, so a
// later enabled item with the same keys can still match.
bool find_accel(const std::vector<MenuItem>& items, const Accelerator& accel, MenuModel::Path& path, bool parents_on) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    const MenuItem& item = items[i];
    path.push_back(i);
    const bool on = parents_on && item.enabled;
    if (on && !item.accelerator.empty() && item.kind != MenuItemKind::Submenu) {
      auto a = parse_accelerator(item.accelerator);
      // Compared in parsed form, so an item written "CmdOrCtrl+O" matches "Ctrl+o".
      if (a && *a == accel) return true;
      for (const auto& more : item.more_accelerators)
        if (auto m = parse_accelerator(more); m && *m == accel) return true;
    }
    if (on && find_accel(item.items, accel, path, on)) return true;
    path.pop_back();
  }
  return false;
}
}  // namespace

std::optional<MenuModel::Path> MenuModel::find_accelerator(const Accelerator& accel) const {
  Path p;
  if (find_accel(bar_, accel, p, true)) return p;
  return std::nullopt;
}

// ---- access keys ----------------------------------------------------------------------

namespace {

// A disabled item (a line of text such as who is signed in, an item not usable yet) is no
// choice: it takes a key once it is enabled.
bool takes_access_key(const MenuItem& item) { return item.kind != MenuItemKind::Separator && item.enabled; }

bool key_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Where in the text each wanted character stands, best first: the item's own key, the first
// letter of each word, then every other letter or digit (ASCII only: a byte of a UTF-8
// sequence never is one).
std::vector<std::size_t> key_places(const MenuItem& item) {
  const std::string& text = item.text;
  // A position may be listed more than once, which does no harm because the caller stops at the
  // first free key. "Save As" without a key of its own gives 0 and 5 for the words, then 0, 1, 2,
  // 3, 5 and 6.
  std::vector<std::size_t> places;
  if (item.access_key)
    for (std::size_t i = 0; i < text.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(text[i])) == std::tolower(static_cast<unsigned char>(item.access_key))) {
        places.push_back(i);
        break;
      }
  for (std::size_t i = 0; i < text.size(); ++i)
    if (key_char(text[i]) && (i == 0 || !key_char(text[i - 1]))) places.push_back(i);
  for (std::size_t i = 0; i < text.size(); ++i)
    if (key_char(text[i])) places.push_back(i);
  return places;
}

// Doubles each "_" of the text so that the toolkit shows it instead of reading it as a mark:
// "Save_As" with the key at 5 becomes "Save___As", two for the underscore and one for the A.
std::string with_key_at(const std::string& text, std::optional<std::size_t> at) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (at && i == *at) out += '_';
    out += text[i];
    if (text[i] == '_') out += '_';
  }
  return out;
}

}  // namespace

// Chooses in two passes over a shared set of taken keys. For Cut with 't', Copy with 'C' and a
// plain "Close", the first pass takes t and c; the second finds c gone for "Close" and uses l,
// which gives "Cu_t", "_Copy" and "C_lose".
std::vector<std::string> access_key_labels(const std::vector<MenuItem>& items) {
  std::vector<std::optional<std::size_t>> chosen(items.size());
  std::set<char> taken;
  const auto take = [&](std::size_t i, bool own_only) {
    const auto places = key_places(items[i]);
    for (std::size_t at : places) {
      const char key = char(std::tolower(static_cast<unsigned char>(items[i].text[at])));
      // When the text does not contain the item's own key, the first place is just the start of a
      // word. Taking it in the first pass could rob a later item of its own key, so the item waits
      // for the second.
      if (own_only && key != std::tolower(static_cast<unsigned char>(items[i].access_key))) return;
      if (taken.insert(key).second) {
        chosen[i] = at;
        return;
      }
      if (own_only) return;
    }
  };
  // The items' own keys first, then the others in menu order.
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items[i].access_key && takes_access_key(items[i])) take(i, true);
  // This pass also serves items whose own key was already taken or is not in their text.
  for (std::size_t i = 0; i < items.size(); ++i)
    if (!chosen[i] && takes_access_key(items[i])) take(i, false);
  std::vector<std::string> labels;
  // Every item gets a label, with or without a key, so the result matches `items` index by index.
  for (std::size_t i = 0; i < items.size(); ++i) labels.push_back(with_key_at(items[i].text, chosen[i]));
  return labels;
}

}  // namespace tessmerel::platform
