// The notice window and system notifications in a real desktop session (openbox, dunst on the
// private session bus): a plain note sized to its text at `main`'s corner, following `main`,
// cleared by its timer, waiting while `main` is minimised; inbox lines posted to the server
// only while the user looks elsewhere, and never with system notifications turned off.
#include <string>

#include <gtest/gtest.h>

#include "e2e/desktop_session.h"

namespace tessmerel::e2e {
namespace {

class NoticesE2E : public DesktopSessionE2E {
 protected:
  void show_note(const std::string& title, const std::string& body = {}, const std::string& link = {}) {
    Json request = {{"op", "show_notice"}, {"title", title}};
    if (!body.empty()) request["body"] = body;
    if (!link.empty()) request["link"] = link;
    ASSERT_TRUE(control(sock(), request)["ok"]) << app->log();
  }
  // Whether the notice shows `title` at `main`'s corner with that frame height.
  bool note_is(const std::string& title, int height) const {
    Json n = frame("notice");
    return notice_title() == title && n.is_object() && n["height"] == height && n["width"] == 400 &&
           at_corner(frame("main"), n);
  }
  // Shows the note and waits until it is drawn so. A busy machine may take longer than the
  // note's 8 seconds to draw it; then it is shown again, a few times.
  bool show_until(const std::string& title, const std::string& body, int height) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      show_note(title, body);
      if (poll_until([&] { return note_is(title, height); }, 12s)) return true;
    }
    return false;
  }
  std::string where() const {
    return "main " + frame("main").dump() + ", notice " + frame("notice").dump() + "\n" + app->log();
  }

  // One line of the tool's inbox stream, as `desktop notifications --json` prints it.
  void append_inbox_line(const Json& notification) {
    std::ofstream(tool_home() / "notifications.jsonl", std::ios::app)
        << Json{{"type", "notification.created"}, {"projectId", "p1"}, {"unread", 1}, {"notification", notification}}
               .dump()
        << "\n";
  }
  // The stand-in printed every line appended so far to the application's listener.
  bool inbox_lines_read() const {
    const auto size = fs::file_size(tool_home() / "notifications.jsonl");
    return poll_until(
        [&] {
          Json offset = Json::parse(read_file(tool_home() / "notifications.offset"), nullptr, false);
          return offset.is_number() && offset.get<std::uintmax_t>() >= size;
        },
        30s);
  }
};

TEST_F(NoticesE2E, APlainNoteFitsItsTextFollowsMainAndClearsItself) {
  write_settings();
  start_to_workbench();
  bring_back_main();

  // A one-line note is as short as a notice gets; a long text as tall.
  ASSERT_TRUE(show_until("Saved", "", 44)) << where();
  // Words, and a path with no place to break that must wrap all the same.
  std::string words;
  for (int i = 0; i < 12; ++i) words += "The local service restarts once no agent runs in it any more. ";
  ASSERT_TRUE(show_until("A long note", words + "/home/ada/" + std::string(400, 'p') + "/notes.md", 480)) << where();

  // `main` moved by the window manager's client: the note keeps to its corner. Its timer may
  // clear it on a slow machine before the check ends; then the check runs again with a new one.
  bool followed = false;
  for (int attempt = 0; attempt < 3 && !followed; ++attempt) {
    ASSERT_TRUE(show_until("Moving along", "", 44)) << where();
    const Json before = frame("main");
    const int x = attempt % 2 == 0 ? 40 : 120;
    ASSERT_EQ(xdotool("windowmove " + std::to_string(xid("main")) + " " + std::to_string(x) + " 30"), 0);
    poll_until([&] { return frame("main") != before && at_corner(frame("main"), frame("notice")); }, 20s);
    followed = frame("main") != before && at_corner(frame("main"), frame("notice"));
  }
  EXPECT_TRUE(followed) << where();

  // The note goes by itself.
  EXPECT_TRUE(poll_until([&] { return !has_window("notice"); }, 60s)) << where();

  // Shown while `main` is minimised, a note waits and comes up when `main` is back.
  minimize_main();
  show_note("While you were away");
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(has_window("notice")) << where();
  ASSERT_TRUE(control(sock(), Json{{"op", "restore"}})["ok"]);
  ASSERT_TRUE(wait_state("main", "focused", true)) << window_state("main").dump() << app->log();
  EXPECT_TRUE(poll_until([&] { return notice_title() == "While you were away"; }, 20s)) << where();
  // At `main`'s corner once `main` is back: openbox draws the frame on its way back from the
  // task bar at other places (the bottom of the screen), and a place read then is not `main`'s.
  EXPECT_TRUE(poll_until([&] { return at_corner(frame("main"), frame("notice")); }, 6s)) << where();
  // It took no focus from `main`, and the window manager reports `main` active.
  EXPECT_EQ(window_state("main")["focused"], true);
  EXPECT_EQ(active_window(), xid("main")) << root_property("_NET_ACTIVE_WINDOW");

}

// A taller note shown while `main` is minimised with a one-line note open: once `main` is back
// the open window grows and is placed again, its page already loaded and quick to measure, likely
// while openbox still slides `main` up from the bottom of the screen; `main` was never moved, so
// the configure at the end of the slide gives the place it had before it was minimised. The note
// ends at `main`'s corner. (Without the window layer reporting that place as a move the note
// stays where the passing frame put it whenever the page's measure also comes before the end of
// the slide: in some runs, depending on the machine's load.)
// A notice at its largest height keeps its buttons in view: a long text (an error message
// is cut at 600 characters) scrolls instead of pushing them out of the window.
TEST_F(NoticesE2E, ANoticeAtItsLargestKeepsItsButtonInView) {
  write_settings();
  start_to_workbench();
  bring_back_main();
  std::string message;
  while (message.size() < 600) message += "permission denied while reading /home/ada/.tessmerel/cache ";
  message.resize(600);
  const std::string button_in_view =
      "const b = document.querySelector('.ds-notice__action'); if (!b) return 'no button'; "
      "const r = b.getBoundingClientRect(); "
      "const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2); "
      "return r.bottom <= window.innerHeight && hit === b ? 'in view' : `at ${r.top}..${r.bottom} of ${window.innerHeight}`";
  for (const std::string& body : {message, std::string(600, 'W')}) {
    bool shown = false;
    for (int attempt = 0; attempt < 4 && !shown; ++attempt) {
      show_note("Couldn’t check for updates", body, "Try again");
      shown = poll_until([&] { return note_is("Couldn’t check for updates", 480); }, 12s);
    }
    ASSERT_TRUE(shown) << where();
    EXPECT_EQ(eval(sock(), button_in_view, "notice")["value"], "in view") << body.substr(0, 20);
  }
}

TEST_F(NoticesE2E, ANoteOpenWhileMainIsMinimisedEndsAtItsCornerOnceMainIsBack) {
  write_settings();
  start_to_workbench();
  bring_back_main();
  ASSERT_TRUE(show_until("Saved", "", 44)) << where();
  minimize_main();
  show_note("Back again", "The local service restarted while the window was away; nothing was lost.");
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(control(sock(), Json{{"op", "restore"}})["ok"]);
  ASSERT_TRUE(wait_state("main", "focused", true)) << window_state("main").dump() << app->log();
  EXPECT_TRUE(poll_until([&] { return notice_title() == "Back again"; }, 20s)) << where();
  EXPECT_TRUE(poll_until(
      [&] {
        const Json n = frame("notice");
        return n.is_object() && n["height"] > 44 && at_corner(frame("main"), n);
      },
      6s))
      << where();
}

TEST_F(NoticesE2E, InboxLinesReachTheServerOnlyWithoutFocus) {
  write_settings();
  start_to_workbench();
  bring_back_main();

  append_inbox_line({{"id", "n1"},
                     {"kind", "plan.ready"},
                     {"label", {{"ref", "T-1"}, {"title", "Seen in the window"}}},
                     {"actor", {{"harness", "claude"}}}});
  ASSERT_TRUE(inbox_lines_read()) << app->log();

  minimize_main();
  // A title that would be markup reaches the server escaped, as text.
  append_inbox_line({{"id", "n2"},
                     {"kind", "session.mentioned"},
                     {"label", {{"ref", "T-2"}, {"title", "<b>Bold</b> & co"}}},
                     {"actor", {{"name", "Grace"}}}});
  ASSERT_TRUE(poll_until([&] { return received_count("Grace mentioned you") == 1; }, 30s))
      << read_file(notification_server->log_path()) << app->log();
  const auto all = received();
  EXPECT_EQ(received_count("Claude finished the plan"), 0u) << read_file(notification_server->log_path());
  const auto mention = std::find_if(all.begin(), all.end(), [](const Received& r) { return r.summary == "Grace mentioned you"; });
  EXPECT_EQ(mention->body, "T-2 · &lt;b&gt;Bold&lt;/b&gt; &amp; co");
}

TEST_F(NoticesE2E, NoInboxLineReachesTheServerWithSystemNotificationsOff) {
  write_settings({{"osNotifications", false}});
  start_to_workbench();
  minimize_main();
  append_inbox_line({{"id", "n3"},
                     {"kind", "plan.ready"},
                     {"label", {{"title", "Quiet please"}}},
                     {"actor", {{"harness", "codex"}}}});
  ASSERT_TRUE(inbox_lines_read()) << app->log();
  // The line is in the application; give it ample time to post, which it must not.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(received().empty()) << read_file(notification_server->log_path());
}

// At two device pixels per unit the window manager frames in device pixels and GDK halves
// them: the notice is still 400 × 44 at `main`'s corner.
class ScaleTwoE2E : public NoticesE2E {
 protected:
  ScaleTwoE2E() { screen = "2400x1600x24"; }  // room for `main` at its least size, doubled
};

TEST_F(ScaleTwoE2E, ANoteSitsAtTheCornerOfMain) {
  sandbox->set_env("GDK_SCALE", "2");
  write_settings();
  start_to_workbench();
  bring_back_main();
  ASSERT_TRUE(show_until("Twice the pixels", "", 44)) << where();
  EXPECT_EQ(frame("notice")["scale"], 2);
}

}  // namespace
}  // namespace tessmerel::e2e
