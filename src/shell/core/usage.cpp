/*
 * Turns what happens in a run into stored usage records and measures how long a window had focus.
 * record() stamps an event with the wall clock, gets its name and properties from the free
 * functions above it and appends the result to the queue in Inner; usage_record_json writes such a
 * record as one JSON object. The queue, the sender state and the focus data share one mutex, and
 * focus spans are measured on the steady clock. add_focused_time takes no lock itself, so for live
 * state it belongs inside with_state.
 */
#include "shell/core/usage.h"

#include <array>
#include <ctime>
#include <random>

#include <fmt/format.h>

namespace tessmerel {

// The enumerator's number is the index, so each table lists its texts in the order of the
// enumerators: DaemonStart is 5 and gives "daemon_start". A new enumerator needs its text at the
// same position; the overloads below follow the same rule.
std::string_view usage_text(FirstRunStep v) {
  static constexpr std::string_view t[] = {"welcome",        "cli_install", "path_setup", "protocol_check",
                                           "register",       "daemon_start", "landed"};
  return t[static_cast<int>(v)];
}
std::string_view usage_text(FirstRunStepResult v) {
  static constexpr std::string_view t[] = {"ok", "failed", "skipped"};
  return t[static_cast<int>(v)];
}
std::string_view usage_text(SignInVia v) {
  static constexpr std::string_view t[] = {"app_menu", "sign_in_screen", "deep_link", "retry"};
  return t[static_cast<int>(v)];
}
std::string_view usage_text(SignOutVia v) {
  static constexpr std::string_view t[] = {"app_menu", "host_link", "deep_link"};
  return t[static_cast<int>(v)];
}
std::string_view usage_text(SpaceSwitchVia v) {
  static constexpr std::string_view t[] = {"menu", "host_link", "deep_link"};
  return t[static_cast<int>(v)];
}
std::string_view usage_text(CtaKind v) {
  static constexpr std::string_view t[] = {"sign_in", "manage_on_web"};
  return t[static_cast<int>(v)];
}
std::string_view usage_text(CtaPlacement v) {
  static constexpr std::string_view t[] = {"app_menu", "status_retry", "deep_link"};
  return t[static_cast<int>(v)];
}
std::string_view usage_text(LinkKind v) {
  static constexpr std::string_view t[] = {"docs", "changelog", "download", "github"};
  return t[static_cast<int>(v)];
}

// The name is picked by the event's position among the alternatives of UsageEvent, so both lists
// must be changed together and in the same order.
std::string_view usage_event_name(const UsageEvent& event) {
  static constexpr std::string_view names[] = {
      "app.installed",          "app.launched",         "app.heartbeat",        "app.quit",
      "app.first_run_step",     "auth.sign_in_started", "auth.sign_in_completed", "auth.sign_in_failed",
      "auth.sign_in_cancelled", "auth.signed_out",      "cta.clicked",          "app.space_switched",
      "project.added",          "link.opened",          "daemon.start_failed",  "daemon.restarted",
      "update.installed",       "update.failed"};
  // Stops the build when a kind is added without a name; two names in swapped order would still
  // compile.
  static_assert(std::size(names) == std::variant_size_v<UsageEvent>);
  return names[event.index()];
}

// Rounds down through whole seconds, so 119 s gives 1; zero and negative spans give 0, and the
// result stops at 525600.
std::uint64_t whole_minutes(Duration d) {
  if (d.count() <= 0) return 0;
  const auto minutes = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count()) / 60;
  return std::min<std::uint64_t>(minutes, 525600);
}

// A negative duration gives 0, not an empty optional; fractions are cut, so 1,999,999 ns gives 1.
std::optional<std::uint64_t> whole_millis(Duration d) {
  if (d.count() < 0) return 0;
  // nanoseconds fit in 64 bits for 292 years; a duration's whole milliseconds never overflow.
  return static_cast<std::uint64_t>(d.count()) / 1000000;
}

namespace {

// Too long a duration is reported as the cap itself, unlike the cold start below, which is then
// left out.
std::uint64_t capped_millis(Duration d, std::uint64_t cap) {
  auto ms = whole_millis(d);
  return (!ms || *ms > cap) ? cap : *ms;
}

// One pre-release or build part: 1 to 20 ASCII letters, digits, '-' or '.', so "rc.1" passes and
// "rc_1" does not.
bool ident_part_ok(std::string_view s) {
  if (s.empty() || s.size() > 20) return false;
  for (unsigned char c : s) {
    // isalnum depends on the C locale, so the test for c < 128 keeps the result to ASCII; the
    // unsigned type keeps high bytes from reaching isalnum as negative values.
    if (!(std::isalnum(c) && c < 128) && c != '-' && c != '.') return false;
  }
  return true;
}

std::string text(std::string_view s) { return std::string(s); }

}  // namespace

// Accepts three dotted groups of one to five digits with optional "-pre" and "+build" parts, at
// most 32 characters in all, and returns the text unchanged. "1.2.3-rc.1+7" passes; "1.2" and
// "v1.2.3" do not.
std::optional<std::string> check_version_text(std::string_view t) {
  if (t.empty() || t.size() > 32) return std::nullopt;
  std::string_view rest = t;
  std::optional<std::string_view> build, pre;
  // The build part is cut off before the search for '-', because it may hold a dash itself:
  // "1.2.3+a-b" has the build "a-b" and no pre-release part.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
  }
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    auto dot = rest.find('.', start);
    auto part = rest.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Empty groups are refused here, which covers "1..3", a trailing dot as in "1.2." and a text
    // that starts with '-' or '+'.
    if (part.empty() || part.size() > 5) return std::nullopt;
    for (unsigned char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts != 3) return std::nullopt;
  if (pre && !ident_part_ok(*pre)) return std::nullopt;
  if (build && !ident_part_ok(*build)) return std::nullopt;
  return std::string(t);
}

// Picks the branch by the event's type at compile time. Kinds without a branch, such as
// DaemonRestarted, give an empty object, and absent optional values leave their key out instead of
// writing null.
nlohmann::json usage_properties(const UsageEvent& event) {
  nlohmann::json p = nlohmann::json::object();
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        using namespace usage;
        if constexpr (std::is_same_v<T, AppLaunched>) {
          p["trigger"] = e.deep_link ? "deep_link" : "user";
          p["first_run"] = e.first_run;
          if (e.cold_start) {
            // A cold start above 600000 ms is dropped, not capped, so the key is missing then.
            if (auto ms = whole_millis(*e.cold_start); ms && *ms <= 600000) p["cold_start_ms"] = *ms;
          }
        } else if constexpr (std::is_same_v<T, AppHeartbeat>) {
          p["minutes"] = whole_minutes(e.span);
          p["focused_minutes"] = whole_minutes(e.focused);
        } else if constexpr (std::is_same_v<T, AppQuit>) {
          p["minutes"] = whole_minutes(e.run);
          p["focused_minutes"] = whole_minutes(e.focused);
          p["stop_service"] = e.stop_service;
        } else if constexpr (std::is_same_v<T, FirstRunStepEvent>) {
          p["step"] = text(usage_text(e.step));
          p["result"] = text(usage_text(e.result));
          if (e.error) p["error_code"] = text(cli::error_category_name(*e.error));
          if (e.duration) p["duration_ms"] = capped_millis(*e.duration, 86400000);
        } else if constexpr (std::is_same_v<T, SignInStarted> || std::is_same_v<T, SignInCancelled>) {
          p["via"] = text(usage_text(e.via));
        } else if constexpr (std::is_same_v<T, SignInCompleted>) {
          p["via"] = text(usage_text(e.via));
          // The cap is applied in milliseconds before the division, so the value is at most 86400;
          // 90,500 ms gives 90.
          p["duration_s"] = capped_millis(e.duration, 86400000ULL) / 1000;
        } else if constexpr (std::is_same_v<T, SignInFailed>) {
          p["via"] = text(usage_text(e.via));
          p["error_code"] = text(cli::error_category_name(e.error));
        } else if constexpr (std::is_same_v<T, SignedOut>) {
          p["via"] = text(usage_text(e.via));
        } else if constexpr (std::is_same_v<T, CtaClicked>) {
          p["cta"] = text(usage_text(e.cta));
          p["placement"] = text(usage_text(e.placement));
        } else if constexpr (std::is_same_v<T, SpaceSwitched>) {
          p["to"] = "local";
          p["via"] = text(usage_text(e.via));
        } else if constexpr (std::is_same_v<T, ProjectAdded>) {
          p["source"] = "app_folder";
          p["initialized"] = e.initialized;
        } else if constexpr (std::is_same_v<T, LinkOpened>) {
          p["link"] = text(usage_text(e.link));
        } else if constexpr (std::is_same_v<T, DaemonStartFailed>) {
          p["error_code"] = text(cli::error_category_name(e.error));
        } else if constexpr (std::is_same_v<T, UpdateInstalled>) {
          p["component"] = "app";
          // A version that fails the check loses its key, while the event itself is still
          // recorded.
          if (auto v = check_version_text(e.from)) p["from"] = *v;
          if (auto v = check_version_text(e.to)) p["to"] = *v;
        } else if constexpr (std::is_same_v<T, UpdateFailed>) {
          p["component"] = "app";
          if (auto v = check_version_text(e.from)) p["from"] = *v;
          if (e.to) {
            if (auto v = check_version_text(*e.to)) p["to"] = *v;
          }
          p["error_code"] = text(cli::error_category_name(e.error));
        }
      },
      event);
  return p;
}

std::string usage_record_json(const UsageEventRecord& r) {
  // ordered_json keeps the keys in the order they are set below, where plain json would sort them.
  nlohmann::ordered_json j;
  j["id"] = r.id;
  j["name"] = r.name;
  j["occurredAt"] = r.occurred_at;
  j["surface"] = "desktop";
  j["runId"] = r.run_id;
  j["properties"] = r.properties;  // sorted by key
  // With the replace handler, bytes that are not valid UTF-8 become the replacement character; the
  // default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string format_occurred_at(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto since = duration_cast<milliseconds>(t.time_since_epoch());
  // Times before 1970 become the epoch, which also keeps the remainder used for the milliseconds
  // from being negative.
  if (since.count() < 0) since = milliseconds(0);
  const std::time_t secs = static_cast<std::time_t>(since.count() / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(since.count() % 1000));
}

// The first six bytes hold the milliseconds since 1970 and the rest is random apart from the
// version and variant bits. Ids from different milliseconds sort by time as text; within one
// millisecond their order is random.
std::string new_uuid_v7(std::chrono::system_clock::time_point now) {
  // One generator per thread, so calls from several threads need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::array<unsigned char, 16> b{};
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  if (ms < 0) ms = 0;
  const auto ts = static_cast<std::uint64_t>(ms);
  // Highest byte first, which is what makes the text sort by time: 0x0123456789ab begins the id as
  // "01234567-89ab-7".
  for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(ts >> (8 * (5 - i)));
  const std::uint64_t r1 = rng(), r2 = rng();
  for (int i = 6; i < 16; ++i) {
    // i % 8 runs through 6, 7, 0 to 5 for r1, so each of its bytes is used once; bytes 14 and 15
    // come from r2.
    b[i] = static_cast<unsigned char>((i < 14 ? r1 : r2) >> (8 * (i % 8)));
  }
  b[6] = static_cast<unsigned char>(0x70 | (b[6] & 0x0f));  // version 7
  b[8] = static_cast<unsigned char>(0x80 | (b[8] & 0x3f));  // RFC 4122 variant
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0f];
  }
  return out;
}

// The run id takes its time from the system clock even when a wall_clock is passed; that one
// serves record(). An empty wall_clock is replaced here, so record() can call it without a check.
UsageRecorder::UsageRecorder(bool first_run, std::function<void()> wake, SteadyTime now,
                             std::function<std::chrono::system_clock::time_point()> wall_clock)
    : run_id_(new_uuid_v7()),
      started_at_(now),
      wake_(std::move(wake)),
      wall_clock_(wall_clock ? std::move(wall_clock) : [] { return std::chrono::system_clock::now(); }) {
  inner_.first_run = first_run;
  inner_.run_started = now;
  inner_.heartbeat_mark = now;
  // Inner starts with "main" among the focused windows, so its focus span has to be open from the
  // start as well.
  inner_.focused_since = now;
}

void UsageRecorder::record(UsageEvent event) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    // Once the sender is Off, events are dropped here; while it is Waiting they pile up until the
    // limit below pushes out the oldest.
    if (inner_.sender_state == UsageSenderState::Off) return;
    const auto now = wall_clock_();
    UsageEventRecord r;
    r.id = new_uuid_v7(now);
    r.name = std::string(usage_event_name(event));
    r.occurred_at = format_occurred_at(now);
    r.run_id = run_id_;
    r.properties = usage_properties(event);
    inner_.queue.push_back(std::move(r));
    while (inner_.queue.size() > kLimit) inner_.queue.erase(inner_.queue.begin());
    // True for every record added while the queue holds 100 or more, not just for the one that
    // reaches 100, so the signal is repeated until the queue is drained.
    wake = inner_.sender_state == UsageSenderState::Ready && inner_.queue.size() >= kWakeAt;
  }
  // Given after the lock is released, so a callback that uses the recorder does not block on the
  // mutex this thread would still hold.
  if (wake) {
    this->wake.notify();
    if (wake_) wake_();
  }
}

// Counts time during which at least one window has focus, so overlaps count once. With A focused
// at 10 s, B at 12 s, A left at 13 s and B left at 20 s, the total grows by 10 s.
void UsageRecorder::focus_changed(std::string_view label, bool focused, SteadyTime now) {
  std::lock_guard lock(mutex_);
  const std::string key(label);
  if (focused) {
    const bool was_empty = inner_.focused_windows.empty();
    inner_.focused_windows.insert(key);
    // Only the first focused window opens a span; restarting it for a second one would lose the
    // time already passed.
    if (was_empty) inner_.focused_since = now;
  } else {
    if (inner_.focused_windows.erase(key) == 0) return;
    if (inner_.focused_windows.empty() && inner_.focused_since) {
      if (now > *inner_.focused_since) inner_.focused_total += now - *inner_.focused_since;
      inner_.focused_since.reset();
    }
  }
}

// Adds the span still open without closing it, so it can be called again and again during a run
// without counting time twice.
Duration add_focused_time(const UsageRecorder::Inner& s, SteadyTime now) {
  Duration total = s.focused_total;
  if (s.focused_since && now > *s.focused_since) total += now - *s.focused_since;
  return total;
}

}  // namespace tessmerel
