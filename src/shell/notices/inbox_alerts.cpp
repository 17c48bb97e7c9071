/*
 * Keeps the notification stream running in a loop and turns alerting rows into system
 * notifications. run_inbox_alerts times each run_attempt and sleeps for the delay computed from
 * its length and the count of short runs. Inside an attempt, each event goes to handle_event,
 * which filters by kind and setting, builds the texts from the row, then asks the main thread to
 * check the focus and post. The outcome comes back to the task's executor, where it is logged. The
 * row's detail is free-form JSON, so each value read from it is checked for its type and has a
 * fallback text.
 */
#include "shell/notices/inbox_alerts.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <glib.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/stream.h"
#include "cli/verbs.h"
#include "json/text.h"
#include "platform/services/log.h"
#include "platform/services/notifications.h"
#include "runtime/runtime.h"
#include "shell/notices/notice.h"
#include "shell/core/state.h"

namespace tessmerel {
namespace {

spdlog::logger& log_inbox() { return log::target("tessmerel_desktop_lib::shell::inbox_alerts"); }

// Compared exactly, case included. A kind added here needs its own branch in alert_title, or it
// gets the title of a check-in.
constexpr std::array<std::string_view, 6> kAlertingKinds = {
    "plan.ready", "interview.round", "interview.agreement", "build.check-in", "session.mentioned", "session.assigned"};

struct AgentName {
  std::string_view harness;
  std::string_view name;
};
// The harness column must stay in lower case: agent_display_name compares it exactly with a key
// that lookup_key has lower-cased, so an entry with a capital would never match.
constexpr std::array<AgentName, 11> kAgentNames = {{
    {"codex", "Codex"},
    {"codex-cli", "Codex"},
    {"aider", "Aider"},
    {"claude", "Claude"},
    {"claude-code", "Claude"},
    {"cursor", "Cursor"},
    {"cursor-agent", "Cursor"},
    {"gemini", "Gemini"},
    {"copilot", "Copilot"},
    {"deepseek", "DeepSeek"},
    {"deepseek-cli", "DeepSeek"},
}};

// Trimmed of Unicode white space and fully lower-cased.
std::string lookup_key(const std::string& text) {
  const char* begin = text.c_str();
  const char* end = begin + text.size();
  // An invalid or cut-off UTF-8 sequence ends the trimming on its side instead of being stepped
  // over, so reading never runs past the end of the text.
  while (begin < end) {
    gunichar c = g_utf8_get_char_validated(begin, end - begin);
    if (c == gunichar(-1) || c == gunichar(-2) || !g_unichar_isspace(c)) break;
    begin = g_utf8_next_char(begin);
  }
  while (end > begin) {
    const char* prev = g_utf8_find_prev_char(begin, end);
    if (!prev) break;
    gunichar c = g_utf8_get_char_validated(prev, end - prev);
    if (c == gunichar(-1) || c == gunichar(-2) || !g_unichar_isspace(c)) break;
    end = prev;
  }
  // GLib allocates the lower-cased copy, which has to go back through g_free once it is in the
  // string. " Claude-Code " becomes "claude-code" here, which the table then shows as "Claude".
  gchar* lower = g_utf8_strdown(begin, end - begin);
  std::string out = lower ? lower : "";
  g_free(lower);
  return out;
}

// The pointer refers into the row's own JSON and must not outlive the row. Null means that the
// detail is not an object or lacks the key; a key holding JSON null still gives a non-null
// pointer, so callers test the type too.
const nlohmann::json* detail_value(const cli::InboxRow& row, const char* key) {
  const auto& d = row.detail.value;
  if (!d.is_object()) return nullptr;
  auto it = d.find(key);
  return it == d.end() ? nullptr : &*it;
}

// The actor's name is preferred to the detail's "by" text. When the chosen source is empty, or
// neither is there, the title still needs a subject and takes "A teammate".
std::string person_of(const cli::InboxRow& row) {
  std::string person;
  if (row.actor.name)
    person = *row.actor.name;
  else if (const auto* by = detail_value(row, "by"); by && by->is_string())
    person = by->get<std::string>();
  return person.empty() ? std::string("A teammate") : person;
}

std::string interview_title(const cli::InboxRow& row, const std::string& agent) {
  const auto* q = detail_value(row, "questions");
  // Only a non-negative whole number is used as the count. A missing, negative, fractional or text
  // value gives the title without a number, and 1 gets its own singular form.
  if (q && q->is_number_unsigned()) {
    const auto n = q->get<std::uint64_t>();
    if (n == 1) return fmt::format("{} asked 1 question", agent);
    return fmt::format("{} asked {} questions", agent, n);
  }
  return fmt::format("{} asked you questions", agent);
}

// The two session kinds name a person, the others the agent. For example, a session.assigned row
// whose detail has handedOff true gives "Ann handed it off to you"; with false, a non-boolean or
// no value it gives "Ann assigned you".
std::string alert_title(const cli::InboxRow& row) {
  const std::string& kind = row.kind;
  if (kind == "session.assigned") {
    const auto* handed = detail_value(row, "handedOff");
    const bool handed_off = handed && handed->is_boolean() && handed->get<bool>();
    return handed_off ? fmt::format("{} handed it off to you", person_of(row))
                      : fmt::format("{} assigned you", person_of(row));
  }
  if (kind == "session.mentioned") return fmt::format("{} mentioned you", person_of(row));
  const std::string agent = agent_display_name(row.actor.harness);
  if (kind == "plan.ready") return fmt::format("{} finished the plan", agent);
  if (kind == "interview.round") return interview_title(row, agent);
  if (kind == "interview.agreement") return fmt::format("{} proposed the agreement", agent);
  // Reached for build.check-in, the one alerting kind not handled above. Only a checkInKind of
  // "question" asks for a decision; other values and a missing one count as an ordinary check-in.
  const auto* check_in = detail_value(row, "checkInKind");
  const bool question = check_in && check_in->is_string() && check_in->get<std::string>() == "question";
  return question ? fmt::format("{} needs your call", agent) : fmt::format("{} checked in", agent);
}

// What became of an alert at the main thread.
struct AlertOutcome {
  bool focused = false;                   // the user looks at the application: nothing posted
  std::optional<platform::Status> posted;  // the post's answer; none without a service
};

// Asks on the main thread whether the user looks at the application and, when not, posts the
// alert from there in the same turn: the post goes out without a hop back to a worker first. The
// task resumes on its own executor with the outcome once the server answered (or at once).
template <class Token>
auto async_alert_unless_focused(const StatePtr& state, platform::Notification alert, Token&& token) {
  return boost::asio::async_initiate<Token, void(AlertOutcome)>(
      [state, alert = std::move(alert)](auto handler) mutable {
        auto ex = boost::asio::get_associated_executor(handler);
        // The completion handler can be move-only, while resume is copied into further callbacks.
        // Sharing it lets those copies refer to one handler, which may be called only once; that
        // is why each branch below passes on a single outcome.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto resume = [ex, shared](AlertOutcome outcome) {
          // Posted to the handler's executor and not called in place, because resume can run on
          // the main thread or wherever the notification service answers, and the task must not
          // continue there.
          boost::asio::post(ex, [shared, outcome = std::move(outcome)]() mutable { (*shared)(std::move(outcome)); });
        };
        platform::App& app = state->app;
        app.run_on_main([state, alert = std::move(alert), resume]() mutable {
          if (app_has_focus_on_main(state->app)) return resume(AlertOutcome{true, std::nullopt});
          auto* service = state->app.services().notifications.get();
          if (!service) return resume(AlertOutcome{});
          service->notify(std::move(alert), [resume](platform::Status st) { resume(AlertOutcome{false, std::move(st)}); });
        });
      },
      token);
}

// One event of the stream: alerts when alerts are on and the user looks elsewhere (asked for
// each alert, at the moment it would be posted).
runtime::Task<cli::StreamStep> handle_event(StatePtr state, cli::NotificationEvent event) {
  const auto* created = std::get_if<cli::NotificationCreated>(&event.event);
  // The setting is read again for each event, so turning alerts off takes effect without
  // restarting the stream.
  if (!created || !is_alerting_kind(created->notification.kind) || !snapshot_settings(*state).os_notifications)
    co_return cli::StreamStep::Continue;
  const cli::InboxRow& row = created->notification;
  InboxAlertTexts texts = inbox_alert_texts(row);
  platform::Notification alert{std::move(texts.title), std::move(texts.body)};
  const AlertOutcome outcome = co_await async_alert_unless_focused(state, std::move(alert), boost::asio::use_awaitable);
  if (outcome.focused) co_return cli::StreamStep::Continue;
  if (!outcome.posted)
    log_inbox().warn("could not post a system notification: {}", "no notification service is registered");
  else if (*outcome.posted)
    // The id is the stream's text: one short line, whatever it holds.
    log_inbox().info("system notification for inbox row {}", json::excerpt(row.id));
  else
    log_inbox().warn("could not post a system notification: {}", outcome.posted->error());
  co_return cli::StreamStep::Continue;
}

// One run of the listener, from start to end. Its failure is only logged: the caller looks at how
// long the attempt took, not at why it ended.
runtime::Task<void> run_attempt(const StatePtr& state) {
  auto handle = get_cli_handle(*state);
  if (!handle) co_return;  // no tool yet: counts as a short attempt, silently
  cli::StreamCall call = cli::desktop_notifications_call();
  // The handler holds its own reference to the state, and each event is moved into the task that
  // handles it.
  auto handler = [state](cli::NotificationEvent event) { return handle_event(state, std::move(event)); };
  auto reader = [](std::string_view line) { return cli::read_notification_event(line); };
  cli::CliResult result = co_await cli::stream_cli_events_async<cli::NotificationEvent>(
      std::move(*handle), std::move(call.words), call.limit, runtime::CancelReceiver{}, reader, handler);
  if (!result) log_inbox().info("inbox alerts: the listener stopped ({})", cli::format_cli_error_line(result.error()));
}

}  // namespace

bool is_alerting_kind(std::string_view kind) {
  return std::find(kAlertingKinds.begin(), kAlertingKinds.end(), kind) != kAlertingKinds.end();
}

std::string agent_display_name(const std::optional<std::string>& harness) {
  if (!harness || harness->empty()) return "The agent";
  const std::string key = lookup_key(*harness);
  // A harness that is not in the table is returned as it came, with its case and blanks, not as
  // the trimmed key.
  for (const auto& known : kAgentNames)
    if (known.harness == key) return std::string(known.name);
  return *harness;
}

InboxAlertTexts inbox_alert_texts(const cli::InboxRow& row) {
  InboxAlertTexts out;
  out.title = alert_title(row);
  // With a ref of "AB-12" and a title of "Fix login" the body is "AB-12 · Fix login"; without a
  // ref it is the title alone.
  out.body = row.label.ref ? fmt::format("{} · {}", *row.label.ref, row.label.title) : row.label.title;
  return out;
}

std::chrono::seconds inbox_retry_delay(std::chrono::steady_clock::duration attempt, std::uint32_t& short_runs) {
  // An attempt of exactly 60 s already counts as a long one.
  if (attempt >= std::chrono::seconds(60)) {
    short_runs = 0;
    return std::chrono::seconds(5);
  }
  short_runs += 1;  // wraps at 2^32: a wrapped count starts again at 5 s
  // The cap on the exponent keeps the shift within 64 bits however long the tool keeps failing.
  // The first short run gives 5 << 1 = 10 s, the third 5 << 3 = 40 s, and the fourth 5 << 4 = 80
  // s, which the next line cuts to 60 s.
  const std::uint32_t exponent = std::min<std::uint32_t>(short_runs, 8);
  return std::chrono::seconds(std::min<std::uint64_t>(5ull << exponent, 60));
}

runtime::Task<void> run_inbox_alerts(StatePtr state) {
  // Lives outside the loop so that the pauses can grow from one attempt to the next. Three
  // attempts of 3 s pause 10, 20 and 40 s; an attempt of 90 s after them pauses 5 s and sets the
  // count back to 0.
  std::uint32_t short_runs = 0;
  runtime::Clock& clock = state_clock(*state);
  for (;;) {
    const auto attempt_start = clock.now();
    co_await run_attempt(state);
    co_await clock.sleep_for(inbox_retry_delay(clock.now() - attempt_start, short_runs));
  }
}

void install_inbox_alert_services(ShellServices& s) {
  s.run_inbox_alerts = [](StatePtr state) { runtime::spawn(run_inbox_alerts(std::move(state))); };
}

}  // namespace tessmerel
