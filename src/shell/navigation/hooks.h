// The handlers of `main`'s web view and of the settings window's links. They keep NavState and
// the `main` bookkeeping of ShellCore in step with what `main` really shows, enforce the
// navigation policy, and start the follow-up tasks (link dispatch, the hosted-session renewal,
// the account refresh, the agent dock, deferred loads of `main`).
//
// Frames: the window layer reports a navigation twice. First when it is asked for, in any frame
// (main_frame false: the engine cannot tell frames apart there); only Allow and Block are final
// at that step, and nothing acts. Then the main frame's own navigation again (main_frame true),
// at its response or its failure, where the policy runs in full: only these reports open the
// browser, follow a link or renew the hosted session.
//
// Page loads: Started runs at the commit of a load (the committed address), Finished only for a
// load that committed; the layer's early start event is ignored. Main thread; no lock is held
// across another, "nav" is released before "shell state" is taken.
#pragma once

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

// true only for Allow; Route dispatches the link, OpenInBrowser hands the address to the system,
// Block logs "blocked {origin}: {reason}".
bool apply_nav_verdict(const std::shared_ptr<ShellState>& state, const NavVerdict& verdict, std::string_view url);
// The system's default handler for the address; a failure is logged.
void hand_to_browser(ShellState& state, std::string_view url);

}  // namespace tessmerel
