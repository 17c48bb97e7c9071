// One feed check and the download it may start.
#include <fmt/format.h>

#include <mutex>

#include "config/context.h"
#include "json/text.h"
#include "platform/services/menus.h"
#include "runtime/cancel.h"
#include "runtime/race.h"
#include "shell/core/log_targets.h"
#include "shell/pages/page_push.h"
#include "shell/updates/off_thread.h"
#include "shell/updates/updates.h"

namespace tessmerel::updates {
namespace {

using S = AppUpdateStatus;
namespace up = platform::updater;

spdlog::logger& log_updates() { return log::target("tessmerel_desktop_lib::shell::updates"); }

// The key is looked up per state while the rest comes from the config, so the two are joined for
// each request. The stall limit is cut down to whole milliseconds.
up::UpdaterSettings service_settings(const UpdatesConfig& config, std::string pubkey) {
  up::UpdaterSettings s = config.updater;
  s.pubkey = std::move(pubkey);
  s.stall_limit = std::chrono::duration_cast<std::chrono::milliseconds>(config.stall_limit);
  return s;
}

// This and from_release fill the fields by position, so a field added or moved in either type has
// to be matched in both.
up::Release to_release(const ReleaseUpdate& r) { return up::Release{r.version, r.url, r.signature, r.notes, r.allow_http_loopback}; }
ReleaseUpdate from_release(const up::Release& r) {
  return ReleaseUpdate{r.version, r.url, r.signature, r.notes, r.allow_http_loopback};
}

// The outcome of asking the feed: a failure text, nothing newer, or a release.
struct FeedOutcome {
  // ask_feed sets at most one of the two; both empty means there is nothing newer to install.
  std::optional<std::string> failure;
  std::optional<ReleaseUpdate> release;
};

// Asks the feed off the calling thread and gives up after feed_limit. `config` is a reference, so
// the caller must keep it alive until the task ends; run_app_update_check does so with its shared
// pointer.
runtime::Task<FeedOutcome> ask_feed(const UpdatesConfig& config, up::UpdaterSettings settings, std::string feed,
                                    std::string current) {
  using Answer = up::Outcome<std::optional<up::Release>>;
  // Captures copies, so the work does not depend on this coroutine's frame if the time limit wins
  // the race.
  std::function<Answer(const std::atomic<bool>*)> work = [settings, feed, current](const std::atomic<bool>* abort) {
    return up::check_feed(settings, feed, current, abort);
  };
  std::function<Answer()> broke = [] {
    return Answer(Err{up::Error{up::ErrorKind::Other, "The update check failed unexpectedly.", false}});
  };
  auto outcome = co_await runtime::race(off_thread<Answer>("update check", std::move(work), std::move(broke)),
                                        config.time().sleep_for(config.feed_limit));
  if (outcome.index() == 1) co_return FeedOutcome{"The update check timed out. Try again when you’re online.", {}};
  Answer answer = std::get<0>(std::move(outcome));
  if (!answer) {
    const auto kind = answer.error().kind;
    // A release without a build for this platform counts as nothing newer, so the user reads "up
    // to date" and not an error.
    if (kind == up::ErrorKind::PlatformNotFound || kind == up::ErrorKind::FallbacksNotFound) {
      log_updates().info("the release holds no build for this platform: {}", answer.error().message);
      co_return FeedOutcome{};
    }
    co_return FeedOutcome{answer.error().message, {}};
  }
  if (!*answer) co_return FeedOutcome{};
  co_return FeedOutcome{std::nullopt, from_release(**answer)};
}

void add_restart_menu_item(const StatePtr& state) {
  auto handles = state->menu_handles();
  if (!handles || handles->restart_to_update_item.empty() || !state->app.services().menus) return;
  // The flag is set here and not on the main thread, so two downloads that finish before the
  // queued step runs still add one item.
  if (handles->restart_to_update_inserted.exchange(true)) return;
  state->app.run_on_main([state, handles] {
    platform::MenuItem item;
    item.id = handles->restart_to_update_item;
    item.text = "Restart to Update";
    if (auto st = state->app.menus().insert(handles->first_submenu, 3, std::move(item)); !st)
      log::target("tessmerel_desktop_lib::menu").warn("could not add Restart to Update: {}", st.error());
  });
}

// What one download shares between its progress step and its watchdog.
struct DownloadBook {
  std::mutex mutex;
  // When the last piece arrived, written by progress_step and read by stall_watchdog; the mutex
  // guards it because the two run on different threads of control.
  runtime::Clock::SteadyTime last_data;
  std::uint64_t received = 0;
  // The last percent passed on, kept so that pieces which don't change the whole number cause no
  // redraw.
  std::uint8_t last_percent = 0;
};

// Books one piece of the download; `length` is the size of that piece, not the sum so far. The
// pages and the notice are touched only when the whole percent changes.
void progress_step(const StatePtr& state, const UpdatesConfig& config, DownloadBook& book, const std::string& version,
                   std::uint64_t length, std::optional<std::uint64_t> total) {
  std::optional<std::uint8_t> percent;
  // The clock is read before the lock: the watchdog takes that lock each time it wakes.
  const auto now = config.time().now();
  {
    std::lock_guard lock(book.mutex);
    book.last_data = now;
    book.received += length;
    // With no total, or a total of zero, there is no percent to show, but the piece has already
    // counted as a sign of life for the watchdog.
    if (total && *total != 0) {
      // 512 of 2048 bytes gives 25; ten bytes more still gives 25 and nothing is redrawn. The
      // minimum holds the result at 100 if more arrives than was announced.
      const auto p = static_cast<std::uint8_t>(std::min(book.received, *total) * 100 / *total);
      if (p != book.last_percent) {
        book.last_percent = p;
        percent = p;
      }
    }
  }
  if (!percent) return;
  bool shown = false;
  {
    // Only while this download is still under way: a piece that arrives as the watchdog gives
    // up must not write "Downloading" back over the failure.
    auto core = lock_shell_state(*state);
    auto* downloading = std::get_if<S::Downloading>(&core->update_status.value);
    if (!downloading || downloading->version != version) return;
    downloading->percent = *percent;
  }
  refresh_update_views(state);
  {
    auto core = lock_shell_state(*state);
    // Only a notice that already carries a progress value is updated, so another notice that has
    // taken its place stays as it is.
    if (core->current_notice && core->current_notice->progress) {
      core->current_notice->progress = *percent;
      shown = core->notice_shown;
    }
  }
  if (shown) push_page_state(*state, "notice");
  show_update_notice(state);
}

// Ends only when no data has come for stall_limit, which makes it win the race against the
// download. With a limit of 30 seconds and the last piece 10 seconds ago it sleeps 20, then looks
// again; if a piece came 5 seconds before that, it sleeps 25 more.
runtime::Task<void> stall_watchdog(const UpdatesConfig& config, std::shared_ptr<DownloadBook> book) {
  auto& clock = config.time();
  for (;;) {
    runtime::Clock::SteadyTime last;
    {
      std::lock_guard lock(book->mutex);
      last = book->last_data;
    }
    const auto elapsed = clock.now() - last;
    if (elapsed >= config.stall_limit) co_return;
    co_await clock.sleep_for(config.stall_limit - elapsed);
  }
}

}  // namespace

// Builds the feed's address from the built-in base or from the environment variable, which is read
// on every call. A blank value is ignored; one that doesn't parse, or uses plain http to another
// machine, is logged and the built-in base is used. Trailing slashes are dropped so that the path
// is joined with exactly one.
std::string feed_address(const UpdatesConfig& config, bool canary) {
  std::string base = config.builtin_base;
  if (auto value = config.env ? config.env("TESSMEREL_RELEASES_URL") : std::nullopt) {
    std::string trimmed(json::trim_space(*value));
    if (!trimmed.empty()) {
      auto parts = up::parse_address(trimmed);
      if (!parts) {
        log_updates().warn("{}; using {}",
                           fmt::format("TESSMEREL_RELEASES_URL is not a URL: {}", parts.error()), config.builtin_base);
      } else if (parts->scheme == "https" || (parts->scheme == "http" && up::is_loopback_host(parts->host))) {
        base = trimmed;
      } else {
        log_updates().warn("{}; using {}",
                           fmt::format("TESSMEREL_RELEASES_URL, must be https (http only on this machine): {}", trimmed),
                           config.builtin_base);
      }
    }
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return fmt::format("{}/desktop/{}/latest.json", base, canary ? "canary" : "stable");
}

// Makes one pass over the feed and settles the update status. It may go on to a download, in which
// case it returns only when that has ended. check_updates calls it while holding the permit.
runtime::Task<AppUpdateStatus> run_app_update_check(StatePtr state, std::shared_ptr<const UpdatesConfig> config,
                                                    UpdateCheckMode mode) {
  // A download under way is left alone, and its status is the answer.
  if (auto now = app_update_status(*state); std::holds_alternative<S::Downloading>(now.value)) co_return now;
  auto pubkey = config->pubkey ? config->pubkey(*state) : std::nullopt;
  auto target = update_target(*config);
  if (!pubkey || pubkey->empty() || pubkey->starts_with("TODO") || !target) {
    // With a usable key it must be the target that is missing, so only then is there an error to
    // read from it.
    if (pubkey && !pubkey->empty() && !pubkey->starts_with("TODO"))
      log_updates().info("this build cannot update itself: {}", target.error());
    set_app_update_status(state, S{S::NotConfigured{}});
    co_return S{S::NotConfigured{}};
  }
  const std::string current = state->app.context().version_text();
  FeedOutcome outcome;
  bool canary = false;
  // Repeats when the channel changes while the feed is being asked, because the answer then
  // belongs to the other channel.
  for (;;) {
    canary = uses_canary_channel(*state);
    const std::string feed = feed_address(*config, canary);
    if (mode == UpdateCheckMode::DownloadRequested) {
      std::optional<ReleaseUpdate> found;
      bool found_canary = false;
      {
        auto core = lock_shell_state(*state);
        // Takes the stored release out, so it is used once. If it came from the other channel it
        // is dropped and the feed is asked instead.
        found.swap(core->found_update);
        found_canary = core->found_update_canary;
      }
      if (found && found_canary == canary) co_return co_await fetch_app_update(state, config, std::move(*found), canary);
    }
    lock_shell_state(*state)->last_update_check = config->time().system_now();
    outcome = co_await ask_feed(*config, service_settings(*config, *pubkey), feed, current);
    if (uses_canary_channel(*state) == canary) break;
  }

  std::optional<std::string> held;
  bool user = false;
  {
    auto core = lock_shell_state(*state);
    // A build downloaded earlier changes what the answer means: it is given up only for a newer
    // one, and a failed check does not hide it.
    if (core->downloaded_update) held = core->downloaded_update->update.version;
    user = core->user_update_check;
  }
  if (!held) {
    if (outcome.failure) {
      S failed{S::Failed{*outcome.failure}};
      set_app_update_status(state, failed);
      co_return failed;
    }
    if (!outcome.release) {
      // Forgets an earlier find, so that a later download request can't fetch a release the feed
      // no longer offers.
      lock_shell_state(*state)->found_update.reset();
      set_app_update_status(state, S{S::UpToDate{}});
      co_return S{S::UpToDate{}};
    }
    // A waiting user request downloads at once even when automatic downloads are off.
    if (user || snapshot_settings(*state).auto_download_updates)
      co_return co_await fetch_app_update(state, config, std::move(*outcome.release), canary);
    S available{S::Available{outcome.release->version}};
    {
      auto core = lock_shell_state(*state);
      // Stored before the status says Available, so a download request made in answer to that
      // status finds it.
      core->found_update = *outcome.release;
      core->found_update_canary = canary;
    }
    set_app_update_status(state, available);
    co_return available;
  }
  // With 2.3 downloaded, a feed offering 2.4 starts a new download whatever the automatic setting,
  // while 2.3 again changes nothing.
  if (outcome.release && is_version_ahead(outcome.release->version, *held))
    co_return co_await fetch_app_update(state, config, std::move(*outcome.release), canary);
  if (outcome.failure) log_updates().warn("app update check failed; the downloaded build stays: {}", *outcome.failure);
  auto now = app_update_status(*state);
  // DownloadFailed is kept so that the failure of a newer download stays visible; any other status
  // is put back to Ready for the build that is held.
  if (std::holds_alternative<S::Ready>(now.value) || std::holds_alternative<S::DownloadFailed>(now.value)) co_return now;
  S ready{S::Ready{*held}};
  set_app_update_status(state, ready);
  co_return ready;
}

// Downloads one release and ends in Ready or DownloadFailed. The download runs off the calling
// thread and races the stall watchdog, with the shared book as their only link.
runtime::Task<AppUpdateStatus> fetch_app_update(StatePtr state, std::shared_ptr<const UpdatesConfig> config,
                                                ReleaseUpdate release, bool canary) {
  const std::string version = release.version;
  // Must be set before the work starts, because progress_step writes a percent only under a
  // Downloading status with this version.
  set_app_update_status(state, S{S::Downloading{version, 0}});
  auto book = std::make_shared<DownloadBook>();
  // Starts the stall count now; left at its default, the watchdog could take the download for
  // stalled before the first piece.
  book->last_data = config->time().now();
  auto settings = service_settings(*config, config->pubkey ? config->pubkey(*state).value_or("") : "");
  using Answer = up::Outcome<up::VerifiedFile>;
  const up::Release wanted = to_release(release);
  std::function<Answer(const std::atomic<bool>*)> work = [state, config, book, settings, wanted,
                                                          version](const std::atomic<bool>* abort) {
    auto progress = [&](std::uint64_t n, std::optional<std::uint64_t> total) {
      // An aborted download's waiting task is gone: nobody wants its progress any more.
      if (abort->load()) return;
      progress_step(state, *config, *book, version, n, total);
    };
    return up::download_release(settings, wanted, progress, abort);
  };
  std::function<Answer()> broke = [] {
    return Answer(Err{up::Error{up::ErrorKind::Other, "The update download failed unexpectedly.", false}});
  };
  auto raced = co_await runtime::race(off_thread<Answer>("update download", std::move(work), std::move(broke)),
                                      stall_watchdog(*config, book));
  // If the watchdog won there is no answer, so the stall is turned into a network error and takes
  // the same path as other failures.
  Answer answer = raced.index() == 0 ? std::get<0>(std::move(raced))
                                     : Answer(Err{up::Error{up::ErrorKind::Network, fmt::format("`{}`", up::kStallText), false}});
  if (answer) {
    log_updates().info("Tessmerel {} downloaded; installs on restart or quit", version);
    std::optional<DownloadedUpdate> dropped;
    {
      auto core = lock_shell_state(*state);
      // The earlier build is moved out under the lock, and its file is deleted after the lock is
      // released.
      dropped = std::move(core->downloaded_update);
      core->downloaded_update = DownloadedUpdate{release, answer->path, answer->digest};
    }
    // When both builds use the same path, the file there is the new one and must stay. A failed
    // removal is ignored, as the new build doesn't depend on it.
    if (dropped && dropped->file != answer->path) {
      std::error_code ec;
      std::filesystem::remove(dropped->file, ec);
    }
    add_restart_menu_item(state);
    S ready{S::Ready{version}};
    set_app_update_status(state, ready);
    co_return ready;
  }
  const up::Error& failure = answer.error();
  record_usage_event(*state->usage,
                     usage::UpdateFailed{state->app.context().version_text(), version, update_error_code(failure)});
  {
    auto core = lock_shell_state(*state);
    // Puts the release back, so that a retry through DownloadRequested can fetch it without asking
    // the feed, provided the channel is still the same.
    core->found_update = release;
    core->found_update_canary = canary;
  }
  S failed{S::DownloadFailed{version, failure.message}};
  set_app_update_status(state, failed);
  co_return failed;
}

}  // namespace tessmerel::updates
