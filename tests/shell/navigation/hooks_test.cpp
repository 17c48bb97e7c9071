#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>

#include "shell/navigation/navigation_fixture.h"
#include "shell/core/sign_ins.h"
#include "platform/services/log.h"
#include "settings/held_saves.h"

namespace tessmerel::testing {
namespace {

using platform::PageLoadEvent;
using namespace std::chrono_literals;

bool contains(const std::vector<std::string>& v, const std::string& e) { return std::find(v.begin(), v.end(), e) != v.end(); }

// Opened as binary so that the bytes come back unchanged; the log test compares a later reading of
// the file with an earlier one as an exact prefix.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One address reported twice, first by a sub-frame and then by the main frame. The two flags are
// the answers expected from navigate, where true lets the load go on.
struct FrameCase {
  std::string url;
  bool sub_frame_goes_on;     // the any-frame report
  bool main_frame_loads;      // the main frame's own report
  std::vector<std::string> opened;  // by the main frame's report
  std::vector<std::string> noted;   // by the main frame's report
};

TEST_F(NavigationTest, SubFramesNeverActAndTheMainFramesReportActsOnce) {
  make_ready();
  const std::vector<FrameCase> cases = {
      {"https://docs.example/page", true, false, {"https://docs.example/page"}, {}},
      {"mailto:someone@example.test", true, false, {"mailto:someone@example.test"}, {}},
      {"tessmerel://auth/done", true, false, {}, {"sign-in check"}},
      {"tessmerel://auth/logout", true, false, {}, {"sign out:current:host_link"}},
      {"tessmerel://nowhere", false, false, {}, {}},
      {"data:text/html,<p>x</p>", false, false, {}, {}},
      {"file:///etc/passwd", false, false, {}, {}},
      {"http://127.0.0.1:4242/o/team1/x", true, true, {}, {}},
      {"about:blank", true, true, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    clock.advance(kUnclickedOpenSpacing);  // the browser opens for one page navigation in 5 s
    // The opener keeps its list across cases, so each case compares only the entries added after
    // this count.
    const std::size_t before = opener->opened().size();
    EXPECT_EQ(navigate(c.url, false), c.sub_frame_goes_on);
    EXPECT_EQ(opener->opened().size(), before);
    EXPECT_EQ(settle(), std::vector<std::string>{});

    EXPECT_EQ(navigate(c.url, true), c.main_frame_loads);
    const std::vector<std::string> opened(opener->opened().begin() + before, opener->opened().end());
    EXPECT_EQ(opened, c.opened);
    // wait_noted waits for a given number of notes and so cannot show that none came; an empty
    // expectation goes through settle instead.
    EXPECT_EQ(c.noted.empty() ? settle() : wait_noted(c.noted.size()), c.noted);
  }
}

TEST_F(NavigationTest, BlockedNavigationsAreLoggedWithTheirOriginOnly) {
  make_ready();
  LogCapture logs(log_shell());
  EXPECT_FALSE(navigate("data:text/html,secret", false));
  EXPECT_FALSE(navigate("tessmerel-app://elsewhere/x?token=secret", true));
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "warning blocked data://: a scheme the app does not open",
                              "warning blocked tessmerel-app://elsewhere: a tessmerel-app:// URL that is not the app"}));
}

// A page may hand us an address of any length. Its refusal's line stays short enough that the
// log file (40,000 bytes, begun anew when a line would pass that) keeps the lines before it,
// and it still names the origin it refused.
TEST_F(NavigationTest, AVeryLongAddressDoesNotPushTheEarlierLinesOutOfTheLogFile) {
  make_ready();
  // The log set-up is global to the process. A destructor puts the default back even when an
  // ASSERT leaves the test early, and it runs before the fixture itself is torn down.
  struct Restore {
    ~Restore() { log::init(log::LogConfig{}); }
  } restore;
  auto config = log::default_config(dir / "logs");
  config.to_stdout = false;
  config.file.writer = TESSMEREL_LOG_WRITER;
  log::init(config);
  const std::filesystem::path file = dir / "logs" / "Tessmerel.log";
  // With 100,000 characters the host alone is longer than the 40,000 bytes the file may hold, so
  // writing it whole would start the file anew and lose the earlier lines.
  const std::string host(100000, 'h');
  struct Case {
    std::string url;
    bool main_frame;
    std::string named;  // how the line starts to name the address
  };
  const std::vector<Case> cases = {
      {"tessmerel://" + host + "/x?token=secret", true, "blocked tessmerel://hhhh"},
      {"tessmerel://" + host, false, "blocked tessmerel://hhhh"},
      {"tessmerel-app://" + host + "/index.html", true, "blocked tessmerel-app://hhhh"},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters, or each failure message would carry the whole address.
    SCOPED_TRACE(c.url.substr(0, 40));
    log_shell().warn("a line written before");
    // The file is read directly from disk, so the line must have been written out first; without
    // the flush, before could lack it and the comparison would prove nothing.
    ASSERT_TRUE(log::flush_file(std::chrono::seconds(10)));
    const std::string before = read_text(file);
    ASSERT_NE(before.find("a line written before"), std::string::npos);
    EXPECT_FALSE(navigate(c.url, c.main_frame));
    ASSERT_TRUE(log::flush_file(std::chrono::seconds(10)));
    const std::string after = read_text(file);
    EXPECT_TRUE(after.starts_with(before)) << after.size() << " bytes: " << after.substr(0, 200);
    // If the file was begun anew there is no common prefix to cut off, so the whole text is
    // searched and the remaining checks still report something useful.
    const std::string added = after.starts_with(before) ? after.substr(before.size()) : after;
    EXPECT_NE(added.find(c.named), std::string::npos) << added.substr(0, 200);
    EXPECT_EQ(added.find("secret"), std::string::npos);
    // Three refusals below 5,000 bytes each add less than 15,000 in total, so the cases together
    // stay well within the file's 40,000.
    EXPECT_LT(added.size(), 5000u);
  }
}

// The system's opener names the address it could not open in its failure; the log line gets
// the address's origin only (a mail address, or a web address whose query holds a secret, would
// otherwise reach the log whole). A desktop without handlers here: the opener fails.
TEST_F(NavigationTest, AnAddressTheBrowserCannotTakeIsLoggedWithItsOriginOnly) {
  const std::filesystem::path empty = dir / "no-handlers";
  std::filesystem::create_directories(empty);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* v : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"}) {
    // The value is copied into a string before setenv runs, because the pointer from getenv may no
    // longer be valid after the variable changes. nullopt records that the variable was not set,
    // which is different from set but empty.
    const char* was = std::getenv(v);
    saved.emplace_back(v, was ? std::optional<std::string>(was) : std::nullopt);
    ::setenv(v, empty.c_str(), 1);
  }
  // Holds a reference to saved, so saved has to be declared first and outlive it. Variables that
  // were not set before are removed again rather than left empty.
  struct Restore {
    std::vector<std::pair<std::string, std::optional<std::string>>>& saved;
    ~Restore() {
      for (const auto& [name, value] : saved)
        value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }
  } restore{saved};
  // Replaces the fixture's recording opener with the system's own, so the failure text checked
  // below is a real one.
  app.services().opener = platform::make_system_opener();
  make_ready();
  LogCapture logs(log_shell());
  // The answer is false although the opener fails: an address meant for the browser does not load
  // in the main window instead.
  EXPECT_FALSE(navigate("mailto:someone@example.test?subject=secret", true));
  EXPECT_FALSE(navigate("https://docs.example/reset?token=secret", true));
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("error could not open the browser: ")) << lines[0];
  EXPECT_NE(lines[0].find("mailto://"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("https://docs.example"), std::string::npos) << lines[1];
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("someone"), std::string::npos) << line;
    EXPECT_EQ(line.find("/reset"), std::string::npos) << line;
  }
}

TEST_F(NavigationTest, LinksClickedInMainCarryThePagesSource) {
  make_ready();
  auto& s = state->services;
  std::vector<std::string> sources;
  // Stands in for the sign-in and notes only how it was reached, so the test can read the source
  // of the link from the usage text.
  s.run_sign_in = [&](StatePtr, std::optional<std::string>, std::optional<SignInIntent>, SignInVia via) {
    started->add(std::string(usage_text(via)));
    return done_now();
  };
  // This machine's page, then the hosted workspace (no workbench page key).
  on_page_load(state, PageLoadEvent::Committed, std::string(kLocal) + "/o/team1");
  // Committing a local page leaves a note of its own, "page connections". It is drained here so
  // that wait_noted(1) returns the sign-in.
  settle();
  EXPECT_FALSE(navigate("tessmerel://auth/login", true));
  EXPECT_EQ(wait_noted(1), (std::vector<std::string>{"sign_in_screen"}));
  EXPECT_EQ(page_link_source(*state), LinkSource::LocalPage);
  on_page_load(state, PageLoadEvent::Committed, std::string(kHosted) + "/workspace");
  EXPECT_EQ(page_link_source(*state), LinkSource::OtherPage);
}

TEST_F(NavigationTest, NewWindowsNeverOpenButKnownPlacesLoadInMain) {
  make_ready();
  LogCapture logs(log_shell());
  on_new_window(state, {"https://docs.example/x", true});
  EXPECT_EQ(opener->opened(), std::vector<std::string>{"https://docs.example/x"});
  // One click may open one window. Moving the time on makes the next request count as a new click;
  // otherwise it would be refused for that reason and not for its address.
  a_while_later();
  on_new_window(state, {"about:blank", true});
  a_while_later();
  on_new_window(state, {std::string(kLocal) + "/o/team2", true});
  // The load in the main window is still pending after the hook returns, so the address is read
  // only once pending work has run.
  app.run_pending();
  EXPECT_EQ(main_address(), std::string(kLocal) + "/o/team2");
  EXPECT_EQ(opener->opened().size(), 1u);
  EXPECT_TRUE(contains(logs.lines(), "warning ignored a new window for about://"));
  EXPECT_EQ(app.window_labels(), std::vector<std::string>{"main"});
}

// A new window no click asked for (window.open or a target=_blank link clicked by a script) may
// come from any frame of the page, foreign ones too, which cannot be told apart here: it sets
// nothing off. The same requests with the user's click act.
TEST_F(NavigationTest, NewWindowsNoClickAskedForSetNothingOff) {
  make_ready();
  const std::string local = std::string(kLocal) + "/o/team2";
  struct Case {
    std::string url;
    std::vector<std::string> opened;  // with a click
    std::vector<std::string> noted;   // with a click
    std::string main_after;           // with a click
  };
  const std::vector<Case> cases = {
      {"https://ads.example/spam", {"https://ads.example/spam"}, {}, std::string(kLocal) + "/o/team1"},
      {"mailto:someone@example.test", {"mailto:someone@example.test"}, {}, std::string(kLocal) + "/o/team1"},
      {"tessmerel://auth/logout", {}, {"sign out:current:host_link"}, std::string(kLocal) + "/o/team1"},
      {local, {}, {}, local},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Each case starts from the same page, because the local address in the last one moves the
    // main window to /o/team2.
    app.window("main")->url = std::string(kLocal) + "/o/team1";
    LogCapture logs(log_shell());
    const std::size_t before = opener->opened().size();
    a_while_later();
    on_new_window(state, {c.url, false});
    app.run_pending();
    EXPECT_EQ(opener->opened().size(), before);
    EXPECT_EQ(settle(), std::vector<std::string>{});
    EXPECT_EQ(main_address(), std::string(kLocal) + "/o/team1");
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"warning ignored a new window for " + url_origin_text(c.url) +
                                                     " that no click asked for"});

    // No time passes between the two requests, so this also shows that the refused one did not use
    // up the click's single window.
    on_new_window(state, {c.url, true});
    app.run_pending();
    EXPECT_EQ(std::vector<std::string>(opener->opened().begin() + before, opener->opened().end()), c.opened);
    EXPECT_EQ(c.noted.empty() ? settle() : wait_noted(c.noted.size()), c.noted);
    EXPECT_EQ(main_address(), c.main_after);
  }
  EXPECT_EQ(app.window_labels(), std::vector<std::string>{"main"});
}

// The engine counts every window.open made while a click is handled as the click's: a page
// looping over window.open in one click handler (or without a click at all) opens one window
// and writes one log line a second, not hundreds of each.
TEST_F(NavigationTest, OneClickOpensOneWindowAndALoopCannotFloodTheLog) {
  make_ready();
  LogCapture logs(log_shell());
  // Request 0 opens the browser, request 1 is refused and logged, and requests 2 to 199 are
  // refused without a line. The second loop is refused for another reason but adds no line either,
  // so both kinds of refusal share the limit of one line a second.
  for (int i = 0; i < 200; ++i) on_new_window(state, {"https://ads.example/" + std::to_string(i), true});
  for (int i = 0; i < 200; ++i) on_new_window(state, {"https://ads.example/quiet", false});
  app.run_pending();
  EXPECT_EQ(opener->opened(), std::vector<std::string>{"https://ads.example/0"});
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{"warning ignored a new window for https://ads.example: the click that asked for it "
                                     "opened one already"});

  a_while_later();  // the next click
  on_new_window(state, {std::string(kLocal) + "/o/team2", true});
  // The local page that loaded in the main window has already used this click, so the browser is
  // not opened and its list stays at one entry.
  on_new_window(state, {"https://ads.example/again", true});
  app.run_pending();
  EXPECT_EQ(main_address(), std::string(kLocal) + "/o/team2");
  EXPECT_EQ(opener->opened().size(), 1u);
  // The next line says how many were left out: the 198 further refusals of the first click and
  // the 200 that no click asked for.
  ASSERT_EQ(logs.lines().size(), 2u);
  EXPECT_EQ(logs.lines()[1],
            "warning ignored a new window for https://ads.example: the click that asked for it opened one already "
            "(398 more like it left out)");
  EXPECT_EQ(app.window_labels(), std::vector<std::string>{"main"});
}

// A web address in a sub-frame loads in place and opens nothing; the same address in the main
// frame is stopped and goes to the browser. Mail addresses are refused from either frame, unlike
// in the main window, where they are handed to the opener.
TEST_F(NavigationTest, SettingsWindowOpensWebLinksInTheBrowserAndRefusesTheRest) {
  make_ready();
  auto link = [&](const std::string& url, bool main_frame) {
    return on_settings_link(state, platform::NavigationRequest{url, main_frame, true});
  };
  EXPECT_TRUE(link("tessmerel-app://shell/index.html#/settings", true));
  EXPECT_TRUE(link("https://docs.example/help", false));
  EXPECT_TRUE(opener->opened().empty());
  EXPECT_FALSE(link("https://docs.example/help", true));
  EXPECT_FALSE(link("mailto:someone@example.test", false));
  EXPECT_FALSE(link("mailto:someone@example.test", true));
  EXPECT_EQ(opener->opened(), std::vector<std::string>{"https://docs.example/help"});
}

TEST_F(NavigationTest, PageStartsKeyOnlyThisMachinesPageAndOnlyAtTheCommit) {
  make_ready();
  // Returns the key by value, so first keeps the old key while later commits replace the one in
  // nav_state.
  auto key = [&] { return state->nav_state.read()->page_key; };
  on_page_load(state, PageLoadEvent::Committed, std::string(kLocal) + "/o/team1");
  const auto first = key();
  ASSERT_TRUE(std::holds_alternative<PageKeyKeyed>(first));
  const std::string text = std::get<PageKeyKeyed>(first).key;
  EXPECT_EQ(text.size(), 32u);
  // Upper-case digits are ruled out separately because isxdigit accepts them too.
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
  EXPECT_EQ(settle(), std::vector<std::string>{"page connections"});

  // A refused external link starts a load that never commits: nothing of the page changes.
  lock_shell_state(*state)->pending_local_url = "/o/team9";
  lock_shell_state(*state)->agent_dock_pending = true;
  // Started and Finished come without a Committed between them. The key, the pending address, the
  // dock request and the notes must stay as they were, though the address is that of the page on
  // show.
  on_page_load(state, PageLoadEvent::Started, std::string(kLocal) + "/o/team1");
  on_page_load(state, PageLoadEvent::Finished, std::string(kLocal) + "/o/team1");
  EXPECT_EQ(key(), first);
  EXPECT_EQ(lock_shell_state(*state)->pending_local_url, "/o/team9");
  EXPECT_TRUE(lock_shell_state(*state)->agent_dock_pending);
  EXPECT_TRUE(settle().empty());

  on_page_load(state, PageLoadEvent::Committed, std::string(kLocal) + "/o/team1");
  // The address is the same as before, so the new key belongs to the commit and not to the
  // address: a reload gets a fresh one.
  EXPECT_NE(key(), first);
  on_page_load(state, PageLoadEvent::Committed, std::string(kHosted) + "/workspace");
  EXPECT_TRUE(std::holds_alternative<PageKeyNone>(key()));
  state->nav_state.write()->distant_origin = parse_url(std::string(kDistant) + "/");
  // A distant workbench gets PageKeyUnkeyed, while the hosted page above got PageKeyNone.
  // distant_origin is set before this commit, which is when the page is classed.
  on_page_load(state, PageLoadEvent::Committed, std::string(kDistant) + "/x");
  EXPECT_TRUE(std::holds_alternative<PageKeyUnkeyed>(key()));
  EXPECT_EQ(state->nav_state.read()->page_class, OriginClass::DistantWorkbench);
}

TEST_F(NavigationTest, FinishedLocalPagesKeepThePathAndTheLastOrganisation) {
  make_ready();
  // Sends the full order of events. Committed cannot be left out: a Finished without it changes
  // nothing, as the test before this one shows.
  auto finish = [&](const std::string& path) {
    on_page_load(state, PageLoadEvent::Started, std::string(kLocal) + path);
    on_page_load(state, PageLoadEvent::Committed, std::string(kLocal) + path);
    on_page_load(state, PageLoadEvent::Finished, std::string(kLocal) + path);
  };
  lock_shell_state(*state)->main_space = MainSpace::ShellPage;
  {
    // The organisation is remembered at once; the file is written without the main thread
    // waiting for the disk.
    std::future<void> running;
    // Saves to this directory are held until the block ends. running is declared earlier so that
    // it is destroyed later: if the page load did hang on the disk, held lets go first and the
    // load can finish.
    testing::HeldSaves held(dir);
    ASSERT_TRUE(testing::returns_within([&] { finish("/o/team1/projects?page=x"); }, 5s, running))
        << "the page load waited for the settings file";
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
  }
  EXPECT_EQ(lock_shell_state(*state)->main_space, MainSpace::LocalWorkbench);
  EXPECT_EQ(lock_shell_state(*state)->local_path, "/o/team1/projects?page=x");
  EXPECT_EQ(snapshot_settings(*state).last_context, "team1");
  // The save runs in the background once it is released, so the file is read only after the queue
  // has emptied.
  ASSERT_TRUE(state->current_settings.wait_for_queued_saves(20s));
  const auto saved = read_file(dir / "settings.json");
  EXPECT_NE(saved.find("\"team1\""), std::string::npos) << saved;
  EXPECT_TRUE(contains(wait_noted(2), "account refresh"));

  // With the file gone, any further save would create it again; that makes a needless save for the
  // unchanged organisation visible.
  std::filesystem::remove(dir / "settings.json");
  finish("/o/team1");
  ASSERT_TRUE(state->current_settings.wait_for_queued_saves(20s));
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));  // nothing changed, nothing saved
  finish("/");
  // "/" names no organisation, so the remembered one is cleared rather than kept from the page
  // before.
  EXPECT_EQ(snapshot_settings(*state).last_context, std::nullopt);
  settle();

  // `main` was sent to another path: the page that finished first only passes it on.
  lock_shell_state(*state)->pending_local_url = "/o/team2";
  finish("/");
  app.run_pending();
  EXPECT_EQ(main_address(), std::string(kLocal) + "/o/team2");
  // Not /o/team2 yet: the main window was only sent there, and its path is recorded when that page
  // finishes. The pending address is cleared, so it is passed on once.
  EXPECT_EQ(lock_shell_state(*state)->local_path, "/");
  EXPECT_FALSE(lock_shell_state(*state)->pending_local_url);
}

TEST_F(NavigationTest, AgentDockOpensAfterTheLocalPageFinishes) {
  make_ready();
  lock_shell_state(*state)->agent_dock_pending = true;
  on_page_load(state, PageLoadEvent::Committed, std::string(kLocal) + "/");
  on_page_load(state, PageLoadEvent::Finished, std::string(kLocal) + "/");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The event is sent to the page twice, and the second script may come some time after the
  // finish. The loop keeps running pending work until both are there, and gives up after 20
  // seconds so that a missing one fails the comparison below instead of hanging.
  while (app.window("main")->scripts.size() < 2 && std::chrono::steady_clock::now() < until) {
    app.run_pending();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(app.window("main")->scripts,
            std::vector<std::string>(2, "window.dispatchEvent(new CustomEvent('tessmerel:open-agent-dock'))"));
  EXPECT_FALSE(lock_shell_state(*state)->agent_dock_pending);
}

// Handoff and login pages change neither the space nor the retry mark. /settings switches to the
// hosted workspace and clears the mark but keeps the old path, and a page under /workspace
// replaces the path as well.
TEST_F(NavigationTest, FinishedHostedPages) {
  make_ready();
  sign_in_to({{"Acme", "ada", "org_acme"}});
  auto finish = [&](const std::string& path) {
    on_page_load(state, PageLoadEvent::Committed, std::string(kHosted) + path);
    on_page_load(state, PageLoadEvent::Finished, std::string(kHosted) + path);
  };
  lock_shell_state(*state)->hosted_path = "/workspace/old";
  // Set beforehand so that the test can tell which finished page clears it: still true after
  // /login, false after /settings.
  state->nav_state.write()->hosted_login_retried = true;
  finish("/cli/handoff/abc");
  finish("/login");
  EXPECT_EQ(lock_shell_state(*state)->main_space, MainSpace::LocalWorkbench);
  EXPECT_TRUE(state->nav_state.read()->hosted_login_retried);
  finish("/settings");
  EXPECT_EQ(lock_shell_state(*state)->main_space, MainSpace::HostedWorkspace);
  EXPECT_EQ(lock_shell_state(*state)->hosted_path, "/workspace/old");
  EXPECT_FALSE(state->nav_state.read()->hosted_login_retried);
  finish("/workspace/x");
  EXPECT_EQ(lock_shell_state(*state)->hosted_path, "/workspace/x");
}

}  // namespace
}  // namespace tessmerel::testing
