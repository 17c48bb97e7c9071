// `main` is never left dead or blank. When its web process ends, its page is loaded again once;
// when it ends again within kMainEndedPause, or on the way back from the page below, `main` shows
// our "page-lost" page instead, which leads back to the last place it showed and to This
// machine. A document `main` may not show that commits in it (the engine's own empty one, put in
// place of a load a server redirected to data: or about:blank; a page under an address the
// navigation policy does not allow) is replaced by the same page. A way back that fails again
// lands on that page again, never in a round of reloads; one of our own pages that ends again at
// once (the engine cannot show even ours) is left as it is.
//
// Main thread; "nav" is released before "shell state" is taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "shell/core/nav_state.h"
#include "shell/core/page_view.h"

namespace tessmerel {

struct ShellState;

// A web process that ends again within this time of its last end is not reloaded.
inline constexpr std::chrono::seconds kMainEndedPause{10};

enum class AfterMainEnded : std::uint8_t {
  Reload,    // the page on show loads again
  ShowLost,  // the page saying `main`'s page is lost
  Leave,     // one of our own pages ended again at once: nothing more is tried
};

// What becomes of `main` when its web process ended at `now`; `own_page`: the page that ended (or
// the one `main` was going to) is one of ours. Notes the end in `nav`.
AfterMainEnded after_main_ended(NavState& nav, std::chrono::steady_clock::time_point now, bool own_page);

// Whether the document `main` committed may stay: a page under an address the navigation policy
// allows (its hosted workspace counts while signed in), never the engine's own empty document.
bool main_may_keep(const NavState& nav, platform::PageLoadEvent event, std::string_view url);

// A page `main` may show finished loading under `address`: it is the last place `main` showed
// (unless it is a hosted hand-off or sign-in page), and `main` is no longer on its way back.
void main_place_finished(NavState& nav, OriginClass origin_class, const std::string& address);

// The hook of `main`'s web process end.
void on_main_web_process_ended(const std::shared_ptr<ShellState>& state);

// Makes the page-lost page `main`'s page, leading back to the last place while `main` may still
// show it; `main` loads it from the event loop (show_page_anew).
void show_page_lost(ShellState& state, PageLostReason reason);

}  // namespace tessmerel
