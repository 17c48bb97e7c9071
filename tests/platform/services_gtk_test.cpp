// GTK menus and dialogs under a private Xvfb display. Built when the test program links the
// GTK backend (TESSMEREL_SERVICES_GTK_TESTS); skipped when no display can be started.
#ifdef TESSMEREL_SERVICES_GTK_TESTS

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/gtk/dialog_gtk.h"
#include "platform/gtk/menu_gtk.h"
#include "platform/gtk_display.h"

using namespace tessmerel::platform;
using Strings = std::vector<std::string>;

namespace {

void pump() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

std::vector<GtkWidget*> children(GtkWidget* container) {
  std::vector<GtkWidget*> out;
  GList* list = gtk_container_get_children(GTK_CONTAINER(container));
  for (GList* l = list; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
  g_list_free(list);
  return out;
}

// The text an item shows (its access key's mark aside).
std::string label_of(GtkWidget* item) {
  if (GTK_IS_SEPARATOR_MENU_ITEM(item)) return "---";
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
  return GTK_IS_LABEL(child) ? gtk_label_get_text(GTK_LABEL(child)) : "";
}

// A window shaped like the layer's: a vertical box whose first child is the bar slot.
struct Win {
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  Win() {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_end(GTK_BOX(box), gtk_label_new("page"), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_widget_show_all(window);
  }
  GtkWidget* bar() const { return children(box).front(); }
  // The items of the top-level submenu at `index`.
  std::vector<GtkWidget*> submenu(std::size_t index) const {
    return children(gtk_menu_item_get_submenu(GTK_MENU_ITEM(children(bar())[index])));
  }
};

// The layer's lookups over these windows by label (none for any other label).
GtkMenuHost host_of(std::map<std::string, Win*, std::less<>> windows) {
  GtkMenuHost host;
  host.window_of = [windows](std::string_view l) -> GtkWindow* {
    auto it = windows.find(l);
    return it == windows.end() ? nullptr : GTK_WINDOW(it->second->window);
  };
  host.menu_slot_of = [windows](std::string_view l) -> GtkBox* {
    auto it = windows.find(l);
    return it == windows.end() ? nullptr : GTK_BOX(it->second->box);
  };
  return host;
}

class ServicesGtk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tessmerel::gtk_test::gtk_ready()) GTEST_SKIP() << "no display";
  }
};

std::vector<MenuItem> small_bar() {
  return {MenuItem::submenu("app", "Tessmerel",
                            {MenuItem::item("check-updates", "Check for Updates…"), MenuItem::separator(),
                             MenuItem::item("cli-command", "Install ‘tessmerel’ Command…", "", false),
                             MenuItem::submenu("connection", "Connection",
                                               {MenuItem::check("connect:local", "This machine", true)}),
                             MenuItem::item("settings", "Settings…", "CmdOrCtrl+,"),
                             MenuItem::standard(PredefinedItem::Quit, "Quit Tessmerel")}),
          MenuItem::submenu("view", "View", {MenuItem::item("zoom-in", "Zoom In", "CmdOrCtrl+="),
                                             MenuItem::item("reload", "Reload", "CmdOrCtrl+R")})};
}

}  // namespace

TEST_F(ServicesGtk, MenuBarFollowsTheModelInEveryWindow) {
  Win main, agents;
  auto menus = make_gtk_menus(host_of({{"main", &main}, {"agents", &agents}}));
  ASSERT_TRUE(menus->set_menu_bar(small_bar()));
  ASSERT_TRUE(menus->attach("main"));
  ASSERT_TRUE(menus->attach("agents"));
  EXPECT_FALSE(menus->attach("notice"));
  ASSERT_TRUE(GTK_IS_MENU_BAR(main.bar()));

  ASSERT_TRUE(menus->insert("app", 1, MenuItem::item("restart-to-update", "Restart to Update")));
  ASSERT_TRUE(menus->set_text("cli-command", "Uninstall ‘tessmerel’ Command…"));
  ASSERT_TRUE(menus->set_enabled("cli-command", true));
  for (const Win* w : {&main, &agents}) {
    Strings texts;
    for (GtkWidget* item : w->submenu(0)) texts.push_back(label_of(item));
    EXPECT_EQ(texts, (Strings{"Check for Updates…", "Restart to Update", "---", "Uninstall ‘tessmerel’ Command…",
                              "Connection", "Settings…", "Quit Tessmerel"}));
    EXPECT_TRUE(gtk_widget_get_sensitive(w->submenu(0)[3]));
  }
  // One bar per window, not one more per rebuild.
  EXPECT_EQ(children(main.box).size(), 2u);

  // A menu call from another thread is refused.
  Status off = ok();
  std::thread([&] { off = menus->set_text("settings", "x"); }).join();
  EXPECT_FALSE(off);

  // A destroyed window forgets its bar; the other keeps working.
  gtk_widget_destroy(agents.window);
  ASSERT_TRUE(menus->set_text("settings", "Preferences…"));
  EXPECT_EQ(label_of(main.submenu(0)[5]), "Preferences…");
  gtk_widget_destroy(main.window);
  pump();
}

TEST_F(ServicesGtk, ClicksAndShortcutsReachTheHookAndMarksSetFromCodeDoNot) {
  Win main;
  GtkMenuHost host;
  host.window_of = [&](std::string_view) { return GTK_WINDOW(main.window); };
  host.menu_slot_of = [&](std::string_view) { return GTK_BOX(main.box); };
  auto menus = make_gtk_menus(host);
  Strings heard;
  int quits = 0;
  menus->set_menu_hook([&](const std::string& id) { heard.push_back(id); });
  menus->set_quit_handler([&] { ++quits; });
  ASSERT_TRUE(menus->set_menu_bar(small_bar()));
  ASSERT_TRUE(menus->attach("main"));

  gtk_menu_item_activate(GTK_MENU_ITEM(main.submenu(0)[0]));  // Check for Updates…
  GtkWidget* local = children(gtk_menu_item_get_submenu(GTK_MENU_ITEM(main.submenu(0)[3])))[0];
  ASSERT_TRUE(GTK_IS_CHECK_MENU_ITEM(local));
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(local)));
  ASSERT_TRUE(menus->set_checked("connect:local", false));
  EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(local)));
  gtk_menu_item_activate(GTK_MENU_ITEM(local));  // a click flips it back, then the hook hears
  EXPECT_TRUE(menus->item("connect:local")->checked);
  EXPECT_EQ(heard, (Strings{"check-updates", "connect:local"}));

  auto press = [&](guint key, GdkModifierType mods) {
    return gtk_accel_groups_activate(G_OBJECT(main.window), key, mods) == TRUE;
  };
  EXPECT_TRUE(press(GDK_KEY_comma, GDK_CONTROL_MASK));
  EXPECT_TRUE(press(GDK_KEY_equal, GDK_CONTROL_MASK));
  EXPECT_TRUE(press(GDK_KEY_q, GDK_CONTROL_MASK));
  ASSERT_TRUE(menus->set_enabled("reload", false));
  EXPECT_FALSE(press(GDK_KEY_r, GDK_CONTROL_MASK));
  EXPECT_EQ(heard, (Strings{"check-updates", "connect:local", "settings", "zoom-in"}));
  EXPECT_EQ(quits, 1);
  gtk_widget_destroy(main.window);
  pump();
}

// The bar's menus and items carry access keys (Alt with a menu's key opens it), kept unique as
// items come, go and change their text; an item's further keys act as its shortcut does
// without being shown, in the window with the bar and in windows with its shortcuts only.
TEST_F(ServicesGtk, AccessKeysAndFurtherShortcutKeys) {
  Win main, settings;
  auto menus = make_gtk_menus(host_of({{"main", &main}, {"settings", &settings}}));
  Strings heard;
  menus->set_menu_hook([&](const std::string& id) { heard.push_back(id); });
  auto bar = small_bar();
  auto& view = bar[1].items;
  view[0].more_accelerators = {"CmdOrCtrl+Plus", "CmdOrCtrl+NumAdd"};
  view.push_back(MenuItem::item("zoom-reset", "Actual Size", "CmdOrCtrl+0"));
  view.back().more_accelerators = {"CmdOrCtrl+Num0"};
  ASSERT_TRUE(menus->set_menu_bar(bar));
  ASSERT_TRUE(menus->attach("main"));
  ASSERT_TRUE(menus->attach_shortcuts("settings"));

  const auto marked = [](GtkWidget* item) {
    return std::string(gtk_menu_item_get_label(GTK_MENU_ITEM(item))) +
           (gtk_menu_item_get_use_underline(GTK_MENU_ITEM(item)) ? "" : " (no access key)");
  };
  const auto marked_all = [&](const std::vector<GtkWidget*>& items) {
    Strings out;
    for (GtkWidget* item : items) out.push_back(GTK_IS_SEPARATOR_MENU_ITEM(item) ? "---" : marked(item));
    return out;
  };
  EXPECT_EQ(marked_all(children(main.bar())), (Strings{"_Tessmerel", "_View"}));
  EXPECT_EQ(marked_all(main.submenu(0)), (Strings{"_Check for Updates…", "---", "Install ‘tessmerel’ Command…",
                                                 "C_onnection", "_Settings…", "_Quit Tessmerel"}));
  EXPECT_EQ(marked_all(main.submenu(1)), (Strings{"_Zoom In", "_Reload", "_Actual Size"}));
  // Alt with a menu's key opens it.
  EXPECT_TRUE(gtk_window_mnemonic_activate(GTK_WINDOW(main.window), GDK_KEY_v, GDK_MOD1_MASK));
  pump();
  EXPECT_TRUE(gtk_widget_get_mapped(gtk_menu_item_get_submenu(GTK_MENU_ITEM(children(main.bar())[1]))));
  gtk_menu_shell_cancel(GTK_MENU_SHELL(main.bar()));
  pump();

  // A new text, a new item: the keys stay unique.
  ASSERT_TRUE(menus->set_text("settings", "Check Again"));
  ASSERT_TRUE(menus->insert("app", 0, MenuItem::item("open-folder", "Open Folder…")));
  EXPECT_EQ(marked_all(main.submenu(0)), (Strings{"_Open Folder…", "_Check for Updates…", "---",
                                                 "Install ‘tessmerel’ Command…", "Co_nnection", "Check _Again",
                                                 "_Quit Tessmerel"}));
  // An item enabled takes a key of its own.
  ASSERT_TRUE(menus->set_enabled("cli-command", true));
  EXPECT_EQ(marked(main.submenu(0)[3]), "_Install ‘tessmerel’ Command…");

  // The shown shortcut is the first; the further keys act as well, in both windows.
  GList* closures = gtk_widget_list_accel_closures(main.submenu(1)[0]);
  ASSERT_NE(closures, nullptr);
  auto* shown = static_cast<GClosure*>(closures->data);  // the one the item's label shows
  GtkAccelKey* key = gtk_accel_group_find(
      gtk_accel_group_from_accel_closure(shown),
      +[](GtkAccelKey*, GClosure* c, gpointer data) -> gboolean { return c == data; }, shown);
  g_list_free(closures);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->accel_key, guint(GDK_KEY_equal));
  EXPECT_TRUE(key->accel_flags & GTK_ACCEL_VISIBLE);
  for (Win* w : {&main, &settings}) {
    heard.clear();
    for (guint k : {GDK_KEY_equal, GDK_KEY_plus, GDK_KEY_KP_Add, GDK_KEY_0, GDK_KEY_KP_0, GDK_KEY_KP_Insert})
      EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(w->window), k, GDK_CONTROL_MASK)) << gdk_keyval_name(k);
    EXPECT_FALSE(gtk_accel_groups_activate(G_OBJECT(w->window), GDK_KEY_KP_Subtract, GDK_CONTROL_MASK));
    EXPECT_EQ(heard, (Strings{"zoom-in", "zoom-in", "zoom-in", "zoom-reset", "zoom-reset", "zoom-reset"}));
  }
  gtk_widget_destroy(settings.window);
  gtk_widget_destroy(main.window);
  pump();
}

// The menu's keys in windows that show no bar (settings, notice, agents): the same items as
// in the window with the bar, their enabled state read at the press, the edit keys left to the
// page, and the window's own keys gone with it or with a bar attached later.
TEST_F(ServicesGtk, WindowsWithoutABarTakeTheMenusShortcuts) {
  Win main, settings;
  auto menus = make_gtk_menus(host_of({{"main", &main}, {"settings", &settings}}));
  Strings heard;
  int quits = 0;
  menus->set_menu_hook([&](const std::string& id) { heard.push_back(id); });
  menus->set_quit_handler([&] { ++quits; });
  auto bar = small_bar();
  bar.push_back(MenuItem::submenu("edit", "Edit", {MenuItem::standard(PredefinedItem::Copy)}));
  bar.back().items[0].accelerator = "CmdOrCtrl+C";
  ASSERT_TRUE(menus->set_menu_bar(bar));
  ASSERT_TRUE(menus->attach("main"));
  ASSERT_TRUE(menus->attach_shortcuts("settings"));
  EXPECT_FALSE(menus->attach_shortcuts("notice"));  // no such window
  EXPECT_EQ(children(settings.box).size(), 1u) << "a window with shortcuts only shows no bar";

  auto press = [&](Win& w, guint key, GdkModifierType mods = GDK_CONTROL_MASK) {
    return gtk_accel_groups_activate(G_OBJECT(w.window), key, mods) == TRUE;
  };
  EXPECT_TRUE(press(settings, GDK_KEY_comma));
  EXPECT_TRUE(press(settings, GDK_KEY_r));
  EXPECT_TRUE(press(settings, GDK_KEY_q));
  EXPECT_FALSE(press(settings, GDK_KEY_c)) << "the page's own Copy was taken";
  ASSERT_TRUE(menus->set_enabled("reload", false));
  EXPECT_FALSE(press(settings, GDK_KEY_r));
  // An item inserted later brings its key along.
  ASSERT_TRUE(menus->insert("app", 0, MenuItem::item("open-folder", "Open Folder…", "CmdOrCtrl+O")));
  EXPECT_TRUE(press(settings, GDK_KEY_o));
  EXPECT_EQ(heard, (Strings{"settings", "reload", "open-folder"}));
  EXPECT_EQ(quits, 1);

  // A bar attached later takes the place of the shortcuts: one press, one activation.
  ASSERT_TRUE(menus->attach("settings"));
  EXPECT_TRUE(press(settings, GDK_KEY_comma));
  EXPECT_EQ(heard.size(), 4u);
  menus->detach("settings");
  EXPECT_FALSE(press(settings, GDK_KEY_comma));
  gtk_widget_destroy(settings.window);
  gtk_widget_destroy(main.window);
  pump();
}

namespace {
GtkWidget* find_message_dialog() {
  GList* tops = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = tops; l; l = l->next)
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  g_list_free(tops);
  return found;
}
// The texts of the cancel and confirm buttons.
Strings button_labels(GtkWidget* dialog) {
  Strings out;
  for (int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_ACCEPT}) {
    GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    out.push_back(b && gtk_button_get_label(GTK_BUTTON(b)) ? gtk_button_get_label(GTK_BUTTON(b)) : "");
  }
  return out;
}
}  // namespace

// A message dialog's main line is its title, unless the message says a problem of its own under
// a title that only names the window ("Show Logs"): then the problem is the main line and its
// detail (when there is one) the line below.
TEST_F(ServicesGtk, MessageDialogsSayTheirTitleOrTheirProblemAsTheMainLine) {
  auto dialogs = make_gtk_dialogs([](std::string_view) { return nullptr; });
  auto text_of = [](GtkWidget* d, const char* property) {
    gchar* value = nullptr;
    g_object_get(G_OBJECT(d), property, &value, nullptr);
    std::string out = value ? value : "";
    g_free(value);
    return out;
  };
  struct Case {
    MessageDialog dialog;
    std::string primary;
    std::string secondary;
  };
  const std::vector<Case> cases = {
      {{"Couldn’t install the command", "The tool answered nothing.", std::nullopt}, "Couldn’t install the command",
       "The tool answered nothing."},
      {{"Show Logs", "Couldn’t open the logs folder: there is no such folder.", std::nullopt, "/home/ada/logs"},
       "Couldn’t open the logs folder: there is no such folder.", "/home/ada/logs"},
      {{"Show Logs", "Tessmerel doesn’t know where the logs are yet.", std::nullopt, ""},
       "Tessmerel doesn’t know where the logs are yet.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.primary);
    bool closed = false;
    dialogs->message(c.dialog, [&] { closed = true; });
    pump();
    GtkWidget* d = find_message_dialog();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(d)), c.dialog.title);
    EXPECT_EQ(text_of(d, "text"), c.primary);
    EXPECT_EQ(text_of(d, "secondary-text"), c.secondary);
    gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
    pump();
    EXPECT_TRUE(closed);
  }
}

TEST_F(ServicesGtk, DialogsAnswerThroughTheirResponseWithoutBlockingTheLoop) {
  Win main;
  auto dialogs = make_gtk_dialogs([&](std::string_view l) { return l == "main" ? GTK_WINDOW(main.window) : nullptr; });

  struct Case {
    int response;
    bool want;
  } cases[] = {{GTK_RESPONSE_ACCEPT, true}, {GTK_RESPONSE_CANCEL, false}, {GTK_RESPONSE_DELETE_EVENT, false}};
  for (const auto& c : cases) {
    std::optional<bool> answer;
    dialogs->confirm({"Sign out of team1", "Sign out of team1 on this computer?", "main", "Sign Out"},
                     [&](bool yes) { answer = yes; });
    pump();
    GtkWidget* d = find_message_dialog();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(button_labels(d), (Strings{"Cancel", "Sign Out"}));
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(d)), GTK_WINDOW(main.window));
    EXPECT_FALSE(answer) << "no answer before the user chose";
    gtk_dialog_response(GTK_DIALOG(d), c.response);
    pump();
    EXPECT_EQ(answer, std::optional<bool>(c.want));
    EXPECT_EQ(find_message_dialog(), nullptr);
  }

  bool closed = false;
  dialogs->message({"Show Logs", "Tessmerel doesn’t know where the logs are yet.", std::string("missing")},
                   [&] { closed = true; });
  pump();
  GtkWidget* d = find_message_dialog();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(d)), nullptr) << "a missing parent means none";
  gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
  pump();
  EXPECT_TRUE(closed);

  // The parent going away answers an open confirmation with false.
  std::optional<bool> answer;
  dialogs->confirm({"t", "x", "main", "OK"}, [&](bool yes) { answer = yes; });
  pump();
  gtk_widget_destroy(main.window);
  pump();
  EXPECT_EQ(answer, std::optional<bool>(false));
}

TEST_F(ServicesGtk, TheFolderPickerAnswersAChosenLocalFolderOrNothing) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tm-pick-XXXXXX").string();
  const std::filesystem::path dir = mkdtemp(tmpl.data());
  auto dialogs = make_gtk_dialogs([](std::string_view) { return nullptr; });
  auto find_chooser = [] {
    GtkWidget* found = nullptr;
    for (int i = 0; i < 200 && !found; ++i) {
      pump();
      GList* tops = gtk_window_list_toplevels();
      for (GList* l = tops; l; l = l->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
      g_list_free(tops);
      if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return found;
  };
  for (bool accept : {true, false}) {
    std::optional<std::optional<std::filesystem::path>> got;
    dialogs->pick_folder({"Open a folder", std::nullopt, std::nullopt, std::nullopt},
                         [&](std::optional<std::filesystem::path> p) { got = std::move(p); });
    GtkWidget* chooser = find_chooser();
    ASSERT_NE(chooser, nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Open a folder");
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    ASSERT_TRUE(gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(chooser), dir.c_str()));
    // The chooser loads folders in the background: wait until the selection took.
    for (int i = 0; i < 300; ++i) {
      gchar* now = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
      const bool there = now && dir == now;
      g_free(now);
      if (there) break;
      pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    gtk_dialog_response(GTK_DIALOG(chooser), accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    for (int i = 0; i < 200 && !got; ++i) pump();
    ASSERT_TRUE(got);
    if (accept)
      EXPECT_EQ(*got, std::optional<std::filesystem::path>(dir));
    else
      EXPECT_EQ(*got, std::nullopt);
  }
  std::filesystem::remove_all(dir);
}

#endif  // TESSMEREL_SERVICES_GTK_TESTS
