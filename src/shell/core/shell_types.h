// Records held in the shared state on behalf of the application's services: the phase of the
// boot, what `main` shows, the held notice, the update status, the agents hold, links queued
// during the boot, sign-ins. Their behaviour lives with the services that own them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/remote.h"
#include "shell/core/page_view.h"
#include "shell/core/deep_link.h"

namespace tessmerel {

enum class ShellPhase : std::uint8_t { NotStarted = 0, Booting = 1, BootFailed = 2, Ready = 3 };

// What `main` shows.
enum class MainSpace : std::uint8_t {
  LocalWorkbench = 0,
  DistantWorkbench = 1,
  HostedWorkspace = 2,
  ShellPage = 255,
};

// What the held notice's link does.
struct NoticeOpenUrl {
  std::string url;
  bool operator==(const NoticeOpenUrl&) const = default;
};
struct NoticeRestartToUpdate { bool operator==(const NoticeRestartToUpdate&) const = default; };
struct NoticeDownload { bool operator==(const NoticeDownload&) const = default; };
struct NoticeCheckAgain { bool operator==(const NoticeCheckAgain&) const = default; };
struct NoticeReviewAgents { bool operator==(const NoticeReviewAgents&) const = default; };
using NoticeAction = std::variant<NoticeOpenUrl, NoticeRestartToUpdate, NoticeDownload,
                                  NoticeCheckAgain, NoticeReviewAgents>;

struct NoticeLink {
  std::string label;
  NoticeAction action;
  bool operator==(const NoticeLink&) const = default;
};

// The one notice the application holds.
struct Notice {
  std::string title;
  std::optional<std::string> body;
  std::optional<NoticeLink> link;
  NoticeKind kind = NoticeKind::Note;
  NoticeTone tone = NoticeTone::Info;
  std::optional<NoticeStage> stage;
  std::optional<std::uint8_t> progress;
  bool system = false;
  bool operator==(const Notice&) const = default;
};

// The application's own update status.
struct AppUpdateStatus {
  struct NotConfigured { bool operator==(const NotConfigured&) const = default; };
  struct UpToDate { bool operator==(const UpToDate&) const = default; };
  struct Available { std::string version; bool operator==(const Available&) const = default; };
  struct Downloading {
    std::string version;
    std::uint8_t percent = 0;
    bool operator==(const Downloading&) const = default;
  };
  struct Ready { std::string version; bool operator==(const Ready&) const = default; };
  struct Failed { std::string message; bool operator==(const Failed&) const = default; };
  struct DownloadFailed {
    std::string version;
    std::string message;
    // The download was whole and verified, and its install failed: the release has to be
    // downloaded again all the same, but the user is told what failed.
    bool install = false;
    bool operator==(const DownloadFailed&) const = default;
  };
  std::variant<NotConfigured, UpToDate, Available, Downloading, Ready, Failed, DownloadFailed>
      value = UpToDate{};
  bool operator==(const AppUpdateStatus&) const = default;
};

// How a page draws the status ("downloadfailed" shows as "failed" with its message only).
UpdateStatusView to_status_view(const AppUpdateStatus& status);

// The status for the log: `UpToDate`, `Ready("1.3.0")`, `Downloading { version: "1.3.0", percent: 40 }`…
std::string debug_text(const AppUpdateStatus& status);

// A release newer than the running version, as the update service found it.
struct ReleaseUpdate {
  std::string version;
  std::string url;
  std::string signature;
  std::optional<std::string> notes;
  bool allow_http_loopback = false;  // the feed itself was plain http on this machine
  bool operator==(const ReleaseUpdate&) const = default;
};

// A downloaded and verified build: the private cache file and its digest (checked again when
// it is copied into place).
struct DownloadedUpdate {
  ReleaseUpdate update;
  std::filesystem::path file;
  std::string digest;
};

// A restart into the downloaded update `version`, held while agents run.
struct AgentsHoldRestart {
  std::string version;
  bool operator==(const AgentsHoldRestart&) const = default;
};
// The tool at version `installed` is in place while the local service still runs `running`.
struct AgentsHoldFinish {
  std::string installed;
  std::string running;
  bool operator==(const AgentsHoldFinish&) const = default;
};
using AgentsHoldKind = std::variant<AgentsHoldRestart, AgentsHoldFinish>;

// A restart or a replacement of the local service waiting while agents run. Two holds are
// equal when their variant and texts are; `since` is when it began and takes no part.
struct AgentsHold {
  AgentsHold() = default;
  AgentsHold(AgentsHoldRestart r) : kind(std::move(r)) {}
  AgentsHold(AgentsHoldFinish f) : kind(std::move(f)) {}
  AgentsHoldKind kind;
  std::chrono::steady_clock::time_point since{};
  bool is_restart() const { return std::holds_alternative<AgentsHoldRestart>(kind); }
  bool operator==(const AgentsHold& other) const { return kind == other.kind; }
};

// Where a link came from: 1 This machine's page, 2 a distant workbench page, 255 any other
// page of `main`, 5 from outside, 6 replayed from the boot queue.
enum class LinkSource : std::uint8_t {
  LocalPage = 1,
  DistantPage = 2,
  OtherPage = 255,
  Outside = 5,
  Replayed = 6,
};

// A link that arrived before the boot was ready, kept with its source (always Replayed).
struct QueuedLink {
  DeepLink link;
  LinkSource source = LinkSource::Replayed;
};

// One sign-in as the shell keeps it.
struct KnownSignIn {
  std::string name;
  std::string account;
  std::optional<std::string> org_id;
  bool operator==(const KnownSignIn&) const = default;
};

// What started a sign-in (the usage property "via"; defined with the usage events).
enum class SignInVia : std::uint8_t;

struct SignInRequest {
  std::optional<std::string> organization;
  std::optional<SignInIntent> intent;
};

// Whom a sign-out is for: one organisation by id, every organisation, or the current one
// (the organisation `main` shows when asked from a page there, else the only sign-in).
struct SignOutTarget {
  struct Organization {
    std::string id;
    bool operator==(const Organization&) const = default;
  };
  struct All { bool operator==(const All&) const = default; };
  struct Current { bool operator==(const Current&) const = default; };
  std::variant<Organization, All, Current> target = Current{};
  bool operator==(const SignOutTarget&) const = default;
};

// A sign-in running through the tool's "login" stream.
struct PendingSignIn {
  std::vector<std::string> known_orgs;
  std::optional<std::string> authorize_url;
  std::chrono::steady_clock::time_point started{};
  std::uint64_t attempt = 0;
  std::function<void()> cancel;  // fires the stream's one-shot cancel
  SignInVia via{};
};

// What an account refresh found: the tool answered that nobody (or somebody) is signed in,
// or it gave no answer (it failed, or no tool is known yet).
enum class AccountRefreshResult : std::uint8_t { NotSignedIn = 0, SignedIn = 1, NoAnswer = 2 };

// The open distant workbench; made and dropped only by the connection services. Dropping it
// stops its ssh tunnel.
struct RemoteSession;

// A loopback port held bound between a connection's attempts; closing it frees the port.
class HeldPort;

// Where the last check or open of a saved connection stands.
enum class CheckState : std::uint8_t { Idle, Checking, Ok, Failed };

struct CheckStatus {
  CheckState state = CheckState::Idle;
  std::optional<cli::RemoteStage> step;  // Checking: the step running; Failed: the step that failed
  std::optional<std::string> message;    // Failed: the reason, at most 1000 characters
  std::optional<std::string> version;    // Ok: the tool's version there, at most 40 characters
  bool operator==(const CheckStatus&) const = default;
};

}  // namespace tessmerel
