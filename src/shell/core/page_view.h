// The page model: what every window of the application draws. The embedded page script
// fetches a PageState with the `page_state` command or receives it on "shell://page-state";
// only the `main` window's view is stored, the others are derived each time they are built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/records/service.h"

namespace tessmerel {

// The telemetry setting's source as the tool reports it; the page shows the same words.
using TelemetrySource = cli::TelemetrySource;

enum class BootStepState : std::uint8_t { Pending, Active, Done, Failed };
enum class OpenFolderState : std::uint8_t { Choose, Working, Consent, Error };
enum class UpdateRequiredVariant : std::uint8_t { Cli, App };
enum class RepairReason : std::uint8_t { Missing, Damaged };
enum class AgentsHoldKindView : std::uint8_t { Restart, Finish };
enum class AgentRowState : std::uint8_t { Running, Stopping, Failed };
enum class NoticeStage : std::uint8_t { Available, Ready, Failed, AgentsRunning, FinishUpdating };
enum class NoticeTone : std::uint8_t { Info, Danger };
enum class NoticeKind : std::uint8_t { Note, Update };
enum class Platform : std::uint8_t { Macos, Windows, Linux };
enum class PageLostReason : std::uint8_t { Ended, Refused };

std::string_view wire_name(BootStepState v);
std::string_view wire_name(OpenFolderState v);
std::string_view wire_name(UpdateRequiredVariant v);
std::string_view wire_name(RepairReason v);
std::string_view wire_name(AgentsHoldKindView v);
std::string_view wire_name(AgentRowState v);
std::string_view wire_name(NoticeStage v);
std::string_view wire_name(NoticeTone v);
std::string_view wire_name(NoticeKind v);
std::string_view wire_name(TelemetrySource v);
std::string_view wire_name(Platform v);
std::string_view wire_name(PageLostReason v);

struct BootStep {
  std::string label;
  BootStepState state = BootStepState::Pending;
  bool operator==(const BootStep&) const = default;
};

// The update status as a page draws it ("state" tag).
struct UpdateStatusView {
  struct NotConfigured { bool operator==(const NotConfigured&) const = default; };
  struct UpToDate { bool operator==(const UpToDate&) const = default; };
  struct Available { std::string version; bool operator==(const Available&) const = default; };
  struct Downloading {
    std::string version;
    std::uint8_t percent = 0;
    bool operator==(const Downloading&) const = default;
  };
  struct Ready { std::string version; bool operator==(const Ready&) const = default; };
  struct Failed {
    std::string message;
    // The version whose install failed ("installVersion"); none for a failed check or download.
    std::optional<std::string> install_version;
    bool operator==(const Failed&) const = default;
  };
  std::variant<NotConfigured, UpToDate, Available, Downloading, Ready, Failed> value = UpToDate{};
  bool operator==(const UpdateStatusView&) const = default;
};

struct UpdatesView {
  std::string app_version;
  std::optional<std::string> cli_version;
  bool auto_download = true;
  UpdateStatusView status;
  bool working = false;
  bool operator==(const UpdatesView&) const = default;
};

struct ExistingCli {
  std::string version;
  std::string method;
  bool operator==(const ExistingCli&) const = default;
};

struct TelemetryView {
  bool enabled = false;
  TelemetrySource source = TelemetrySource::Unknown;
  bool operator==(const TelemetryView&) const = default;
};

struct SettingsValues {
  bool stop_service_on_quit = false;
  std::string ui_open = "auto";
  bool os_notifications = true;
  std::optional<TelemetryView> telemetry;
  UpdatesView updates;
  bool operator==(const SettingsValues&) const = default;
};

struct AgentRow {
  std::string id;
  std::string label;
  std::optional<std::string> about;
  std::string started_at;
  AgentRowState state = AgentRowState::Running;
  bool operator==(const AgentRow&) const = default;
};

struct AgentSpace {
  std::string name;
  std::vector<AgentRow> agents;
  bool operator==(const AgentSpace&) const = default;
};

struct BlankView { bool operator==(const BlankView&) const = default; };
struct WelcomeView {
  std::optional<ExistingCli> existing_cli;
  bool operator==(const WelcomeView&) const = default;
};
struct StartingView {
  std::vector<BootStep> steps;
  std::optional<std::string> error;
  std::optional<std::string> error_detail;
  std::optional<UpdatesView> update;
  bool operator==(const StartingView&) const = default;
};
struct OpenFolderView {
  OpenFolderState state = OpenFolderState::Choose;
  std::optional<std::string> folder_name;
  std::optional<std::string> message;
  bool operator==(const OpenFolderView&) const = default;
};
struct SigningInView {
  std::optional<std::string> authorize_url;
  std::optional<std::string> error;
  bool operator==(const SigningInView&) const = default;
};
struct ServiceStoppedView {
  bool working = false;
  std::optional<std::string> error;
  std::optional<std::string> error_detail;
  bool operator==(const ServiceStoppedView&) const = default;
};
struct UpdateRequiredView {
  UpdateRequiredVariant variant = UpdateRequiredVariant::Cli;
  bool working = false;
  std::optional<std::string> progress;
  std::optional<std::string> error;
  bool operator==(const UpdateRequiredView&) const = default;
};
struct RepairView {
  RepairReason reason = RepairReason::Missing;
  bool can_reinstall = false;
  bool working = false;
  std::optional<std::string> error;
  std::optional<UpdatesView> update;
  bool operator==(const RepairView&) const = default;
};
struct SettingsView {
  SettingsValues settings;
  bool operator==(const SettingsView&) const = default;
};
struct ConnectionLostView {
  std::string label;
  bool working = false;
  std::optional<std::string> error;
  bool operator==(const ConnectionLostView&) const = default;
};
struct AgentsView {
  AgentsHoldKindView hold = AgentsHoldKindView::Restart;
  std::string version;
  std::optional<std::string> running_version;
  std::vector<AgentSpace> spaces;
  std::uint32_t terminals = 0;
  bool working = false;
  bool confirming_all = false;
  std::optional<std::string> error;
  bool operator==(const AgentsView&) const = default;
};
struct NoticeView {
  std::string title;
  std::optional<std::string> body;
  std::optional<std::string> link_label;
  std::optional<NoticeStage> stage;
  NoticeTone tone = NoticeTone::Info;
  NoticeKind kind = NoticeKind::Note;
  std::optional<std::uint8_t> progress;
  bool operator==(const NoticeView&) const = default;
};

// The page of `main` when the page it showed cannot come back: its web process ended again
// ("ended"), or it was left a document `main` may not show ("refused"). "lastPlace": the last
// place `main` showed (a workbench page, the hosted workspace) that it may show again;
// "workbenchPath": where This machine's workbench opens (the organisation last in view).
struct PageLostView {
  PageLostReason reason = PageLostReason::Ended;
  std::optional<std::string> last_place;
  std::string workbench_path = "/";
  bool operator==(const PageLostView&) const = default;
};

// The page kinds, in their fixed order.
using PageView = std::variant<BlankView, WelcomeView, StartingView, OpenFolderView, SigningInView,
                              ServiceStoppedView, UpdateRequiredView, RepairView, SettingsView,
                              ConnectionLostView, AgentsView, NoticeView, PageLostView>;

struct PageState {
  std::optional<std::string> theme;
  Platform platform = Platform::Linux;
  std::string app_version;
  PageView view;
  bool operator==(const PageState&) const = default;
};

// The wire name of a view's kind: "blank", "welcome", …, "notice".
std::string_view page_kind_name(const PageView& view);

// Compact JSON: keys in their fixed order, absent optional keys omitted (never null), "theme"
// the only key written as null.
std::string serialize_page_state(const PageState& state);
// The same text appended to `out` (a buffer the caller may keep across pushes).
void append_page_state(std::string& out, const PageState& state);
// The same text from the parts of a page state, written where they are kept (no copy of the
// view is made).
void append_page_state(std::string& out, const std::optional<std::string>& theme, Platform platform,
                       std::string_view app_version, const PageView& view);
std::string serialize_page_view(const PageView& view);
std::string serialize_updates_view(const UpdatesView& view);

std::vector<BootStep> clone_boot_steps(const std::vector<BootStep>& steps);

}  // namespace tessmerel
