// The Connection submenu: its entries from the settings and the current connection, the
// rebuild on the main thread, and a click outside the ready phase putting the marks back.
#include "shell/menus/connection_menu.h"

#include "menus_fixture.h"

namespace tessmerel::testing {
namespace {

using Strings = std::vector<std::string>;

// A saved connection to `target` over ssh, with no tunnel open.
Connection ssh(std::string id, std::string label, std::string target) {
  return Connection{std::move(id), std::move(label), std::move(target), std::nullopt, std::nullopt};
}

// Flattens the items so that one vector comparison checks order, ids, texts and marks together: a
// checked "connect:c2" with the text "GPU" becomes "[x] connect:c2 GPU", and a separator "---".
// Whether an item is enabled does not show in the result.
Strings marks(const std::vector<platform::MenuItem>& items) {
  Strings out;
  for (const auto& i : items) {
    if (i.kind == platform::MenuItemKind::Separator)
      out.push_back("---");
    else if (i.kind == platform::MenuItemKind::Check)
      out.push_back((i.checked ? "[x] " : "[ ] ") + i.id + " " + i.text);
    else
      out.push_back(i.id + " " + i.text);
  }
  return out;
}

TEST(ConnectionMenuEntries, ThisMachineThenTheSavedOnesWithTheMarkOnTheCurrent) {
  const std::vector<Connection> saved{ssh("c1", "Build box", "me@box"), ssh("c2", "GPU", "me@gpu")};
  using E = ConnectionMenuEntry;
  struct Case {
    const char* name;
    std::vector<Connection> saved;
    // Null puts the mark on This machine. An id that matches no entry marks nothing at all: ids
    // are compared exactly, so "C2" beside a saved "c2" leaves all three entries unmarked.
    std::optional<std::string> current;
    std::vector<E> expected;
  } cases[] = {
      {"nothing saved", {}, std::nullopt, {{"local", "This machine", true}}},
      {"the second one open", saved, "c2", {{"local", "This machine", false}, {"c1", "Build box", false}, {"c2", "GPU", true}}},
      {"an id that is no saved one", saved, "C2", {{"local", "This machine", false}, {"c1", "Build box", false}, {"c2", "GPU", false}}},
      // A settings file edited by hand: an id taken by This machine or by an earlier
      // connection names nothing a click could open, and is left out.
      {"ids used twice",
       {ssh("local", "Sneaky", "me@x"), ssh("c1", "Build box", "me@box"), ssh("c1", "Copy", "me@copy"),
        ssh("c2", "GPU", "me@gpu")},
       "c1",
       {{"local", "This machine", false}, {"c1", "Build box", true}, {"c2", "GPU", false}}},
  };
  // EXPECT rather than ASSERT lets the later cases run after a failure; the streamed name says
  // which one failed.
  for (const auto& c : cases) EXPECT_EQ(connection_menu_entries(c.saved, c.current), c.expected) << c.name;
}

class ConnectionMenuTest : public MenusTest {
 protected:
  // Looks the submenu up again on each call, so a check sees the latest rebuild or click. The
  // lookup is dereferenced unchecked: a test without a menu must not call this.
  Strings submenu() { return marks(*menus->items(kConnectionSubmenuId)); }
  // Changes the settings only. The tests drive refresh_connection_menu afterwards to bring the
  // submenu into line.
  void save_connections() {
    edit_settings(*state, [](Settings& s) {
      s.connections = {ssh("c1", "Build box", "me@box"), ssh("c2", "GPU", "me@gpu")};
    });
  }
};

TEST_F(ConnectionMenuTest, ARefreshRebuildsTheSubmenuAndTellsThePage) {
  EXPECT_EQ(submenu(), (Strings{"[x] connect:local This machine", "---", "manage-connections Manage Connections…"}));
  save_connections();
  // The rig's current_connection_id hook answers from this field, so it has to be set before the
  // refresh.
  current_connection = "c2";  // being opened counts as current
  drive(refresh_connection_menu(state));
  EXPECT_EQ(submenu(), (Strings{"[ ] connect:local This machine", "[ ] connect:c1 Build box", "[x] connect:c2 GPU", "---",
                                "manage-connections Manage Connections…"}));
  EXPECT_EQ(actions(), (Strings{"tell_page_connections"}));
  current_connection.reset();
  drive(refresh_connection_menu(state));
  EXPECT_EQ(submenu()[0], "[x] connect:local This machine");
  // Three connections, the separator and the manage item: a second refresh replaces the entries
  // and does not add to them.
  EXPECT_EQ(submenu().size(), 5u);
}

TEST_F(ConnectionMenuTest, ThePageIsToldEvenWithoutAMenu) {
  make_state(settled());
  // SetUp put its hooks on the earlier state, so the one this test listens to is set again on the
  // new state.
  state->services.tell_page_connections = [this](StatePtr) { started->add("tell_page_connections"); };
  drive(refresh_connection_menu(state));
  EXPECT_EQ(actions(), (Strings{"tell_page_connections"}));
}

TEST_F(ConnectionMenuTest, AClickBeforeReadyPutsTheMarkBackAndAtReadyOpensTheConnection) {
  save_connections();
  drive(refresh_connection_menu(state));
  actions();
  phase(ShellPhase::Booting);
  ASSERT_TRUE(menus->activate("connect:c1"));  // the click moves the mark at once
  EXPECT_EQ(submenu()[1], "[x] connect:c1 Build box");
  // Calls the hook directly because click() would also run and clear the tasks, and the next line
  // could not tell that none was started.
  on_menu_event(state, "connect:c1", env);
  EXPECT_TRUE(tasks.empty());
  // No task was run in between, so the hook call itself has to move the mark back, both setting
  // This machine's and clearing the clicked one.
  EXPECT_EQ(submenu()[0], "[x] connect:local This machine");
  EXPECT_EQ(submenu()[1], "[ ] connect:c1 Build box");

  phase(ShellPhase::Ready);
  std::vector<std::string> opened;
  // Only notes the id it is given, so the test sees what the click asked for without opening a
  // connection.
  state->services.open_connection = [&](StatePtr, std::string id) {
    opened.push_back(id);
    return done_now();
  };
  click("connect:c1");
  click("connect:local");
  // The hook gets the id without the menu's prefix, and This machine takes the same way as a saved
  // connection, under the id "local".
  EXPECT_EQ(opened, (Strings{"c1", "local"}));
}

TEST_F(ConnectionMenuTest, IdsUsedTwiceInTheSettingsLeaveTheSubmenuWhole) {
  edit_settings(*state, [](Settings& s) {
    s.connections = {ssh("c1", "Build box", "me@box"), ssh("local", "Sneaky", "me@x"), ssh("c1", "Copy", "me@copy")};
  });
  drive(refresh_connection_menu(state));
  // The first holder of an id keeps it: "Build box" stays and "Copy" goes, while "Sneaky" loses to
  // This machine's built-in "local".
  EXPECT_EQ(submenu(), (Strings{"[x] connect:local This machine", "[ ] connect:c1 Build box", "---",
                                "manage-connections Manage Connections…"}));
  // And the next refresh starts from what is there.
  edit_settings(*state, [](Settings& s) { s.connections = {ssh("c2", "GPU", "me@gpu")}; });
  drive(refresh_connection_menu(state));
  EXPECT_EQ(submenu(), (Strings{"[x] connect:local This machine", "[ ] connect:c2 GPU", "---",
                                "manage-connections Manage Connections…"}));
}

TEST(ConnectIds, TheTextAfterThePrefix) {
  EXPECT_EQ(parse_connect_id("connect:c1"), "c1");
  // The prefix alone still matches and gives an empty id, which is not the same as null; callers
  // have to tell the two apart.
  EXPECT_EQ(parse_connect_id("connect:"), "");
  EXPECT_EQ(parse_connect_id("connect"), std::nullopt);
  // The prefix must stand at the very start: "disconnect:c1" contains "connect:c1" and is still no
  // match.
  EXPECT_EQ(parse_connect_id("disconnect:c1"), std::nullopt);
}

}  // namespace
}  // namespace tessmerel::testing
