#include "shell/navigation/hooks.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <cctype>
#include <fmt/format.h>
#include <chrono>

#include "platform/services/log_limit.h"
#include "platform/services/opener.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "shell/links/grammar.h"
#include "shell/boot/local_service.h"
#include "shell/core/log_targets.h"
#include "shell/navigation/dispatch.h"
#include "shell/navigation/hosted.h"
#include "shell/navigation/main_alive.h"
#include "shell/pages/page_push.h"
#include "shell/core/sign_ins.h"
#include "shell/core/state.h"
#include "shell/core/trace.h"

namespace tessmerel {
namespace {

constexpr std::string_view kAgentDockScript = "window.dispatchEvent(new CustomEvent('tessmerel:open-agent-dock'))";

std::string fresh_page_key() {
  static constexpr char hex[] = "0123456789abcdef";
  const boost::uuids::uuid id = boost::uuids::random_generator()();
  std::string key;
  for (auto b : id) {
    key += hex[b >> 4];
    key += hex[b & 0x0F];
  }
  return key;
}

// The path of an address with its query, as workbench paths are kept.
std::string path_and_query(const ParsedUrl& url) { return url.path + (url.query ? "?" + *url.query : ""); }

// Loads the address in `main` from the event loop (not inside the engine's signal); a failure
// is dropped.
void hand_off_to_main(const StatePtr& state, std::string url) {
  std::weak_ptr<ShellState> weak = state;
  state->app.run_on_main([weak, url = std::move(url)] {
    if (auto s = weak.lock(); s && s->app.has_window("main")) {
      trace::mark("navigate main", trace::origin_only(url));
      (void)s->app.navigate("main", url);
    }
  });
}

runtime::Task<void> open_agent_dock(StatePtr state) {
  for (const auto delay : {std::chrono::seconds(0), std::chrono::seconds(1)}) {
    if (delay.count() > 0) co_await runtime::real_clock().sleep_for(delay);
    co_await on_app_main<bool>(state->app, [&] {
      if (!state->app.has_window("main")) return false;
      auto went = state->app.evaluate_script("main", kAgentDockScript, [](platform::Result<platform::Json> r) {
        if (!r) log_shell().warn("could not open the agent dock: {}", r.error());
      });
      if (!went) log_shell().warn("could not open the agent dock: {}", went.error());
      return true;
    });
  }
}

runtime::Task<void> refresh_account_task(StatePtr state) { co_await state->services.refresh_account(state, false); }

// `kept`: the document may stay in `main` (else it is replaced, and is no page of any place).
void page_committed(const StatePtr& state, const std::string& address, bool kept) {
  bool keyed = false;
  {
    auto nav = state->nav_state.write();
    nav->load_committed = kept;
    const auto url = kept ? parse_url(address) : std::nullopt;
    const OriginClass c = url ? classify_origin(*url, *nav, false) : OriginClass::Unknown;
    if (c == OriginClass::LocalWorkbench) {
      nav->page_key = PageKeyKeyed{fresh_page_key()};
      keyed = true;
    } else if (c == OriginClass::DistantWorkbench) {
      nav->page_key = PageKeyUnkeyed{};
    } else {
      nav->page_key = PageKeyNone{};
    }
    nav->page_class = (c == OriginClass::LocalWorkbench || c == OriginClass::DistantWorkbench) ? c : OriginClass::Unknown;
  }
  if (keyed) state->services.tell_page_connections(state);
}

void local_page_finished(const StatePtr& state, const ParsedUrl& url) {
  const std::string path = path_and_query(url);
  std::optional<std::string> pending;
  {
    auto core = lock_shell_state(*state);
    pending = std::exchange(core->pending_local_url, std::nullopt);
  }
  // `main` was sent to This machine at another path: go on there, and this page counts for nothing.
  if (pending && *pending != url.path && pending->starts_with("/") && state->app.has_window("main")) {
    std::string base = origin_text(reduce_to_origin(url));  // "scheme://host[:port]/"
    base.pop_back();
    trace::mark("pending_local_applied");
    hand_off_to_main(state, base + *pending);
    return;
  }
  bool dock = false;
  {
    auto core = lock_shell_state(*state);
    core->main_space = MainSpace::LocalWorkbench;
    if (is_valid_workbench_path(path)) core->local_path = path;
    dock = std::exchange(core->agent_dock_pending, false);
  }
  const auto slug = extract_org_slug(url.path);
  if (snapshot_settings(*state).last_context != slug)
    edit_settings_in_background(state, [&](Settings& s) { s.last_context = slug; });
  if (dock && state->app.has_window("main")) runtime::spawn(open_agent_dock(state));
  runtime::spawn(refresh_account_task(state));
}

void page_finished(const StatePtr& state, const std::string& address) {
  // A page that finishes after `main` was sent on to one of our own pages is being left: it
  // must not take `main` back from the page on show (whose later updates would go nowhere).
  if (auto going = state->app.destination_url("main");
      going && *going != address && is_shell_page_url(*state, *going)) {
    state->nav_state.write()->load_committed = false;
    return;
  }
  NavVerdict verdict;
  {
    auto nav = state->nav_state.write();
    if (!std::exchange(nav->load_committed, false)) return;
    verdict = decide_navigation(address, *nav, nav->signed_in);
  }
  const auto* allow = std::get_if<NavAllow>(&verdict);
  const auto url = parse_url(address);
  if (!allow || !url) return;
  main_place_finished(*state->nav_state.write(), allow->origin_class, address);
  switch (allow->origin_class) {
    case OriginClass::LocalWorkbench:
      local_page_finished(state, *url);
      break;
    case OriginClass::DistantWorkbench: {
      auto core = lock_shell_state(*state);
      core->main_space = MainSpace::DistantWorkbench;
      if (const std::string path = path_and_query(*url); is_valid_workbench_path(path)) core->distant_path = path;
      break;
    }
    case OriginClass::HostedApp: {
      if (url->path.starts_with("/cli/handoff") || url->path == "/login") break;
      state->nav_state.write()->hosted_login_retried = false;
      auto core = lock_shell_state(*state);
      core->main_space = MainSpace::HostedWorkspace;
      if (const std::string path = path_and_query(*url); is_hosted_path(path)) core->hosted_path = path;
      break;
    }
    default:
      break;
  }
}

// A failure text with the address it names (as given, or as the opener wrote it, its scheme in
// lower case) put as its origin: paths, queries and mail addresses never reach the log.
std::string without_address(std::string text, std::string_view url) {
  const std::string origin = url_origin_text(url);
  std::string lowered(url);
  for (char& c : lowered) {
    if (c == ':') break;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  for (const std::string& form : {std::string(url), lowered}) {
    if (form.empty()) continue;
    for (auto at = text.find(form); at != std::string::npos; at = text.find(form, at + origin.size()))
      text.replace(at, form.size(), origin);
  }
  return text;
}

}  // namespace

namespace {

// Logs one kind of refusal one line a second at most (the lines left out are counted on the
// next one): a page that asks in a loop cannot wipe the log.
void log_refusal(ShellState& state, std::string_view kind, const std::string& line) {
  if (auto left_out = state.nav_refusals_log.admit(kind, state_clock(state).now()))
    log_shell().warn("{}{}", line, log::RateLimit::left_out_note(*left_out));
}

// An address nobody clicked goes to the browser once every kUnclickedOpenSpacing at most: a page
// that sets its location in a loop would otherwise open a browser tab each time.
bool may_open_unclicked(ShellState& state, std::string_view url) {
  const auto now = state_clock(state).now();
  {
    auto nav = state.nav_state.write();
    if (!nav->last_unclicked_open || now - *nav->last_unclicked_open >= kUnclickedOpenSpacing) {
      nav->last_unclicked_open = now;
      return true;
    }
  }
  log_refusal(state, "browser",
              fmt::format("did not open {} in the browser: nobody clicked it, and the last such address was "
                          "opened less than 5 s ago",
                          url_origin_text(url)));
  return false;
}

bool is_web_page(std::string_view url) {
  const auto parsed = parse_url(url);
  return parsed && (parsed->scheme == "http" || parsed->scheme == "https");
}

// What a server's redirect may never reach: a link to follow, an address for the browser, or
// anything but an http(s) page.
bool redirect_must_stop(const NavVerdict& verdict, std::string_view url) {
  if (std::holds_alternative<NavRoute>(verdict) || std::holds_alternative<NavOpenInBrowser>(verdict)) return true;
  return !is_web_page(url);
}

// An http(s) page of a site `main` may not show: the browser's (a mail address is not).
bool is_web_page_for_browser(const NavVerdict& verdict, std::string_view url) {
  return std::holds_alternative<NavOpenInBrowser>(verdict) && is_web_page(url);
}

}  // namespace

void hand_to_browser(ShellState& state, std::string_view url) {
  if (!state.app.services().opener) {
    log_shell().error("could not open the browser: {}", "no opener");
    return;
  }
  if (auto opened = state.app.opener().open_url(url); !opened)
    log_shell().error("could not open the browser: {}", without_address(opened.error(), url));
}

bool apply_nav_verdict(const std::shared_ptr<ShellState>& state, const NavVerdict& verdict, std::string_view url,
                       NavAsker asker) {
  if (std::holds_alternative<NavAllow>(verdict)) return true;
  if (const auto* route = std::get_if<NavRoute>(&verdict)) {
    spawn_deep_link(state, route->link, page_link_source(*state));
  } else if (const auto* browser = std::get_if<NavOpenInBrowser>(&verdict)) {
    if (asker == NavAsker::UserClick || may_open_unclicked(*state, browser->url)) hand_to_browser(*state, browser->url);
  } else if (const auto* block = std::get_if<NavBlock>(&verdict)) {
    log_shell().warn("blocked {}: {}", url_origin_text(url), block->reason);
  }
  return false;
}

bool on_navigation(const std::shared_ptr<ShellState>& state, const platform::NavigationRequest& request) {
  NavVerdict verdict;
  bool sign_in_page = false;
  bool retried = false;
  {
    auto nav = state->nav_state.read();
    verdict = decide_navigation(request.url, *nav, nav->signed_in);
    if (nav->signed_in)
      if (const auto url = parse_url(request.url)) sign_in_page = is_hosted_sign_in_page(*url, *nav);
    retried = nav->hosted_login_retried;
  }
  if (request.redirect && request.clicked && is_web_page_for_browser(verdict, request.url)) {
    // The load the user's click started in `main` is sent to another site: the user asked for
    // it, the browser gets it.
    return apply_nav_verdict(state, verdict, request.url, NavAsker::UserClick);
  }
  if (request.redirect && redirect_must_stop(verdict, request.url)) {
    log_refusal(*state, "redirect", fmt::format("refused a redirect to {}", url_origin_text(request.url)));
    return false;
  }
  if (request.clicked) return apply_nav_verdict(state, verdict, request.url, NavAsker::UserClick);
  if (!request.main_frame) {
    // Any frame: refuse what no frame may load; everything else waits for the main frame's own
    // report before anything acts on it.
    if (const auto* block = std::get_if<NavBlock>(&verdict)) {
      log_shell().warn("blocked {}: {}", url_origin_text(request.url), block->reason);
      return false;
    }
    return true;
  }
  if (!sign_in_page) return apply_nav_verdict(state, verdict, request.url, NavAsker::Page);

  bool matching = false;
  {
    auto core = lock_shell_state(*state);
    matching = core->hosted_org ? find_sign_in(core->sign_ins, *core->hosted_org).has_value()
                                : core->sign_ins.size() == 1;
  }
  RenewAction action = RenewAction::ReturnToWorkbench;
  if (matching) {
    action = retried ? RenewAction::SignedOutElsewhere : RenewAction::HandOffAgain;
    state->nav_state.write()->hosted_login_retried = true;
  }
  runtime::spawn(renew_web_session(state, action));
  return false;
}

namespace {

// One click opens one window: the engine counts every window.open made while a click is
// handled as the click's, so a page could open hundreds from one click. A second window within
// this span of the last one that acted is taken for the same click.
constexpr auto kOneClickSpan = std::chrono::seconds(1);

void log_window_refusal(ShellState& state, const std::string& url, std::string_view why) {
  log_refusal(state, "new window", fmt::format("ignored a new window for {}{}", url_origin_text(url), why));
}

}  // namespace

void on_new_window(const std::shared_ptr<ShellState>& state, const platform::NewWindowRequest& request) {
  // The engine does not say which frame asks, and any frame (of any origin) may call
  // window.open at will: only a window the user's click asked for acts, as frames never do,
  // and only the first one of that click.
  const auto now = state_clock(*state).now();
  if (!request.user_initiated) {
    log_window_refusal(*state, request.url, " that no click asked for");
    return;
  }
  NavVerdict verdict;
  bool same_click = false;
  {
    auto nav = state->nav_state.write();
    same_click = nav->last_clicked_window && now - *nav->last_clicked_window < kOneClickSpan;
    if (!same_click) {
      nav->last_clicked_window = now;
      verdict = decide_navigation(request.url, *nav, nav->signed_in);
    }
  }
  if (same_click) {
    log_window_refusal(*state, request.url, ": the click that asked for it opened one already");
    return;
  }
  const auto* allow = std::get_if<NavAllow>(&verdict);
  if (!allow) {
    (void)apply_nav_verdict(state, verdict, request.url, NavAsker::UserClick);
    return;
  }
  switch (allow->origin_class) {
    case OriginClass::LocalWorkbench:
    case OriginClass::DistantWorkbench:
    case OriginClass::HostedApp:
      if (state->app.has_window("main")) hand_off_to_main(state, request.url);
      break;
    default:
      log_shell().warn("ignored a new window for {}", url_origin_text(request.url));
      break;
  }
}

void on_page_load(const std::shared_ptr<ShellState>& state, platform::PageLoadEvent event, const std::string& url) {
  switch (event) {
    case platform::PageLoadEvent::Started:
      state->nav_state.write()->load_committed = false;
      break;
    case platform::PageLoadEvent::Committed:
    case platform::PageLoadEvent::CommittedEmpty: {
      const bool kept = main_may_keep(*state->nav_state.read(), event, url);
      page_committed(state, url, kept);
      if (kept) break;
      // Our own page is what would replace it: never a round of replacements.
      if (is_shell_page_url(*state, url)) {
        log_shell().error("one of our pages committed empty in main; it is left as it is");
        break;
      }
      log_shell().warn("main was left {} under {}; it is replaced",
                       event == platform::PageLoadEvent::CommittedEmpty ? "the engine's empty document"
                                                                        : "a page it may not show",
                       url_origin_text(url));
      show_page_lost(*state, PageLostReason::Refused);
      break;
    }
    case platform::PageLoadEvent::Finished:
      page_finished(state, url);
      break;
  }
}

bool on_settings_link(const std::shared_ptr<ShellState>& state, const platform::NavigationRequest& request) {
  if (is_shell_page_url(*state, request.url)) return true;
  const auto url = parse_url(request.url);
  const bool web = url && (url->scheme == "http" || url->scheme == "https");
  if (request.redirect) return false;  // our pages never redirect; nothing else acts on one
  if (!request.main_frame) return web;  // acted on at the main frame's own report
  if (web && (request.clicked || may_open_unclicked(*state, url->text))) hand_to_browser(*state, url->text);
  return false;
}

}  // namespace tessmerel
