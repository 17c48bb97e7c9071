/*
 * Moves `main` between the hosted workspace and the workbenches. open_on_web picks a sign-in, has
 * the tool make a link, tests it against the navigation policy, and only then records the new
 * space in ShellCore and navigates. renew_web_session feeds the recorded organisation and path
 * back through it, or falls back to a workbench. The locks taken here live in short blocks that
 * copy values out, so none of them is held across a co_await.
 */
#include "shell/navigation/hosted.h"

#include <fmt/format.h>

#include "cli/verbs.h"
#include "shell/boot/boot.h"
#include "shell/links/grammar.h"
#include "shell/boot/local_service.h"
#include "shell/core/log_targets.h"
#include "shell/navigation/policy.h"
#include "shell/core/sign_ins.h"
#include "shell/core/state.h"

namespace tessmerel {
namespace {

constexpr std::string_view kNoSignInNotice = "Sign in to an organisation first: Tessmerel › Sign In…";
constexpr std::string_view kAmbiguousNotice = "Open this from an organisation in the workbench.";

void note(ShellState& state, const StatePtr& ptr, std::string title) {
  Notice n;
  n.title = std::move(title);
  state.services.show_notice(ptr, std::move(n));
}

// Navigates `main` from a task; the window layer's answer, or why not.
runtime::Task<platform::Status> navigate_main(const StatePtr& state, std::string url) {
  // Capturing by reference works because this coroutine stays suspended, with `url` in its frame,
  // until the answer comes. `state` is itself a reference, so the caller must keep its pointer
  // alive meanwhile; open_on_web does so by awaiting at once.
  co_return co_await on_app_main<platform::Status>(state->app, [&]() -> platform::Status {
    // Looked up at the moment of navigation, because the window can close while a task waits for
    // the tool.
    if (!state->app.has_window("main")) return platform::fail("no window labelled main");
    return state->app.navigate("main", url);
  });
}

}  // namespace

// Both fields are read under one lock, so a connection that passes from being opened to open is
// not missed between two reads.
bool has_distant_connection(ShellState& state) {
  auto core = lock_shell_state(state);
  return core->remote != nullptr || core->connecting_id.has_value();
}

// Failures end in a notice, a log line or both, never in a value for the caller. Until the link
// has passed the origin check the space recorded for `main` is left as it was.
runtime::Task<void> open_on_web(std::shared_ptr<ShellState> state, std::optional<std::string> organization,
                                std::optional<std::string> path, bool use_current) {
  const auto current = use_current ? find_current_org(*state) : std::nullopt;
  const auto picked = pick_sign_in(snapshot_sign_ins(*state), organization, current);
  if (std::holds_alternative<NoSignIn>(picked)) {
    note(*state, state, std::string(kNoSignInNotice));
    co_return;
  }
  if (std::holds_alternative<AmbiguousSignIn>(picked)) {
    note(*state, state, std::string(kAmbiguousNotice));
    co_return;
  }
  const KnownSignIn sign_in = std::get<KnownSignIn>(picked);
  // A path that is not a hosted one is replaced without a word, not refused.
  const std::string hosted_path = path && is_hosted_path(*path) ? *path : std::string("/workspace");

  auto handle = get_cli_handle(*state);
  if (!handle) {
    log_shell().error("{}", handle.error());
    co_return;
  }
  auto answer = co_await cli::desktop_web_link(*handle, hosted_path, sign_in.org_id);
  if (!answer) {
    log_shell().warn("could not open the hosted pages: {}", cli::format_cli_error_line(answer.error()));
    co_await state->services.refresh_account(state, false);
    note(*state, state, fmt::format("Couldn’t open {} on the web. Check your connection and try again.", sign_in.name));
    co_return;
  }
  const std::string url = std::move(answer->url);
  bool on_hosted_origin = false;
  {
    // The nav lock ends with this block, before the shell state lock is taken below. Passing true
    // makes the hosted origin count whatever the sign-in state says. The class is compared as
    // well, since an allowed address may belong to a workbench: only NavAllow with HostedApp
    // passes, while a link to some other https site comes back as NavOpenInBrowser and is refused.
    auto nav = state->nav_state.read();
    const NavVerdict verdict = decide_navigation(url, *nav, true);
    const auto* allow = std::get_if<NavAllow>(&verdict);
    on_hosted_origin = allow && allow->origin_class == OriginClass::HostedApp;
  }
  if (!on_hosted_origin) {
    // The address stays out of this line because it carries the credential.
    log_shell().error("the web link does not point at the hosted app; not opening it");
    note(*state, state, fmt::format("Couldn’t open {} on the web.", sign_in.name));
    co_return;
  }
  {
    // Written before the navigation, so the new space is already on record when the load begins.
    // renew_web_session reads the path and organisation back from here.
    auto core = lock_shell_state(*state);
    core->main_space = MainSpace::HostedWorkspace;
    core->hosted_path = hosted_path;
    core->hosted_org = sign_in.org_id;
  }
  auto navigated = co_await navigate_main(state, url);
  // A window closed while the link was being fetched is no error, so only a failure with `main`
  // still there is logged.
  if (!navigated && state->app.has_window("main"))
    log_shell().error("could not open the hosted pages: {}", navigated.error());
}

runtime::Task<void> renew_web_session(std::shared_ptr<ShellState> state, RenewAction action) {
  std::optional<std::string> org;
  std::optional<std::string> path;
  {
    auto core = lock_shell_state(*state);
    org = core->hosted_org;
    path = core->hosted_path;
  }
  switch (action) {
    case RenewAction::HandOffAgain:
      log_shell().info("the web session expired; signing it in again");
      // use_current is false so that the recorded organisation decides, not whatever `main`
      // belongs to by now.
      co_await open_on_web(state, org, path, false);
      break;
    case RenewAction::SignedOutElsewhere: {
      log_shell().warn("the hosted app refused a fresh handoff: signed out elsewhere");
      std::optional<std::string> name;
      // The name is looked up before the account refresh, which may drop this sign-in from the
      // list.
      if (org)
        if (auto s = find_sign_in(snapshot_sign_ins(*state), *org)) name = s->name;
      co_await state->services.refresh_account(state, false);
      co_await open_this_machine(state, build_org_path(org));
      note(*state, state, name ? fmt::format("Signed out of {} elsewhere.", *name) : std::string("Signed out elsewhere."));
      break;
    }
    case RenewAction::ReturnToWorkbench:
      co_await show_workbench(state, std::nullopt);
      break;
  }
}

// Does nothing, and records no event, when `main` is already at the workbench it would lead to.
// With a distant connection that is the distant one; This machine is considered only without one.
runtime::Task<void> show_workbench(std::shared_ptr<ShellState> state, std::optional<SpaceSwitchVia> via) {
  if (has_distant_connection(*state)) {
    MainSpace space;
    std::optional<std::string> distant_path;
    bool live = false;
    bool lost_page_on_show = false;
    {
      auto core = lock_shell_state(*state);
      space = core->main_space;
      distant_path = core->distant_path;
      live = core->remote != nullptr;
      lost_page_on_show = std::holds_alternative<ConnectionLostView>(core->main_page);
    }
    if (space == MainSpace::DistantWorkbench) co_return;
    if (via) record_usage_event(*state->usage, usage::SpaceSwitched{*via});
    // Not live means the connection is still being opened, or went away between the two locks. A
    // connection-lost page already on show is left standing; from any other place a reconnect is
    // asked for.
    if (!live) {
      if (space == MainSpace::ShellPage && lost_page_on_show) co_return;
      state->services.reconnect_current(state);
      co_return;
    }
    state->services.show_distant_workbench(state, distant_path);
    co_return;
  }
  std::optional<std::string> path;
  {
    auto core = lock_shell_state(*state);
    if (core->main_space == MainSpace::LocalWorkbench) co_return;
    path = core->local_path;
  }
  if (via) record_usage_event(*state->usage, usage::SpaceSwitched{*via});
  // With no last path on record, the page of the organisation last used according to the settings
  // is opened.
  if (!path) path = build_org_path(snapshot_settings(*state).last_context);
  co_await open_this_machine(state, path);
}

// The notice is raised last, once the switch to This machine has been awaited, so it appears over
// the page it belongs to.
runtime::Task<void> notify_signed_out(std::shared_ptr<ShellState> state, std::string title,
                                      std::optional<std::string> organization) {
  co_await open_this_machine(state, build_org_path(organization));
  note(*state, state, std::move(title));
}

}  // namespace tessmerel
