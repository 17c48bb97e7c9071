// Usage events: what happens in a run, recorded into one bounded queue that the tracking task
// hands to the command-line tool in batches.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/error.h"
#include "cli/runner.h"
#include "runtime/async_mutex.h"
#include "runtime/wake.h"

namespace tessmerel {

using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

enum class FirstRunStep : std::uint8_t { Welcome, CliInstall, PathSetup, ProtocolCheck, Register, DaemonStart, Landed };
enum class FirstRunStepResult : std::uint8_t { Ok, Failed, Skipped };
enum class SignInVia : std::uint8_t { AppMenu, SignInScreen, DeepLink, Retry };
enum class SignOutVia : std::uint8_t { AppMenu, HostLink, DeepLink };
enum class SpaceSwitchVia : std::uint8_t { Menu, HostLink, DeepLink };
enum class CtaKind : std::uint8_t { SignIn, ManageOnWeb };
enum class CtaPlacement : std::uint8_t { AppMenu, StatusRetry, DeepLink };
enum class LinkKind : std::uint8_t { Docs, Changelog, Download, Github };

std::string_view usage_text(FirstRunStep v);
std::string_view usage_text(FirstRunStepResult v);
std::string_view usage_text(SignInVia v);
std::string_view usage_text(SignOutVia v);
std::string_view usage_text(SpaceSwitchVia v);
std::string_view usage_text(CtaKind v);
std::string_view usage_text(CtaPlacement v);
std::string_view usage_text(LinkKind v);

namespace usage {
struct AppInstalled {};
struct AppLaunched { bool deep_link = false; bool first_run = false; std::optional<Duration> cold_start; };
struct AppHeartbeat { Duration span{}; Duration focused{}; };
struct AppQuit { Duration run{}; Duration focused{}; bool stop_service = false; };
struct FirstRunStepEvent {
  FirstRunStep step{};
  FirstRunStepResult result{};
  std::optional<cli::ErrorCategory> error;
  std::optional<Duration> duration;
};
struct SignInStarted { SignInVia via{}; };
struct SignInCompleted { SignInVia via{}; Duration duration{}; };
struct SignInFailed { SignInVia via{}; cli::ErrorCategory error{}; };
struct SignInCancelled { SignInVia via{}; };
struct SignedOut { SignOutVia via{}; };
struct CtaClicked { CtaKind cta{}; CtaPlacement placement{}; };
struct SpaceSwitched { SpaceSwitchVia via{}; };
struct ProjectAdded { bool initialized = false; };
struct LinkOpened { LinkKind link{}; };
struct DaemonStartFailed { cli::ErrorCategory error{}; };
struct DaemonRestarted {};
struct UpdateInstalled { std::string from; std::string to; };
struct UpdateFailed { std::string from; std::optional<std::string> to; cli::ErrorCategory error{}; };
}  // namespace usage

// The eighteen kinds, in their fixed order.
using UsageEvent = std::variant<
    usage::AppInstalled, usage::AppLaunched, usage::AppHeartbeat, usage::AppQuit,
    usage::FirstRunStepEvent, usage::SignInStarted, usage::SignInCompleted, usage::SignInFailed,
    usage::SignInCancelled, usage::SignedOut, usage::CtaClicked, usage::SpaceSwitched,
    usage::ProjectAdded, usage::LinkOpened, usage::DaemonStartFailed, usage::DaemonRestarted,
    usage::UpdateInstalled, usage::UpdateFailed>;

std::string_view usage_event_name(const UsageEvent& event);

// Properties of an event, keys in ascending byte order (nlohmann::json objects are sorted).
nlohmann::json usage_properties(const UsageEvent& event);

struct UsageEventRecord {
  std::string id;
  std::string name;
  std::string occurred_at;
  std::string run_id;
  nlohmann::json properties = nlohmann::json::object();
};

// {"id","name","occurredAt","surface","runId","properties"} as one compact object.
std::string usage_record_json(const UsageEventRecord& record);

enum class UsageSenderState : std::uint8_t { Waiting = 0, Ready = 1, Off = 2 };

// Helpers of the catalogue, exposed for tests and for the hand-over.
std::uint64_t whole_minutes(Duration d);
std::optional<std::uint64_t> whole_millis(Duration d);
std::optional<std::string> check_version_text(std::string_view text);
std::string format_occurred_at(std::chrono::system_clock::time_point t);
std::string new_uuid_v7(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

class UsageRecorder {
 public:
  static constexpr std::size_t kLimit = 200;
  static constexpr std::size_t kWakeAt = 100;

  struct Inner {
    std::vector<UsageEventRecord> queue;  // oldest first
    std::optional<cli::CliHandle> usage_cli;
    std::set<std::string> focused_windows{"main"};
    std::optional<SteadyTime> focused_since;
    Duration focused_total{};
    SteadyTime run_started{};
    SteadyTime heartbeat_mark{};
    Duration focused_at_mark{};
    bool first_run = false;
    bool launched = false;
    UsageSenderState sender_state = UsageSenderState::Waiting;
  };

  // The wake signal is given (after the lock is released) when a Ready queue reaches 100
  // records; `on_wake`, when set, is called too (tests count wakes with it).
  UsageRecorder(bool first_run, std::function<void()> on_wake = {},
                SteadyTime now = std::chrono::steady_clock::now(),
                std::function<std::chrono::system_clock::time_point()> wall_clock = {});

  const std::string& run_id() const { return run_id_; }
  SteadyTime started_at() const { return started_at_; }

  void record(UsageEvent event);

  // Runs fn with the recorder's state locked (a leaf lock: take nothing else inside).
  template <class F>
  auto with_state(F&& fn) {
    std::lock_guard lock(mutex_);
    return fn(inner_);
  }

  // Window focus bookkeeping of the window-event hook.
  void focus_changed(std::string_view label, bool focused, SteadyTime now);

  // One permit: a wake given while nobody waits ends the next wait at once.
  runtime::WakeSignal wake;
  // Held for a whole hand-over to the tool.
  runtime::AsyncMutex send_lock;

 private:
  std::string run_id_;
  SteadyTime started_at_;
  std::function<void()> wake_;
  std::function<std::chrono::system_clock::time_point()> wall_clock_;
  std::mutex mutex_;
  Inner inner_;
};

// Focused time of the run up to now.
Duration add_focused_time(const UsageRecorder::Inner& state, SteadyTime now);

inline void record_usage_event(UsageRecorder& recorder, UsageEvent event) {
  recorder.record(std::move(event));
}

}  // namespace tessmerel
