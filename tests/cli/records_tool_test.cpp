/*
 * Feeds JSON text to the readers for agent lists, the tool's status and install answers, update
 * checks, usage results and notification events, and pins down which shapes they accept. A reader
 * returns either a record or an error, so a result that tests false means the text was refused.
 * Two constants hold a valid status and a valid event, and tests change a copy in one place to
 * show that this change alone causes the refusal. Update checks and events also have a positional
 * array form, which must give a record equal to the one from the object form.
 */
#include <gtest/gtest.h>

#include <string>

#include "cli/records/agents.h"
#include "cli/records/answer.h"
#include "cli/records/inbox.h"
#include "cli/records/self.h"
#include "cli/records/updates.h"
#include "cli/records/usage.h"

namespace tessmerel::cli {
namespace {

TEST(AgentsReaders, ListingAndStopAnswers) {
  auto empty = read_desktop_agents("{}");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, DesktopAgents{});

  // 4294967295 is 2^32 - 1, the largest 32-bit unsigned value, so the count must survive without
  // wrapping or turning negative.
  auto list = read_desktop_agents(R"({"daemonVersion":"1.1.5","terminals":4294967295,"running":[
      {"id":"a1","label":"Fix","startedAt":"2026-01-01T10:00:00Z","context":"org:acme","ref":null}]})");
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->terminals, 4294967295u);
  ASSERT_EQ(list->running.size(), 1u);
  EXPECT_EQ(list->running[0].context, "org:acme");
  EXPECT_FALSE(list->running[0].ref);

  // Leaving out "running" is fine, as the empty object above shows, but null in its place is
  // refused. So are an entry with just an id and a label, a negative count and a fraction.
  for (const char* bad : {R"({"running":[{"id":"a","label":"l"}]})", R"({"terminals":-1})",
                          R"({"terminals":2.5})", R"({"running":null})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_desktop_agents(bad));
  }

  EXPECT_EQ(*read_desktop_agents_stop("{}"), DesktopAgentsStop{});
  EXPECT_EQ(*read_desktop_agents_stop(R"({"stopped":["a"],"failed":["b"]})"),
            (DesktopAgentsStop{{"a"}, {"b"}}));
  // List elements must already be strings; the number 1 is not converted to "1".
  EXPECT_FALSE(read_desktop_agents_stop(R"({"stopped":[1]})"));
}

// Tests edit copies of this text by searching for exact fragments, so a change of spacing or key
// order here can break them: replace throws std::out_of_range when find returns npos.
constexpr const char* kStatus = R"({"installed":true,"installMethod":"volta","version":"1.0.0",
  "releaseChannel":"stable","home":"/h","versions":[],"onPath":[{"path":"/usr/bin/tessmerel","managed":true}],
  "shadowed":false,"update":null})";

TEST(SelfReaders, StatusInstallRegisterUninstall) {
  auto status = read_self_status(kStatus);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->install_method, InstallMethod::Volta);
  // An absent "current" and a null "update" both read as empty optionals.
  EXPECT_FALSE(status->current);
  EXPECT_FALSE(status->update);
  EXPECT_FALSE(status->on_path[0].real_path);
  EXPECT_TRUE(has_managed_entry(*status));

  // Unlike "running" in the agent list, "versions" is required: dropping the key fails, and so
  // does null. The length 14 covers the fragment with its trailing comma, which keeps the
  // remaining JSON well formed, so the missing key is what gets refused.
  std::string no_versions = kStatus;
  no_versions.replace(no_versions.find(R"("versions":[],)"), 14, "");
  EXPECT_FALSE(read_self_status(no_versions));
  std::string null_versions = kStatus;
  null_versions.replace(null_versions.find(R"("versions":[])"), 13, R"("versions":null)");
  EXPECT_FALSE(read_self_status(null_versions));
  // One badly typed field inside a list entry refuses the whole status instead of skipping that
  // entry.
  std::string bad_entry = kStatus;
  bad_entry.replace(bad_entry.find(R"("managed":true)"), 14, R"("managed":"yes")");
  EXPECT_FALSE(read_self_status(bad_entry));

  auto install = read_self_install_result(
      R"({"version":"1","current":"/c","installedBy":"desktop","pathSetup":"auto","pathChanged":null})");
  ASSERT_TRUE(install) << install.error();
  // "pathChanged" is null and "hint" is absent, and both end up empty.
  EXPECT_FALSE(install->path_changed);
  EXPECT_FALSE(install->hint);
  EXPECT_FALSE(read_self_install_result(R"({"version":"1","current":"/c","pathSetup":"auto"})"));

  auto reg = read_desktop_register_result(R"({"registered":true,"path":"/p","registration":
      {"appPath":"/a","version":"0.1.0","protocol":1,"registeredAt":"t"}})");
  ASSERT_TRUE(reg) << reg.error();
  EXPECT_EQ(reg->registration.protocol, 1u);
  EXPECT_FALSE(read_desktop_register_result(R"({"registered":true,"path":"/p","registration":null})"));

  // The pair differs only in "purged", which shows that the key has no default.
  EXPECT_TRUE(read_self_uninstall_result(R"({"removed":["/a"],"purged":false})"));
  EXPECT_FALSE(read_self_uninstall_result(R"({"removed":["/a"]})"));
}

TEST(UpdateCheckReader, ObjectAndArrayForms) {
  auto obj = read_update_check(R"({"current":"1.0.0","available":true,"latest":"1.1.0",
      "installMethod":"npm","releaseChannel":"beta","belowMinSupported":false})");
  ASSERT_TRUE(obj) << obj.error();
  EXPECT_EQ(obj->install_method, InstallMethod::Npm);
  EXPECT_FALSE(obj->notes_url);

  // Array fields go by position, so empty optionals need an explicit null to hold their place.
  // Eight elements are accepted, while the same list with seven is refused, although the object
  // form may leave out the notes URL.
  auto arr = read_update_check(R"(["1.0.0",true,"1.1.0","npm","beta",false,null,null])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(*arr, *obj);
  EXPECT_FALSE(read_update_check(R"(["1.0.0",true,"1.1.0","npm","beta",false,null])"));
  EXPECT_FALSE(read_update_check(R"({"current":"1.0.0","available":true,"installMethod":"npm",
      "releaseChannel":"beta"})"));
}

TEST(UsageReaders, TrackResultAndProjectAdded) {
  // "disabled" falls back to false when the key is missing, but the null below is refused: a
  // default covers absence, not a wrong type.
  EXPECT_EQ(*read_track_result(R"({"accepted":2,"rejected":1})"), (TrackResult{2, 1, false}));
  EXPECT_EQ(*read_track_result(R"({"accepted":0,"rejected":0,"disabled":true})"),
            (TrackResult{0, 0, true}));
  EXPECT_FALSE(read_track_result(R"({"accepted":0})"));
  EXPECT_FALSE(read_track_result(R"({"accepted":0,"rejected":0,"disabled":null})"));
  // The extra key "x" is ignored, so a tool that adds fields can still be read.
  EXPECT_EQ(read_project_added(R"({"id":"p","name":"n","directory":"/d","x":1})")->id, "p");
  EXPECT_FALSE(read_project_added(R"({"id":"p","name":"n"})"));
}

constexpr const char* kCreated =
    R"({"type":"notification.created","projectId":"p1","unread":3,"notification":
       {"id":"r1","kind":"plan.ready","label":{"title":"Plan"},"actor":{}}})";

TEST(NotificationEventReader, CreatedInObjectAndArrayForm) {
  auto first = read_notification_event(kCreated);
  ASSERT_TRUE(first) << first.error();
  const auto& created = std::get<NotificationEvent::Created>(first->event);
  EXPECT_EQ(created.project_id, "p1");
  EXPECT_EQ(created.unread, 3u);
  EXPECT_EQ(created.notification.label, (InboxLabel{std::nullopt, "Plan"}));
  EXPECT_EQ(created.notification.actor, InboxActor{});
  EXPECT_TRUE(created.notification.detail.value.empty());

  // JSON objects have no order, so the reader must cope with fields that arrive before the "type"
  // that says what they mean.
  auto tag_last = read_notification_event(
      R"({"projectId":"p1","unread":3,"notification":{"id":"r1","kind":"plan.ready",
          "label":{"title":"Plan"},"actor":{}},"type":"notification.created"})");
  ASSERT_TRUE(tag_last) << tag_last.error();
  EXPECT_EQ(*tag_last, *first);

  // The positional order is tag, project, notification, unread. The row has four elements and
  // leaves out the detail, which still equals the object form without one. In the label pair the
  // ref comes first, then the title.
  auto array = read_notification_event(
      R"(["notification.created","p1",["r1","plan.ready",[null,"Plan"],[null,null]],3])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(*array, *first);

  auto detail = read_notification_event(
      R"({"type":"notification.created","projectId":"p","unread":0,"notification":{"id":"r",
          "kind":"session.assigned","label":{"ref":"T-1","title":"t"},"actor":{"harness":"claude","name":null},
          "detail":{"questions":2,"questions":5,"by":"x"}}})");
  ASSERT_TRUE(detail) << detail.error();
  const auto& row = std::get<NotificationEvent::Created>(detail->event).notification;
  // Detail is free-form and the last duplicate wins: 2 is overwritten by 5. A duplicate key of the
  // event itself is refused, as the rejected lines below show.
  EXPECT_EQ(row.detail.value["questions"], 5);
  EXPECT_EQ(row.label.ref, "T-1");
  EXPECT_EQ(row.actor.harness, "claude");
}

TEST(NotificationEventReader, UnknownAndRejectedLines) {
  // With a tag it does not know, the reader accepts the line without judging the rest, so a null
  // notification or extra array elements do no harm.
  for (const char* unknown : {R"({"type":"","notification":null})", R"({"type":"notification.read"})",
                              R"(["other", 1, 2, 3, 4])"}) {
    SCOPED_TRACE(unknown);
    auto r = read_notification_event(unknown);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(std::holds_alternative<NotificationEvent::Unknown>(r->event));
  }
  std::string base = kCreated;
  // Swaps the first match of a fragment in a fresh copy of the base line, so the cases don't build
  // on one another.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = base;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Covers missing, repeated and mistyped tags, counts that are not plain non-negative integers
  // (even 1e3, whose value is whole), null where an object is due, a repeated id, two documents on
  // one line, and arrays that are too short.
  const std::string rejected[] = {
      R"({"type":"notification.created"})",
      R"({"projectId":"p"})",
      R"({"type":"notification.created","type":"notification.created"})",
      R"({"type":1})",
      replaced(R"("unread":3)", R"("unread":-1)"),
      replaced(R"("unread":3)", R"("unread":2.5)"),
      replaced(R"("unread":3)", R"("unread":1e3)"),
      replaced(R"("unread":3)", R"("unread":"3")"),
      replaced(R"("actor":{})", R"("actor":null)"),
      replaced(R"("label":{"title":"Plan"})", R"("label":null)"),
      replaced(R"("actor":{})", R"("actor":{},"detail":null)"),
      replaced(R"("actor":{})", R"("actor":{},"detail":[])"),
      replaced(R"("id":"r1")", R"("id":"r1","id":"r1")"),
      base + base,
      R"(["notification.created","p1",["r1","plan.ready",[null,"Plan"],[null]],3])",
      R"(["notification.created","p1",["r1","plan.ready",[null,"Plan"],[null,null]]])",
  };
  for (const std::string& line : rejected) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(read_notification_event(line));
  }
  // The counterpart of the refused counts: the same replacement with 0 passes, so the value was
  // the reason and not the edit.
  EXPECT_TRUE(read_notification_event(replaced(R"("unread":3)", R"("unread":0)")));
}

}  // namespace
}  // namespace tessmerel::cli
