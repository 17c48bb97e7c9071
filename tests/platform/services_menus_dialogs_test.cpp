/*
 * Exercises menus, accelerators, access keys and dialogs through their headless implementations,
 * so a test can stand in for the user by calling methods such as activate, press or
 * answer_confirm. The menu tests build a bar from one sample tree, change or trigger its items by
 * id, and compare what the hooks recorded with the expected list. Parsing and label tests are
 * tables of input and expected result. The dialog tests queue requests and answer them from the
 * test body. The last one also splits the work between a coroutine on a worker thread and the GLib
 * main context on the test thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <glib.h>

#include "platform/headless/dialog_headless.h"
#include "platform/headless/menu_headless.h"

using namespace tessmerel::platform;
using Strings = std::vector<std::string>;

namespace {

// The application menu's shape, shortened.
std::vector<MenuItem> app_bar() {
  // Other tests depend on the positions, states and counts in this tree as well as on its ids. For
  // example, "check-updates" is at index 2 of "app", "file" holds exactly one item, "cli-command"
  // starts disabled and "connect:local" starts checked. Changing any of these means changing the
  // expectations further down.
  return {
      MenuItem::submenu("app", "Tessmerel",
                        {MenuItem::standard(PredefinedItem::About, "About Tessmerel"), MenuItem::separator(),
                         MenuItem::item("check-updates", "Check for Updates…"), MenuItem::separator(),
                         MenuItem::item("", "Not signed in", "", false), MenuItem::item("auth", "Sign In…"),
                         MenuItem::item("cli-command", "Install ‘tessmerel’ Command…", "", false),
                         MenuItem::submenu("connection", "Connection",
                                           {MenuItem::check("connect:local", "This machine", true),
                                            MenuItem::separator(),
                                            MenuItem::item("manage-connections", "Manage Connections…")}),
                         MenuItem::item("settings", "Settings…", "CmdOrCtrl+,"), MenuItem::separator(),
                         MenuItem::standard(PredefinedItem::Quit, "Quit Tessmerel")}),
      MenuItem::submenu("file", "File", {MenuItem::item("open-folder", "Open Folder…", "CmdOrCtrl+O")}),
      MenuItem::submenu("edit", "Edit",
                        {MenuItem::standard(PredefinedItem::Undo), MenuItem::standard(PredefinedItem::Redo),
                         MenuItem::separator(), MenuItem::standard(PredefinedItem::Cut),
                         MenuItem::standard(PredefinedItem::Copy), MenuItem::standard(PredefinedItem::Paste),
                         MenuItem::standard(PredefinedItem::SelectAll)}),
      MenuItem::submenu("view", "View",
                        {MenuItem::item("space-local", "Workbench", "CmdOrCtrl+1"), MenuItem::separator(),
                         MenuItem::item("reload", "Reload", "CmdOrCtrl+R"), MenuItem::separator(),
                         MenuItem::item("zoom-reset", "Actual Size", "CmdOrCtrl+0"),
                         [] {
                           // The further accelerators are set on the finished item, which is why a
                           // lambda is called in the middle of the list. The item then answers to
                           // three keys under the one id "zoom-in".
                           auto in = MenuItem::item("zoom-in", "Zoom In", "CmdOrCtrl+=");
                           in.more_accelerators = {"CmdOrCtrl+Plus", "CmdOrCtrl+NumAdd"};
                           return in;
                         }(),
                         MenuItem::item("zoom-out", "Zoom Out", "CmdOrCtrl+-")}),
  };
}

// Flattens one level of a menu for comparison: separators read "---" and the items inside a
// submenu are not followed. A mismatch in order or in the number of separators therefore shows up
// in a single vector comparison.
Strings texts(const std::vector<MenuItem>& items) {
  Strings out;
  for (const auto& i : items) out.push_back(i.kind == MenuItemKind::Separator ? "---" : i.text);
  return out;
}

// Gives each test a fresh bar attached to a window named "main", with the ids the menu hook
// receives gathered in heard in the order they arrive.
struct ServicesMenus : ::testing::Test {
  HeadlessMenus menus;
  Strings heard;
  // A failed ASSERT here is fatal, and GoogleTest then skips the test body, so the tests can take
  // the bar and its window for granted.
  void SetUp() override {
    ASSERT_TRUE(menus.set_menu_bar(app_bar()));
    ASSERT_TRUE(menus.attach("main"));
    menus.set_menu_hook([this](const std::string& id) { heard.push_back(id); });
  }
};

}  // namespace

// The four flags stand for control, shift, alt and super, in that order, and "CmdOrCtrl" is
// expected to set the same flag as "Ctrl". Key names come back normalised: "O" becomes "o",
// "numadd" becomes "NumAdd" and "Return" becomes "Enter". A plus sign can itself be the key, so
// "CmdOrCtrl++" parses, whereas "Ctrl++K" has an empty part in the middle and is refused.
TEST(ServicesAccelerators, ParseModifiersAndKeys) {
  struct Case {
    const char* text;
    // nullopt means that the text must be refused. The refused rows include an empty text, a
    // missing key, an unknown or repeated modifier, and numbers out of range, among them one too
    // large for a 32-bit integer.
    std::optional<Accelerator> want;
  } cases[] = {
      {"CmdOrCtrl+,", Accelerator{true, false, false, false, ","}},
      {"CmdOrCtrl+=", Accelerator{true, false, false, false, "="}},
      {"CmdOrCtrl+-", Accelerator{true, false, false, false, "-"}},
      {"CmdOrCtrl+O", Accelerator{true, false, false, false, "o"}},
      {"ctrl+shift+z", Accelerator{true, true, false, false, "z"}},
      {"Alt+F4", Accelerator{false, false, true, false, "F4"}},
      {"Super+Return", Accelerator{false, false, false, true, "Enter"}},
      {"CmdOrCtrl++", Accelerator{true, false, false, false, "+"}},
      {"CmdOrCtrl+Plus", Accelerator{true, false, false, false, "Plus"}},
      {"F12", Accelerator{false, false, false, false, "F12"}},
      {"CmdOrCtrl+Num0", Accelerator{true, false, false, false, "Num0"}},
      {"ctrl+numadd", Accelerator{true, false, false, false, "NumAdd"}},
      {"Ctrl+NumSub", Accelerator{true, false, false, false, "NumSub"}},
      {"Ctrl+Num10", std::nullopt},
      {"", std::nullopt},
      {"CmdOrCtrl+", std::nullopt},
      {"Hyper+K", std::nullopt},
      {"Ctrl+Ctrl+K", std::nullopt},
      {"Ctrl+NotAKey", std::nullopt},
      {"Ctrl+F25", std::nullopt},
      {"Ctrl+F99999999999", std::nullopt},
      {"Ctrl++K", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_accelerator(c.text);
    // The ASSERT must come before the comparison, because got may be dereferenced only when it
    // holds a value.
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

// Each menu's items get an access key of their own: the item's own, else the first letter of a
// word, else another letter; lines of text and separators none; "_" of a text stays a "_".
TEST(ServicesAccessKeys, EachItemOfAMenuHasAKeyOfItsOwn) {
  // want has one label per item, in item order. In the "Zoom" row, Z already belongs to "Zoom In"
  // and O to "Zoom Out", so both o's are passed over and the result is "Zoo_m". In the last row
  // "a_b" takes the letter a and doubles its own underscore, giving "_a__b"; "A" then has no
  // letter left, since case makes no difference.
  struct Case {
    const char* name;
    std::vector<MenuItem> items;
    Strings want;
  } cases[] = {
      {"the bar", {MenuItem::submenu("app", "Tessmerel", {}), MenuItem::submenu({}, "File", {}),
                   MenuItem::submenu({}, "Edit", {}), MenuItem::submenu({}, "View", {}), MenuItem::submenu({}, "Help", {})},
       {"_Tessmerel", "_File", "_Edit", "_View", "_Help"}},
      {"standard items keep the toolkit's keys",
       {MenuItem::standard(PredefinedItem::Undo), MenuItem::standard(PredefinedItem::Redo), MenuItem::separator(),
        MenuItem::standard(PredefinedItem::Cut), MenuItem::standard(PredefinedItem::Copy),
        MenuItem::standard(PredefinedItem::Paste), MenuItem::standard(PredefinedItem::SelectAll)},
       {"_Undo", "_Redo", "", "Cu_t", "_Copy", "_Paste", "Select _All"}},
      {"a word's first letter, then any other",
       {MenuItem::item("space-local", "Workbench"), MenuItem::item("reload", "Reload"),
        MenuItem::item("zoom-reset", "Actual Size"), MenuItem::item("zoom-in", "Zoom In"),
        MenuItem::item("zoom-out", "Zoom Out"), MenuItem::item("zoom-more", "Zoom")},
       {"_Workbench", "_Reload", "_Actual Size", "_Zoom In", "Zoom _Out", "Zoo_m"}},
      {"disabled items take none, an own key comes first whatever the order",
       {MenuItem::item("check-updates", "Check for Updates…"), MenuItem::item("", "Not signed in", "", false),
        MenuItem::item("auth", "Sign In…"), MenuItem::item("cli-command", "Install ‘tessmerel’ Command…", "", false),
        MenuItem::submenu("connection", "Connection", {}), MenuItem::item("settings", "Settings…"),
        MenuItem::standard(PredefinedItem::Quit, "Quit Tessmerel"), MenuItem::item("q2", "Quiet")},
       {"_Check for Updates…", "Not signed in", "_Sign In…", "Install ‘tessmerel’ Command…", "C_onnection",
        "S_ettings…", "_Quit Tessmerel", "Q_uiet"}},
      {"underscores and texts without a free letter",
       {MenuItem::item("a", "a_b"), MenuItem::item("b", "A"), MenuItem::item("c", "…")}, {"_a__b", "A", "…"}},
  };
  for (auto& c : cases) {
    Strings got = access_key_labels(c.items);
    // The label returned for a separator is blanked first, so the test does not depend on what it
    // is.
    for (std::size_t i = 0; i < got.size(); ++i)
      if (c.items[i].kind == MenuItemKind::Separator) got[i] = "";
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Ids must be unique across the whole bar and not just within one submenu, the top level takes
// submenus only, and each accelerator must parse, the further ones included. Further accelerators
// also need a first one, and a standard item may not carry an id.
TEST(ServicesMenuBar, BadTreesAreRefusedWithAReason) {
  HeadlessMenus menus;
  struct Case {
    const char* name;
    std::vector<MenuItem> bar;
  } cases[] = {
      {"duplicate id", {MenuItem::submenu("a", "A", {MenuItem::item("x", "X"), MenuItem::item("x", "Y")})}},
      {"duplicate across submenus", {MenuItem::submenu("a", "A", {MenuItem::item("x", "X")}),
                                     MenuItem::submenu("b", "B", {MenuItem::item("x", "X")})}},
      {"item on the bar", {MenuItem::item("x", "X")}},
      {"bad accelerator", {MenuItem::submenu("a", "A", {MenuItem::item("x", "X", "Ctrl+Nope")})}},
      {"bad further accelerator",
       {MenuItem::submenu("a", "A", {[] { auto i = MenuItem::item("x", "X", "Ctrl+X"); i.more_accelerators = {"Ctrl+Nope"}; return i; }()})}},
      {"further accelerator without a first",
       {MenuItem::submenu("a", "A", {[] { auto i = MenuItem::item("x", "X"); i.more_accelerators = {"Ctrl+X"}; return i; }()})}},
      {"standard item with id",
       {MenuItem::submenu("a", "A", {[] { auto q = MenuItem::standard(PredefinedItem::Quit); q.id = "q"; return q; }()})}},
  };
  // A good bar has to be in place before the bad ones are tried, or the lookup at the end would
  // have nothing to find.
  ASSERT_TRUE(menus.set_menu_bar(app_bar()));
  for (auto& c : cases) {
    auto st = menus.set_menu_bar(c.bar);
    // The reason may be read only from a refused status, so this check has to stop the test when a
    // bar is accepted.
    ASSERT_FALSE(st) << c.name;
    EXPECT_FALSE(st.error().empty());
  }
  // A refused bar leaves the one before in place.
  EXPECT_TRUE(menus.item("check-updates"));
}

TEST_F(ServicesMenus, ItemsChangeLaterById) {
  // "Restart to Update" goes right after "Check for Updates…".
  ASSERT_TRUE(menus.insert("app", 3, MenuItem::item("restart-to-update", "Restart to Update")));
  // The text and the enabled state change separately, and the id stays the same through both, so
  // the item can still be found by it afterwards.
  ASSERT_TRUE(menus.set_text("cli-command", "Uninstall ‘tessmerel’ Command…"));
  ASSERT_TRUE(menus.set_enabled("cli-command", true));
  auto app = menus.items("app");
  ASSERT_TRUE(app);
  EXPECT_EQ(texts(*app), (Strings{"About Tessmerel", "---", "Check for Updates…", "Restart to Update", "---",
                                  "Not signed in", "Sign In…", "Uninstall ‘tessmerel’ Command…", "Connection",
                                  "Settings…", "---", "Quit Tessmerel"}));
  EXPECT_TRUE(menus.item("cli-command")->enabled);

  // Rebuilding the Connection submenu: empty it, then fill it again.
  while (!menus.items("connection")->empty()) ASSERT_TRUE(menus.remove_at("connection", 0));
  // The id "connect:local" was in the tree before. It can be used again here only because removing
  // the old item released it; an id still in use is refused, as the "id taken" row below shows.
  ASSERT_TRUE(menus.append("connection", MenuItem::check("connect:local", "This machine", false)));
  ASSERT_TRUE(menus.append("connection", MenuItem::check("connect:box", "box", true)));
  EXPECT_EQ(texts(*menus.items("connection")), (Strings{"This machine", "box"}));
  ASSERT_TRUE(menus.remove("connect:box"));
  EXPECT_FALSE(menus.item("connect:box"));

  // The calls run while the array is being initialised, in the order written, and the loop
  // afterwards only reads their results. "file" has one item at index 0, so inserting at 2 would
  // leave a gap.
  struct Bad {
    const char* name;
    Status st;
  } bad[] = {
      {"unknown submenu", menus.append("nope", MenuItem::item("x", "X"))},
      {"not a submenu", menus.append("auth", MenuItem::item("x", "X"))},
      {"index past the end", menus.insert("file", 2, MenuItem::item("x", "X"))},
      {"id taken", menus.append("file", MenuItem::item("reload", "Again"))},
      {"unknown item", menus.set_text("nope", "x")},
      {"check of a plain item", menus.set_checked("auth", true)},
      {"remove past the end", menus.remove_at("file", 5)},
  };
  for (const auto& b : bad) {
    EXPECT_FALSE(b.st) << b.name;
  }
  // Three of the refused calls insert into, append to or remove from "file", so its unchanged size
  // shows that a refusal leaves the menu as it was.
  EXPECT_EQ(menus.items("file")->size(), 1u);
}

TEST_F(ServicesMenus, ActivationReachesTheHookButSettingAMarkDoesNot) {
  ASSERT_TRUE(menus.activate("check-updates"));
  // A click on a check item flips it before the hook hears of it.
  ASSERT_TRUE(menus.activate("connect:local"));
  // The item starts checked, so one click leaves it unchecked. set_checked then turns it on again
  // without adding to heard, which is why the list below holds two ids and not three.
  EXPECT_FALSE(menus.item("connect:local")->checked);
  ASSERT_TRUE(menus.set_checked("connect:local", true));
  EXPECT_TRUE(menus.item("connect:local")->checked);
  EXPECT_EQ(heard, (Strings{"check-updates", "connect:local"}));

  // Disabled items, and items of a disabled submenu, do nothing.
  EXPECT_FALSE(menus.activate("cli-command"));
  // "manage-connections" is itself still enabled; it is refused because the submenu around it is
  // not.
  ASSERT_TRUE(menus.set_enabled("connection", false));
  EXPECT_FALSE(menus.activate("manage-connections"));
  EXPECT_FALSE(menus.activate("connection"));
  EXPECT_FALSE(menus.activate("missing"));
  EXPECT_EQ(heard.size(), 2u);
}

TEST_F(ServicesMenus, AcceleratorsReachTheSameHookAsClicks) {
  // "Ctrl+R" is pressed although the item was declared with "CmdOrCtrl+R": keys are matched by
  // what they parse to and not by their spelling.
  for (const char* key : {"CmdOrCtrl+1", "Ctrl+R", "CmdOrCtrl+0", "CmdOrCtrl+=", "CmdOrCtrl+-", "CmdOrCtrl+O",
                          "CmdOrCtrl+,"})
    ASSERT_TRUE(menus.press("main", key)) << key;
  EXPECT_EQ(heard, (Strings{"space-local", "reload", "zoom-reset", "zoom-in", "zoom-out", "open-folder", "settings"}));
  // Further keys of an item do what its first does.
  ASSERT_TRUE(menus.press("main", "Ctrl+Plus"));
  ASSERT_TRUE(menus.press("main", "Ctrl+NumAdd"));
  EXPECT_FALSE(menus.press("main", "Ctrl+NumSub"));
  // The first seven entries are the presses checked above, so only the two further keys remain.
  // The refused "Ctrl+NumSub" adds nothing.
  EXPECT_EQ(Strings(heard.begin() + 7, heard.end()), (Strings{"zoom-in", "zoom-in"}));

  ASSERT_TRUE(menus.set_enabled("reload", false));
  EXPECT_FALSE(menus.press("main", "CmdOrCtrl+R"));
  EXPECT_FALSE(menus.press("settings", "CmdOrCtrl+1")) << "a window without the bar";

  std::vector<std::pair<PredefinedItem, std::string>> standard;
  int quits = 0;
  // Standard items bypass the menu hook: Copy goes to the standard hook with the name of the
  // window, while Quit reaches only the quit handler. Both lambdas refer to locals, but menus
  // belongs to the fixture and outlives them, so neither may be called once this body has ended.
  menus.set_standard_hook([&](PredefinedItem w, const std::string& win) { standard.emplace_back(w, win); });
  menus.set_quit_handler([&] { ++quits; });
  ASSERT_TRUE(menus.press("main", "Ctrl+C"));
  ASSERT_TRUE(menus.press("main", "Ctrl+Q"));
  EXPECT_EQ(quits, 1);
  ASSERT_EQ(standard.size(), 1u);
  EXPECT_EQ(standard[0].first, PredefinedItem::Copy);
  EXPECT_EQ(standard[0].second, "main");
  // Seven first keys and two further ones make nine. The disabled item, the window without a bar,
  // Copy and Quit leave the count alone.
  EXPECT_EQ(heard.size(), 9u);
}

// Requests wait in a queue and only the oldest can be answered, through the method for its kind.
// An answer of the wrong kind returns false and leaves the queue as it was, so the right answer
// still works afterwards.
TEST(ServicesDialogs, AnswersGoBackInOrderAndOnlyToTheirKind) {
  HeadlessDialogs d;
  std::vector<std::string> got;
  d.confirm({"Sign out of team1", "Sign out of team1 on this computer?", "main", "Sign Out"},
            [&](bool yes) { got.push_back(yes ? "yes" : "no"); });
  d.message({"Couldn’t sign out", "The tool is not ready yet.", std::nullopt}, [&] { got.push_back("closed"); });
  d.pick_folder({"Open a folder", "main", std::nullopt, std::nullopt},
                [&](std::optional<std::filesystem::path> p) { got.push_back(p ? p->string() : "none"); });
  ASSERT_EQ(d.pending().size(), 3u);
  EXPECT_EQ(d.pending()[0].confirm_label, "Sign Out");
  EXPECT_EQ(d.pending()[0].parent, std::optional<std::string>("main"));

  EXPECT_FALSE(d.close_message()) << "the oldest is the confirmation";
  ASSERT_TRUE(d.answer_confirm(false));
  ASSERT_TRUE(d.close_message());
  // A folder that is not an absolute path still closes the picker, so the call succeeds, but the
  // callback receives nullopt and records "none".
  ASSERT_TRUE(d.answer_folder(std::filesystem::path("relative/not/local")));
  EXPECT_FALSE(d.answer_folder(std::filesystem::path("/tmp"))) << "nothing open";
  EXPECT_EQ(got, (Strings{"no", "closed", "none"}));

  // With automatic answers set, the callbacks have already run when confirm and pick_folder
  // return, so got can be compared without answering anything.
  d.auto_confirm(true);
  d.auto_folder(std::optional<std::filesystem::path>("/srv/project"));
  d.confirm({"t", "x", std::nullopt, "OK"}, [&](bool yes) { got.push_back(yes ? "yes" : "no"); });
  d.pick_folder({"t", std::nullopt, std::nullopt, std::nullopt},
                [&](std::optional<std::filesystem::path> p) { got.push_back(p ? p->string() : "none"); });
  EXPECT_EQ(got, (Strings{"no", "closed", "none", "yes", "/srv/project"}));
  // shown counts the three dialogs answered by hand as well as the two answered automatically.
  EXPECT_EQ(d.shown().size(), 5u);
}

// Two threads take turns. The coroutine runs on the worker and suspends at each dialog; this
// thread iterates the main context until the dialog is pending, then answers it, which lets the
// coroutine resume on the worker and ask for the next one.
TEST(ServicesDialogs, AwaitableFormsShowOnTheMainContextAndResumeOnTheTaskExecutor) {
  HeadlessDialogs d;  // used on this thread only, which iterates the default main context
  boost::asio::io_context io;
  // Without the guard, run() could find no work and return before the coroutine is spawned, and
  // nothing would then execute it.
  auto guard = boost::asio::make_work_guard(io);
  std::thread worker([&] { io.run(); });
  const auto worker_id = worker.get_id();

  std::atomic<int> stage{0};
  // These plain variables are written on the worker and read here only after join, which orders
  // the writes before the reads.
  std::optional<bool> confirmed;
  std::optional<std::filesystem::path> folder;
  bool resumed_on_worker = true;
  auto body = [&]() -> boost::asio::awaitable<void> {
    ConfirmDialog ask{"Sign out of all organisations", "Sign out of every organisation?", "main", "Sign Out"};
    confirmed = co_await async_confirm(d, ask, boost::asio::use_awaitable);
    // The earlier value is kept in the conjunction, so one resumption on the wrong thread cannot
    // be hidden by a later one on the right thread.
    resumed_on_worker = resumed_on_worker && std::this_thread::get_id() == worker_id;
    FolderPicker pick{"Open a folder", std::nullopt, std::nullopt, std::nullopt};
    folder = co_await async_pick_folder(d, pick, boost::asio::use_awaitable);
    MessageDialog note{"Show Logs", "Tessmerel doesn’t know where the logs are yet.", std::nullopt};
    co_await async_message(d, note, boost::asio::use_awaitable);
    resumed_on_worker = resumed_on_worker && std::this_thread::get_id() == worker_id;
    stage = 1;
  };
  // detached discards the outcome of the coroutine, an exception included, so stage reaching 1 is
  // the only sign that the body ran to its end.
  boost::asio::co_spawn(io, body, boost::asio::detached);

  // An iteration may dispatch something other than the dialog request, hence the loop. TRUE makes
  // each iteration block until a source is ready instead of spinning.
  auto wait_pending = [&] {
    while (d.pending().empty()) g_main_context_iteration(nullptr, TRUE);
  };
  // Owning the context through all three dialogs keeps another thread from acquiring and
  // dispatching it between iterations.
  g_main_context_acquire(g_main_context_default());
  wait_pending();
  EXPECT_EQ(d.pending()[0].title, "Sign out of all organisations");
  ASSERT_TRUE(d.answer_confirm(true));
  // The next dialog is requested only after the coroutine has resumed on the worker, so it may not
  // be pending yet when the answer returns.
  wait_pending();
  ASSERT_TRUE(d.answer_folder(std::filesystem::path("/home/me/project")));
  wait_pending();
  ASSERT_TRUE(d.close_message());
  g_main_context_release(g_main_context_default());

  // The guard must go before the join: while it exists run() does not return, and join would wait
  // forever.
  guard.reset();
  worker.join();
  EXPECT_EQ(stage.load(), 1);
  EXPECT_EQ(confirmed, std::optional<bool>(true));
  EXPECT_EQ(folder, std::optional<std::filesystem::path>("/home/me/project"));
  EXPECT_TRUE(resumed_on_worker);
}
