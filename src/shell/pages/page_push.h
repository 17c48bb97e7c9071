// Moving page states to the windows: the push on "shell://page-state", `show_page` for the
// `main` window, and the addresses of our own pages.
//
// Window-layer calls happen on the main thread only. Called on the main thread, push_page_state
// and show_page act at once; called from a worker, they store what they must at once and hand
// the window part to the main thread (App::run_on_main), where the page state is built at the
// moment of delivery, so a push never carries an older view than the one stored before it.
// Pushes for one window that wait for the main thread together are delivered once, with the
// newest state; the state is written to JSON text once and handed over as that text.
// Call them with no lock of the ShellState held. The ShellState must outlive the event loop
// (it does: it is created by the setup hook and kept until the process ends).
#pragma once

#include <string>
#include <string_view>

#include "shell/core/page_view.h"

namespace tessmerel {

struct ShellState;

inline constexpr std::string_view kPageStateEvent = "shell://page-state";

// What a push hands to the window layer: the event name and the compact JSON of the state.
struct PageStatePayload {
  std::string event;
  std::string json;
};
PageStatePayload page_state_payload(const PageState& state);

// Delivers the page state of `label` to the window of that label. Nothing happens (and nothing
// is logged) when no such window is open; a failure of the window layer is logged at warn
// ("could not update the {} page: {}") and not returned.
void push_page_state(ShellState& state, std::string_view label);

// The JSON text a push to `label` would carry now: what the document of that window's page is
// served with, so that its first screen needs no fetch.
std::string page_state_text(ShellState& state, std::string_view label);

// Makes `view` the page of `main` (main_space becomes ShellPage): pushed when `main` already
// shows one of our pages, else `main` navigates to the page's address. Failures are logged.
void show_page(ShellState& state, PageView view);
// The same, but `main` loads the page's address anew even when it shows one of our pages, or is
// on its way to one: for a page on show that is gone (its web process ended) or that may not stay.
// The view is stored at once and `main` loads it from the event loop (never inside the engine's
// signal that told of the page), showing the page stored then: a later show_page still wins.
void show_page_anew(ShellState& state, PageView view);

// "tessmerel-app://shell/index.html#/<page>", from the first shell origin of the nav state
// (or of build_shell_origins() for the overload without state).
std::string build_shell_page_url(const ShellState& state, std::string_view page_name);
std::string build_shell_page_url(std::string_view page_name);

// True when the address's origin is one of the shell origins (read under "nav").
bool is_shell_page_url(const ShellState& state, std::string_view url);

}  // namespace tessmerel
