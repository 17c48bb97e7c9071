/*
 * Checks usage events from their JSON properties up to the recorder that queues them, by comparing
 * exact text, counts and durations. record() queues an event as a record with its own id and the
 * recorder's run id, and usage_record_json writes such a record as text. The queue, the sender
 * state and the focus total sit in one state, which the tests read and change through with_state.
 * Steps in the recorder tests build on each other, so their order matters.
 */
#include "shell/core/usage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

namespace tessmerel {
namespace {

using namespace std::chrono;
using cli::ErrorCategory;

std::string props(UsageEvent e) { return usage_properties(e).dump(); }

TEST(UsageProperties, CapsAndOptionalKeys) {
  struct Case { const char* name; UsageEvent event; const char* json; };
  // A cold start over 600000 ms loses its key, whereas other long spans are cut to a cap: 90000 s
  // becomes 86400000 ms (one day), and 730 days, or 1051200 minutes, becomes 525600. Minutes round
  // down, so 59 s gives 0. A version that fails the filter drops only its own key.
  const Case cases[] = {
      {"cold start at the limit", usage::AppLaunched{false, true, milliseconds(600000)},
       R"({"cold_start_ms":600000,"first_run":true,"trigger":"user"})"},
      {"cold start past the limit is left out", usage::AppLaunched{true, false, milliseconds(600001)},
       R"({"first_run":false,"trigger":"deep_link"})"},
      {"first-run step with everything, keys sorted",
       usage::FirstRunStepEvent{FirstRunStep::CliInstall, FirstRunStepResult::Failed, ErrorCategory::Timeout,
                                seconds(90000)},
       R"({"duration_ms":86400000,"error_code":"timeout","result":"failed","step":"cli_install"})"},
      {"sign-in duration capped", usage::SignInCompleted{SignInVia::Retry, seconds(100000)},
       R"({"duration_s":86400,"via":"retry"})"},
      {"heartbeat under a minute", usage::AppHeartbeat{seconds(59), seconds(10)},
       R"({"focused_minutes":0,"minutes":0})"},
      {"heartbeat of two years", usage::AppHeartbeat{hours(24 * 730), seconds(0)},
       R"({"focused_minutes":0,"minutes":525600})"},
      {"update failed without a target", usage::UpdateFailed{"1.2.4", std::nullopt, ErrorCategory::Network},
       R"({"component":"app","error_code":"network","from":"1.2.4"})"},
      {"update installed with a bad version", usage::UpdateInstalled{"v1.2.4", "1.3.0"},
       R"({"component":"app","to":"1.3.0"})"},
      {"space switch", usage::SpaceSwitched{SpaceSwitchVia::HostLink}, R"({"to":"local","via":"host_link"})"},
      {"project added", usage::ProjectAdded{true}, R"({"initialized":true,"source":"app_folder"})"},
      {"no properties", usage::DaemonRestarted{}, R"({})"},
  };
  for (const auto& c : cases) EXPECT_EQ(props(c.event), c.json) << c.name;
}

TEST(UsageProperties, VersionTextFilter) {
  for (const char* ok : {"1.2.4", "01.2.3", "1.2.4-beta.1+build.7", "99999.0.0"}) {
    EXPECT_EQ(check_version_text(ok), std::optional<std::string>(ok)) << ok;
  }
  // Six digits in one part fail where the five of 99999 pass, and a '-' or '+' needs text after
  // it.
  for (const char* bad : {"1.2", "v1.2.4", "1.2.123456", "1.2.4-", "1.2.4+", "1.2.4.5", "",
                          "1.2.4-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "1.2.4-a_b"}) {
    EXPECT_FALSE(check_version_text(bad)) << bad;
  }
  EXPECT_FALSE(check_version_text(std::string(33, '1')));
}

TEST(UsageRecords, FormatIdsAndTimes) {
  const auto t = system_clock::time_point(milliseconds(1765612453123));  // 2025-12-13T07:54:13.123Z
  EXPECT_EQ(format_occurred_at(t), "2025-12-13T07:54:13.123Z");
  EXPECT_EQ(format_occurred_at(system_clock::time_point(seconds(-5))), "1970-01-01T00:00:00.000Z");

  const std::string id = new_uuid_v7(t);
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '7');
  // Index 19 starts the fourth group, whose top two bits are the UUID variant 10, which leaves
  // only 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  // 1765612453123 is 019b16b3fd03 in hex; 13 characters cover those 12 digits and the hyphen after
  // the eighth.
  EXPECT_EQ(id.substr(0, 13), "019b16b3-fd03");  // 48-bit millisecond time stamp
  EXPECT_NE(new_uuid_v7(t), id);

  UsageEventRecord r{"id-1", "daemon.restarted", "2025-12-13T07:54:13.123Z", "run-1", nlohmann::json::object()};
  EXPECT_EQ(usage_record_json(r),
            R"({"id":"id-1","name":"daemon.restarted","occurredAt":"2025-12-13T07:54:13.123Z","surface":"desktop","runId":"run-1","properties":{}})");
}

TEST(UsageRecorderQueue, CapsWakesAndDropsByState) {
  std::atomic<int> wakes = 0;
  UsageRecorder rec(true, [&] { ++wakes; });
  for (int i = 0; i < 150; ++i) rec.record(usage::DaemonRestarted{});
  EXPECT_EQ(wakes, 0) << "no wake while waiting for a tool";

  rec.with_state([](auto& s) { s.sender_state = UsageSenderState::Ready; });
  rec.record(usage::LinkOpened{LinkKind::Docs});
  EXPECT_EQ(wakes, 1);

  std::string first_id = rec.with_state([](auto& s) { return s.queue.front().id; });
  // With the 151 before, 211 events have been recorded: the queue must stand at its limit, and the
  // oldest record, whose id was kept above, must be gone.
  for (int i = 0; i < 60; ++i) rec.record(usage::DaemonRestarted{});
  rec.with_state([&](auto& s) {
    EXPECT_EQ(s.queue.size(), UsageRecorder::kLimit);
    EXPECT_NE(s.queue.front().id, first_id);
    std::set<std::string> ids;
    for (const auto& r : s.queue) {
      ids.insert(r.id);
      EXPECT_EQ(r.run_id, rec.run_id());
    }
    EXPECT_EQ(ids.size(), s.queue.size());
  });

  rec.with_state([](auto& s) { s.sender_state = UsageSenderState::Off; s.queue.clear(); });
  rec.record(usage::DaemonRestarted{});
  EXPECT_TRUE(rec.with_state([](auto& s) { return s.queue.empty(); }));
}

TEST(UsageRecorderFocus, CountsTimeWhileAnyWindowHasFocus) {
  const auto t0 = steady_clock::time_point(seconds(1000));
  UsageRecorder rec(false, {}, t0);
  rec.focus_changed("main", false, t0 + seconds(10));
  rec.focus_changed("settings", true, t0 + seconds(20));
  rec.focus_changed("main", true, t0 + seconds(25));
  // main has had focus since 25 s, so the span that began at 20 s goes on, and the 5 s both
  // windows shared count once.
  rec.focus_changed("settings", false, t0 + seconds(30));
  rec.with_state([&](auto& s) {
    EXPECT_EQ(add_focused_time(s, t0 + seconds(40)), seconds(30));  // 10 s + 20 s so far
    // The call before did not bank its open span: the stored total is still 10 s, and t0 + 5 s
    // lies before the mark at 20 s.
    EXPECT_EQ(add_focused_time(s, t0 + seconds(5)), seconds(10));   // a span before the mark counts 0
  });
}

}  // namespace
}  // namespace tessmerel
