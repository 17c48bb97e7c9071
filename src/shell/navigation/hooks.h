// The handlers of `main`'s web view and of the settings window's links. They keep NavState and
// the `main` bookkeeping of ShellCore in step with what `main` really shows, enforce the
// navigation policy, and start the follow-up tasks (link dispatch, the hosted-session renewal,
// the account refresh, the agent dock, deferred loads of `main`).
//
// Clicks: the user's click on a link (Enter on it, a form the user sent) in the top frame that
// would leave the page's origin is reported before any request is made (clicked, main_frame
// true) and judged in full there: Allow lets the layer carry it out, anything else keeps the
// page where it is.
//
// Frames: any other navigation is reported twice. First when it is asked for, in any frame
// (main_frame false: the engine cannot tell frames apart there); only Allow and Block are final
// at that step, and nothing acts. Then the main frame's own navigation again (main_frame true),
// at its response or its failure, where the policy runs in full: only these reports open the
// browser, follow a link or renew the hosted session. An address nobody clicked opens the
// browser once every 5 s at most; the others are dropped.
//
// Redirects: a server's redirect (in any frame) never acts, but for one of the load that the
// user's click started in `main` (clicked): an http(s) page of another site goes to the browser
// as clicked. Any other redirect to a place that would be followed as a link or opened in the
// browser, or to anything but http(s), is refused; the layer does not report the failed load it
// ends in.
//
// Page loads: Started runs at the commit of a load (the committed address), Finished only for a
// load that committed; the layer's early start event is ignored. A committed document `main` may
// not show (the engine's empty one, an address the policy refuses) counts as no page and is
// replaced by the page-lost page (main_alive.h). Main thread; no lock is held across another,
// "nav" is released before "shell state" is taken.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "shell/navigation/policy.h"

namespace tessmerel {

struct ShellState;

bool on_navigation(const std::shared_ptr<ShellState>& state, const platform::NavigationRequest& request);
void on_new_window(const std::shared_ptr<ShellState>& state, const platform::NewWindowRequest& request);
void on_page_load(const std::shared_ptr<ShellState>& state, platform::PageLoadEvent event, const std::string& url);
// The settings window: our own pages load; http and https links open in the browser.
bool on_settings_link(const std::shared_ptr<ShellState>& state, const platform::NavigationRequest& request);

// Who asked for a navigation: the user, by a click (or a new window a click asked for), or the
// page itself, unseen (the browser opens for these once every 5 s at most).
enum class NavAsker { UserClick, Page };
inline constexpr std::chrono::seconds kUnclickedOpenSpacing{5};

// true only for Allow; Route dispatches the link, OpenInBrowser hands the address to the system,
// Block logs "blocked {origin}: {reason}".
bool apply_nav_verdict(const std::shared_ptr<ShellState>& state, const NavVerdict& verdict, std::string_view url,
                       NavAsker asker);
// The system's default handler for the address; a failure is logged.
void hand_to_browser(ShellState& state, std::string_view url);

}  // namespace tessmerel
