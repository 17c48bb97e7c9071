// The link dispatcher: decides whether a parsed tessmerel:// link is acted on, given where it
// came from, and carries out its action. Links from outside (the desktop, a second launch, the
// links the application was started with) enter through handle_deep_link.
//
// Admission (the gates, bringing `main` forward, the boot queue) runs on the main thread at the
// moment a link arrives, so links are queued in arrival order; the action then runs as a task of
// its own. While the shell is not Ready a link waits in `queued_links` (with the replay source)
// and the boot replays it through dispatch_deep_link.
#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/task.h"
#include "shell/core/deep_link.h"
#include "shell/core/shell_types.h"

namespace tessmerel {

struct ShellState;
namespace platform {
class App;
}

// 1, 2 and 255: a page in `main`; 5 and 6: from outside.
bool is_page_source(LinkSource source);
// The source of a link clicked in `main`, from the class of the workbench page it shows.
LinkSource page_link_source(const ShellState& state);

enum class LinkAdmission { Refused, Connection, Queued, Follow };

// The gates, the connection hand-off decision, `main` brought forward and the boot queue.
// Main thread.
LinkAdmission admit_deep_link(ShellState& state, const DeepLink& link, LinkSource source);
// "following …" and the link's action, awaited.
runtime::Task<void> follow_deep_link(std::shared_ptr<ShellState> state, DeepLink link, LinkSource source);
// The whole of it, for a caller on the runtime (the boot's replay): admission hops to the main
// thread, then the action is awaited.
runtime::Task<void> dispatch_deep_link(std::shared_ptr<ShellState> state, DeepLink link, LinkSource source);
// Main thread: admits the link now and starts its action as a task.
void spawn_deep_link(const std::shared_ptr<ShellState>& state, DeepLink link, LinkSource source);

// A link text from outside: parsed, then dispatched with source 5; a text that is no link is
// dropped with the warning "ignored an tessmerel:// link the app does not know". Main thread.
void handle_deep_link(const std::shared_ptr<ShellState>& state, std::string_view text);
// The payload of "deep-link://new-url": a JSON array of URL texts, handled in order. Anything
// else, or an element that is not a URL, drops the whole payload without a log line.
void on_deep_link_event(const std::shared_ptr<ShellState>& state, const nlohmann::json& payload);

// Brings `main` forward: shown, restored, focused; a missing window is no error.
void show_main_window(platform::App& app);

}  // namespace tessmerel
