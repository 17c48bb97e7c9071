/*
 * Decides whether a deep link is acted on, at once or after the start-up, and runs the matching
 * action. Admission is synchronous: it applies the gates, raises the window and fills the queue,
 * and its result tells the two dispatchers what to start. One dispatcher spawns the action and
 * returns, the other awaits it. The link's source travels all the way, because it settles the
 * gates, the usage events and the way a sign-in or sign-out is labelled.
 */
#include "shell/navigation/dispatch.h"

#include "runtime/runtime.h"
#include "shell/links/grammar.h"
#include "shell/boot/local_service.h"
#include "shell/core/log_targets.h"
#include "shell/navigation/hosted.h"
#include "shell/navigation/policy.h"
#include "shell/core/state.h"
#include "shell/core/usage.h"

namespace tessmerel {
namespace {

bool is_update_link(const DeepLink& link) { return std::holds_alternative<CheckUpdatesLink>(link); }

bool is_account_link(const DeepLink& link) {
  return std::holds_alternative<TeamLink>(link) || std::holds_alternative<AuthLoginLink>(link) ||
         std::holds_alternative<AuthLogoutLink>(link);
}

// Connection links that are neither queued nor bring `main` forward.
bool is_direct_connection_link(const DeepLink& link) {
  return std::holds_alternative<ConnectionsLink>(link) || std::holds_alternative<ConnectionAddLink>(link) ||
         std::holds_alternative<ConnectionRemoveLink>(link) || std::holds_alternative<ConnectionCheckLink>(link);
}

// Ready, `main` on This machine, the link from a page, and `main`'s address on the local origin.
bool update_link_allowed(ShellState& state, LinkSource source) {
  if (!is_page_source(source)) return false;
  {
    // The shell lock covers these two reads only and is released before the window calls and the
    // nav_state read below.
    auto core = lock_shell_state(state);
    if (core->phase != ShellPhase::Ready || core->main_space != MainSpace::LocalWorkbench) return false;
  }
  if (!state.app.has_window("main")) return false;
  const auto address = state.app.current_url("main");
  if (!address) return false;
  const auto url = parse_url(*address);
  if (!url) return false;
  auto nav = state.nav_state.read();
  // While no local origin is set, the link is refused.
  return nav->local_origin && is_same_origin(*url, *nav->local_origin);
}

// A Replayed link is neither from a page nor Outside and gets no value, so an OpenLink held during
// the start-up records no space switch.
std::optional<SpaceSwitchVia> switch_via(LinkSource source) {
  if (is_page_source(source)) return SpaceSwitchVia::HostLink;
  if (source == LinkSource::Outside) return SpaceSwitchVia::DeepLink;
  return std::nullopt;
}

}  // namespace

bool is_page_source(LinkSource source) {
  return source == LinkSource::LocalPage || source == LinkSource::DistantPage || source == LinkSource::OtherPage;
}

// Each result satisfies is_page_source, so a link clicked in `main` is held to the page gates.
LinkSource page_link_source(const ShellState& state) {
  switch (get_loaded_page_kind(state)) {
    case 1: return LinkSource::LocalPage;
    case 2: return LinkSource::DistantPage;
    default: return LinkSource::OtherPage;
  }
}

void show_main_window(platform::App& app) {
  if (!app.has_window("main")) return;
  (void)app.show("main");
  // A failed query counts as not minimized: restore is skipped and the focus call still follows.
  if (auto minimized = app.is_minimized("main"); minimized && *minimized) (void)app.restore("main");
  (void)app.focus("main");
}

LinkAdmission admit_deep_link(ShellState& state, const DeepLink& link, LinkSource source) {
  // Both gates come before anything visible happens, so a refused link neither raises the window
  // nor enters the queue.
  if (is_update_link(link) && !update_link_allowed(state, source)) {
    log_shell().warn("ignored an update-check link outside the local workbench");
    return LinkAdmission::Refused;
  }
  // The source matters as much as the page: with a distant workbench in `main`, an AuthLogoutLink
  // from a page is refused, while the same link from Outside passes.
  if (is_account_link(link) && is_page_source(source) &&
      find_main_workbench(state) == OriginClass::DistantWorkbench) {
    log_shell().warn("ignored a sign-in or hosted-pages link from a distant workbench");
    return LinkAdmission::Refused;
  }
  // Has to stay above show_main_window and the phase check; moved below them, these links would
  // raise `main` and wait in the queue.
  if (is_direct_connection_link(link)) return LinkAdmission::Connection;
  show_main_window(state.app);
  {
    // The phase test and the push share one lock, so the phase cannot turn Ready in between and
    // strand the link in a queue already replayed.
    auto core = lock_shell_state(state);
    if (core->phase != ShellPhase::Ready) {
      core->queued_links.push_back(QueuedLink{link, LinkSource::Replayed});
      log_shell().info("keeping {} until the start-up is done", fmt_deep_link(link));
      return LinkAdmission::Queued;
    }
  }
  return LinkAdmission::Follow;
}

runtime::Task<void> follow_deep_link(std::shared_ptr<ShellState> state, DeepLink link, LinkSource source) {
  log_shell().info("following {}", fmt_deep_link(link));
  const bool from_page = is_page_source(source);
  auto& services = state->services;
  if (const auto* open = std::get_if<OpenLink>(&link)) {
    // Read before open_this_machine runs, as the event is about leaving another space. The
    // temporary lock ends with this statement and is not held across the co_await.
    const bool local = lock_shell_state(*state)->main_space == MainSpace::LocalWorkbench;
    if (!local)
      if (const auto via = switch_via(source)) record_usage_event(*state->usage, usage::SpaceSwitched{*via});
    co_await open_this_machine(state, open->path);
  } else if (std::holds_alternative<LocalLink>(link)) {
    if (!from_page) services.switch_to_this_machine(state);
    co_await show_workbench(state, switch_via(source));
  } else if (const auto* team = std::get_if<TeamLink>(&link)) {
    // Not from a page includes Replayed, so a link held during the start-up is still counted as a
    // deep link here, unlike the space switch above.
    if (!from_page)
      record_usage_event(*state->usage, usage::CtaClicked{CtaKind::ManageOnWeb, CtaPlacement::DeepLink});
    co_await open_on_web(state, team->organization_id, team->path, from_page);
  } else if (const auto* login = std::get_if<AuthLoginLink>(&link)) {
    if (!from_page)
      record_usage_event(*state->usage, usage::CtaClicked{CtaKind::SignIn, CtaPlacement::DeepLink});
    co_await services.run_sign_in(state, login->organization_id, login->screen,
                                  from_page ? SignInVia::SignInScreen : SignInVia::DeepLink);
  } else if (std::holds_alternative<AuthLogoutLink>(link)) {
    co_await services.run_sign_out(state, SignOutTarget{SignOutTarget::Current{}}, from_page,
                                   from_page ? SignOutVia::HostLink : SignOutVia::DeepLink);
  } else if (std::holds_alternative<AuthDoneLink>(link)) {
    co_await services.check_sign_in_landed(state, false);
  } else if (is_update_link(link)) {
    services.check_updates(state, UpdateCheckMode::UserCheck);
  } else if (auto connection = as_connection_link(link)) {
    // Both dispatchers hand over the direct kinds themselves; a connection link that arrives here
    // has been through the window raising and the phase check.
    co_await services.handle_connection_link(state, std::move(*connection), source);
  }
}

runtime::Task<void> dispatch_deep_link(std::shared_ptr<ShellState> state, DeepLink link, LinkSource source) {
  // Capturing by reference works because `link` and `source` live in this coroutine's frame, which
  // stays suspended until the hop has returned.
  const LinkAdmission admission =
      co_await on_app_main<LinkAdmission>(state->app, [&] { return admit_deep_link(*state, link, source); });
  if (admission == LinkAdmission::Connection) {
    // The dereference relies on as_connection_link giving a value for each kind
    // is_direct_connection_link accepts; a kind added there must be known to both.
    co_await state->services.handle_connection_link(state, *as_connection_link(link), source);
  } else if (admission == LinkAdmission::Follow) {
    co_await follow_deep_link(state, std::move(link), source);
  }
}

void spawn_deep_link(const std::shared_ptr<ShellState>& state, DeepLink link, LinkSource source) {
  switch (admit_deep_link(*state, link, source)) {
    case LinkAdmission::Connection:
      runtime::spawn(state->services.handle_connection_link(state, *as_connection_link(link), source));
      break;
    case LinkAdmission::Follow:
      runtime::spawn(follow_deep_link(state, std::move(link), source));
      break;
    // Nothing to start: a refusal is already logged, and the queue holds its own copy of the link.
    case LinkAdmission::Refused:
    case LinkAdmission::Queued:
      break;
  }
}

void handle_deep_link(const std::shared_ptr<ShellState>& state, std::string_view text) {
  if (!state) return;
  auto link = parse_deep_link(text);
  if (!link) {
    log_shell().warn("ignored an tessmerel:// link the app does not know");
    return;
  }
  spawn_deep_link(state, std::move(*link), LinkSource::Outside);
}

void on_deep_link_event(const std::shared_ptr<ShellState>& state, const nlohmann::json& payload) {
  if (!payload.is_array()) return;
  // The whole array is checked before any link is acted on: with a valid link followed by the
  // number 7, neither is handled. A URL that passes here but is no known link is dropped alone,
  // with a warning, by handle_deep_link.
  for (const auto& element : payload)
    if (!element.is_string() || !read_link_url(element.get_ref<const std::string&>())) return;
  for (const auto& element : payload) handle_deep_link(state, element.get_ref<const std::string&>());
}

}  // namespace tessmerel
