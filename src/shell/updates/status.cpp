// The update status and the notices that follow it.
#include <fmt/format.h>

#include "json/text.h"
#include "shell/core/log_targets.h"
#include "shell/pages/page_push.h"
#include "shell/pages/page_state.h"
#include "shell/updates/updates.h"

namespace tessmerel::updates {
namespace {

using S = AppUpdateStatus;
namespace up = platform::updater;

// Statuses outside these four carry no version and give nullopt. show_update_notice compares the
// result with the version of the notice the user dismissed.
std::optional<std::string> version_of(const AppUpdateStatus& status) {
  if (auto* v = std::get_if<S::Available>(&status.value)) return v->version;
  if (auto* v = std::get_if<S::Downloading>(&status.value)) return v->version;
  if (auto* v = std::get_if<S::Ready>(&status.value)) return v->version;
  if (auto* v = std::get_if<S::DownloadFailed>(&status.value)) return v->version;
  return std::nullopt;
}

// The notice a status calls for, and its stage.
std::optional<Notice> notice_for(const AppUpdateStatus& status) {
  // Stays empty for statuses other than the three below. Downloading is among them: its notice is
  // made in set_app_update_status, once per download.
  std::optional<Notice> n;
  if (auto* a = std::get_if<S::Available>(&status.value)) {
    n = new_update_notice("Update available", fmt::format("Tessmerel {} is ready to download.", a->version),
                          NoticeLink{"Download", NoticeDownload{}});
    n->stage = NoticeStage::Available;
  } else if (auto* r = std::get_if<S::Ready>(&status.value)) {
    n = new_update_notice("Restart to update",
                          fmt::format("Tessmerel {} is ready. It installs when you restart, or when you quit.", r->version),
                          NoticeLink{"Restart now", NoticeRestartToUpdate{}});
    n->stage = NoticeStage::Ready;
  } else if (auto* f = std::get_if<S::DownloadFailed>(&status.value)) {
    const std::string reason = cut_message(f->message);
    n = new_update_notice("Update failed",
                          f->install ? fmt::format("Tessmerel {} couldn’t be installed: {}", f->version, reason)
                                     : fmt::format("Tessmerel {} couldn’t be downloaded: {}", f->version, reason),
                          NoticeLink{"Try again", NoticeDownload{}});
    n->stage = NoticeStage::Failed;
    n->tone = NoticeTone::Danger;
  }
  if (n) n->system = true;
  return n;
}

// Length of a UTF-8 sequence, read from its first byte: 0xC3 >> 5 is 0x6, so 2 bytes; 0xE2 >> 4 is
// 0xE, so 3 bytes. A stray continuation byte or an invalid lead counts as 1, so a loop over broken
// text still moves forward.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

}  // namespace

bool is_version_ahead(std::string_view a, std::string_view b) { return up::version_ahead(a, b); }

// With the default 900 seconds and a stamp at 10:00:00, a check is not due at 10:14:59 and is due
// at 10:15:00. A stamp in the future counts as due; otherwise a clock set back would stop the
// checks until it caught up.
bool is_check_due(std::optional<WallTime> last, WallTime now, std::chrono::system_clock::duration due_after) {
  if (!last) return true;
  if (now < *last) return true;
  return now - *last >= due_after;
}

std::string cut_message(std::string_view text) {
  text = json::trim_space(text);
  std::size_t chars = 0, i = 0;
  while (i < text.size()) {
    // Tested before the next character is taken, so text of exactly 600 characters leaves the loop
    // whole and only a 601st brings the cut. The cut falls between sequences and, in valid UTF-8,
    // never splits one.
    if (chars == 600) return std::string(text.substr(0, i)) + "…";
    i += utf8_length(static_cast<unsigned char>(text[i]));
    ++chars;
  }
  return std::string(text);
}

bool is_beta_or_canary(std::string_view channel) { return channel == "beta" || channel == "canary"; }

// Sorts the update service's errors into the CLI's categories, which the usage event for a failed
// install also reports. Signature, signed-version and size failures share Rejected, and only an Io
// error can become PermissionDenied.
cli::ErrorCategory update_error_code(const up::Error& error) {
  using K = up::ErrorKind;
  switch (error.kind) {
    case K::Io: return error.permission_denied ? cli::ErrorCategory::PermissionDenied : cli::ErrorCategory::Unknown;
    case K::NoValidManifest:
    case K::PlatformNotFound:
    case K::FallbacksNotFound: return cli::ErrorCategory::NotFound;
    case K::UnsupportedArch:
    case K::UnsupportedOs: return cli::ErrorCategory::Incompatible;
    case K::Http:
    case K::Network: return cli::ErrorCategory::Network;
    case K::SignatureRejected:
    case K::SignatureUndecodable:
    case K::SignedVersionMismatch:
    case K::SignedVersionMissing:
    case K::TooLarge: return cli::ErrorCategory::Rejected;
    case K::Other: return cli::ErrorCategory::Unknown;
  }
  return cli::ErrorCategory::Unknown;
}

// An accepted address is returned exactly as given; parsing only decides whether to keep it.
std::optional<std::string> usable_notes_url(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  if (auto parts = up::parse_address(*url); parts && (parts->scheme == "https" || parts->scheme == "http") &&
                                            !parts->host.empty())
    return url;
  log::target("tessmerel_desktop_lib::shell::updates").warn("ignored a release-notes address that is no web address: {}",
                                                         json::excerpt(*url));
  return std::nullopt;
}

// The temporary lock lives until the end of the return expression, so the status is copied while
// it is held.
AppUpdateStatus app_update_status(ShellState& state) { return lock_shell_state(state)->update_status; }

// An explicit cli_channel_canary wins even when it is false. Only without one does the channel
// from the CLI's hello decide, where beta counts as canary too; with neither, the answer is no.
// The caller must hold the shell lock.
bool uses_canary_channel_locked(const ShellCore& core) {
  if (core.cli_channel_canary) return *core.cli_channel_canary;
  if (core.hello) return is_beta_or_canary(core.hello->cli.release_channel);
  return false;
}

bool uses_canary_channel(ShellState& state) { return uses_canary_channel_locked(*lock_shell_state(state)); }

Notice new_update_notice(std::string title, std::string body, std::optional<NoticeLink> link) {
  Notice n;
  n.title = std::move(title);
  n.body = std::move(body);
  n.link = std::move(link);
  n.kind = NoticeKind::Update;
  n.tone = NoticeTone::Info;
  return n;
}

// Built without stage or progress, so show_update_notice does not take it for one of its own and
// clear it.
Notice checking_notice() {
  return new_update_notice("Checking for updates…", "Looking for a newer version of Tessmerel.", std::nullopt);
}

// True only for a restart hold whose version equals that of the Ready status; a hold of another
// kind, or one for an older build, doesn't match.
bool hold_matches_ready(const std::optional<AgentsHold>& hold, const AppUpdateStatus& status) {
  if (!hold) return false;
  auto* restart = std::get_if<AgentsHoldRestart>(&hold->kind);
  auto* ready = std::get_if<S::Ready>(&status.value);
  return restart && ready && restart->version == ready->version;
}

// Stores the status, then brings notices and pages into line with it. The calls after the block
// run without the lock because they take it themselves or go out to services.
void set_app_update_status(const StatePtr& state, AppUpdateStatus status) {
  std::optional<Notice> downloading;
  {
    auto core = lock_shell_state(*state);
    if (auto* d = std::get_if<S::Downloading>(&status.value)) {
      auto* now = std::get_if<S::Downloading>(&core->update_status.value);
      // Compared with the old status before it is overwritten. Progress from 10 to 20 percent on
      // the same version makes no new notice, while a start or a change of version does.
      if (!now || now->version != d->version) {
        downloading = new_update_notice(
            "Downloading update",
            fmt::format("Tessmerel {} is downloading. You’ll be asked to restart when it’s ready.", d->version),
            std::nullopt);
        downloading->progress = d->percent;
        downloading->system = true;
      }
    }
    core->update_status = std::move(status);
  }
  // Reads the status just stored, so it must come after the block. It clears a notice left from
  // the earlier status before the download's own notice is shown.
  show_update_notice(state);
  if (downloading) state->services.show_notice(state, std::move(*downloading));
  refresh_update_views(state);
}

// Decides under the lock what to show, drop or close, and calls the services only after releasing
// it.
void show_update_notice(const StatePtr& state) {
  std::optional<Notice> next;
  bool drop_held = false;
  {
    auto core = lock_shell_state(*state);
    // While a restart into this very build is held for running agents, the notices stay as they
    // are. A restart hold that no longer matches is discarded on the next line.
    if (hold_matches_ready(core->agents_hold, core->update_status)) return;
    if (core->agents_hold && std::holds_alternative<AgentsHoldRestart>(core->agents_hold->kind)) core->agents_hold.reset();
    const bool ready = std::holds_alternative<S::Ready>(core->update_status.value);
    // A Ready build the user was already reminded of gets no further notice.
    if (!(ready && core->update_reminder_shown)) {
      next = notice_for(core->update_status);
      // A dismissal covers one version at one stage. Dismissing Available for 1.2 still lets Ready
      // for 1.2, or Available for 1.3, appear.
      if (next && core->dismissed_update_notice && next->stage &&
          core->dismissed_update_notice->first == version_of(core->update_status) &&
          core->dismissed_update_notice->second == *next->stage)
        next.reset();
    }
    if (const auto& held = core->current_notice) {
      // Notices with a stage other than FinishUpdating mirror the update status and go when it
      // calls for none. One that shows progress without such a stage goes once no download is
      // running.
      const bool staged = held->stage && *held->stage != NoticeStage::FinishUpdating;
      const bool stale_progress = (!held->stage || *held->stage == NoticeStage::FinishUpdating) && held->progress &&
                                  !std::holds_alternative<S::Downloading>(core->update_status.value);
      drop_held = staged || stale_progress;
    }
  }
  bool close_window = false;
  {
    // The agents window keeps a hold of its own, so it is compared separately and closed when its
    // build is no longer the ready one.
    auto core = lock_shell_state(*state);
    if (core->agents_window_hold && core->agents_window_hold->is_restart())
      close_window = !hold_matches_ready(core->agents_window_hold, core->update_status);
  }
  if (close_window) state->services.close_agents_window(state);
  if (next) {
    state->services.show_notice(state, std::move(*next));
  } else if (drop_held) {
    // Clearing comes first: show_updated_notice may have put off its message because of the notice
    // being removed, and that message now gets its turn.
    state->services.clear_notice(state);
    state->services.show_pending_updated_notice(state);
  }
}

std::optional<std::string> release_notes_url(ShellState& state) { return lock_shell_state(state)->notes_url; }

void show_updated_notice(const StatePtr& state, const UpdatesConfig& config, const std::string& version) {
  {
    auto core = lock_shell_state(*state);
    if (const auto& held = core->current_notice) {
      // A notice about a newer update, or one showing a download, is not replaced. The version is
      // parked in pending_updated_version until show_update_notice clears the way.
      const bool update_stage = held->stage && (*held->stage == NoticeStage::Available ||
                                                *held->stage == NoticeStage::Ready || *held->stage == NoticeStage::Failed);
      if (update_stage || (!held->stage && held->progress)) {
        core->pending_updated_version = version;
        return;
      }
    }
  }
  std::string url = release_notes_url(*state).value_or(fmt::format("https://{}/changelog", config.docs_host));
  Notice n;
  n.title = "Tessmerel updated";
  n.body = fmt::format("You’re now on Tessmerel {}.", version);
  n.link = NoticeLink{"What’s new", NoticeOpenUrl{std::move(url)}};
  // Kind Note with no stage or progress keeps this message out of reach of show_update_notice's
  // clearing.
  n.kind = NoticeKind::Note;
  n.tone = NoticeTone::Info;
  n.system = true;
  state->services.show_notice(state, std::move(n));
}

// Returns true only when the page's block really changed, so the caller can skip a needless push.
// A starting page takes the block only while it shows an error, and pages other than these two
// have none.
bool replace_page_update_block(PageView& page, const UpdatesView& view) {
  auto replace = [&](std::optional<UpdatesView>& block) {
    if (block && *block == view) return false;
    block = view;
    return true;
  };
  if (auto* starting = std::get_if<StartingView>(&page)) return starting->error ? replace(starting->update) : false;
  if (auto* repair = std::get_if<RepairView>(&page)) return replace(repair->update);
  return false;
}

// The settings page is pushed on every call, the main page only when it is a shell page whose
// update block changed. The view is built before locking, so only the comparison runs under the
// lock.
void refresh_update_views(const StatePtr& state) {
  push_page_state(*state, "settings");
  const UpdatesView view = build_updates_view(*state);
  bool changed = false;
  {
    auto core = lock_shell_state(*state);
    if (core->main_space == MainSpace::ShellPage) changed = replace_page_update_block(core->main_page, view);
  }
  if (changed) push_page_state(*state, "main");
}

}  // namespace tessmerel::updates
