#pragma once
// The command bridge between our own pages and the application, shared by both backends:
// the message format, the permission check every call goes through before any handler runs,
// the layer's own commands (event listen/unlisten, window dragging), the per-window listener
// registry for pushed events, and the page-side script that defines window.__TESSMEREL__.
//
// What a call must satisfy to be treated as coming from our own page (the "local" origin of
// the permission check): the calling web view's committed address, read natively, is on the
// shell origin, and the message carries the web view's secret token, which only the bridge
// script injected into our pages' main frame knows. Anything else is checked as a foreign
// page, which is granted nothing.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/services/log_limit.h"
#include "runtime/clock.h"

namespace tessmerel::config {
struct RuntimeAuthority;
}

namespace tessmerel::platform {

// Name of the script-message handler the page posts to.
inline constexpr std::string_view kBridgeHandlerName = "tessmerel";
// DOM event on window through which pushed events reach the page's listener registry.
inline constexpr std::string_view kBridgeEventName = "tessmerel-bridge:event";
// Isolated script world in which pushed events are handed to the page.
inline constexpr std::string_view kBridgeWorldName = "tessmerel-bridge";

// True when the address is on the shell origin (scheme "tessmerel-app", host "shell",
// no port, no user info; scheme and host compared without regard to case).
bool is_shell_page_url(std::string_view url);

// A call as the page sends it: {"cmd": text, "args": object (optional), "token": text}.
struct BridgeMessage {
  std::string command;
  Json args = Json::object();
  std::string args_text = "{}";  // the arguments as the page wrote them (repeated keys kept)
  std::string token;
};
// The text the page posted, read strictly (at most 64 levels of nesting, valid UTF-8, each of
// the three keys at most once); errors name what is wrong ("malformed bridge message: …") in
// a short text.
Result<BridgeMessage> parse_bridge_message(std::string_view text);

// An event name the layer accepts for listening/emitting: 1 to 128 characters of letters,
// digits, "-", "/", ":" and "_".
bool is_valid_event_name(std::string_view event);

// Window actions the layer's own window commands perform.
struct BridgeWindowActions {
  std::function<Status(std::string_view label)> start_dragging;
  std::function<Status(std::string_view label)> toggle_maximize;
};

class Bridge {
 public:
  // `clock` paces the warnings about malformed calls (one line a second per window).
  explicit Bridge(const config::RuntimeAuthority& authority, BridgeWindowActions actions = {},
                  const runtime::Clock& clock = runtime::real_clock());

  void set_command_handler(CommandHandler handler) { handler_ = std::move(handler); }

  // A web view with this label exists; returns its secret token (32 hex digits).
  std::string add_view(std::string_view label);
  void remove_view(std::string_view label);
  std::optional<std::string> token_of(std::string_view label) const;

  // The view committed a new page: its listeners are forgotten.
  void page_committed(std::string_view label);

  // Handles one posted message of the view `label` whose committed address is
  // `committed_url` (read natively by the caller). Answers through `responder` exactly once:
  // refusals and malformed messages are rejected with their text; allowed application
  // commands go to the command handler.
  void handle(App& app, std::string_view label, std::string_view committed_url, std::string_view message,
              Responder responder);

  // Answers a call that is malformed before it can even be read (a message that is not a
  // text) with `error`, logged as the malformed calls of `handle` are (paced per window).
  void refuse_malformed(std::string_view label, const std::string& error, const Responder& responder);

  // Listener ids of `event` in that view, or none when the page on show is not ours.
  std::vector<std::uint64_t> listeners_for(std::string_view label, std::string_view committed_url,
                                           std::string_view event) const;

  // The script (for the isolated world) that hands one pushed event to the page.
  static std::string delivery_script(std::string_view event, const Json& payload,
                                     const std::vector<std::uint64_t>& ids);
  // The same for a payload that is already JSON text: the text is embedded as it is, never
  // parsed here (it must be valid JSON; the page drops a delivery it cannot parse).
  static std::string delivery_script_text(std::string_view event, std::string_view payload_json,
                                          const std::vector<std::uint64_t>& ids);
  // The same, appended to `out` (a buffer the caller keeps across deliveries).
  static void append_delivery_script(std::string& out, std::string_view event, std::string_view payload_json,
                                     const std::vector<std::uint64_t>& ids);
  // The page-side script defining window.__TESSMEREL__ with this view's token.
  static std::string page_script(std::string_view token);

  // ---- deliveries that carry what changed --------------------------------------------------
  // A delivery of JSON text to the page of `label`, written by append_event_delivery: `seq`
  // names the payload the page holds once the delivery is applied (0: a small payload, sent
  // whole in the plain script, of which the page keeps nothing); `change` says it carries only
  // what changed since the delivery made before it for the same view and event.
  struct EventDelivery {
    std::uint64_t seq = 0;
    bool change = false;
  };
  // Appends the script that hands `payload_json` to the page's listeners `ids` of `event`. The
  // bridge keeps the payload's pieces per view and event; where it holds the payload last
  // delivered there, the script carries only the pieces that changed, and the page (the
  // script's isolated world, which keeps the pieces of its own last delivery) builds the whole
  // text from them. The script's value is true when the page took the delivery, false when it
  // did not (not our page, or it holds another payload than the change was made against).
  EventDelivery append_event_delivery(std::string& out, std::string_view label, std::string_view event,
                                      std::string_view payload_json, const std::vector<std::uint64_t>& ids);
  // The page did not take delivery `refused` (its script answered false, failed, or never
  // ran): the bridge forgets what it kept for the page. When that delivery was the last one made
  // for the event and carried a change, its payload is appended whole to `out`, as a new
  // delivery (returned): the caller sends it at once, in place of the change. Otherwise a newer
  // delivery is on its way, or there is nothing to send again (seq 0, nothing appended).
  EventDelivery append_refused_delivery(std::string& out, std::string_view label, std::string_view event,
                                        const EventDelivery& refused, const std::vector<std::uint64_t>& ids);
  // The page of `label` holds nothing of earlier deliveries any more (its web process ended, or
  // its deliveries were cut short): the next ones go whole.
  void forget_deliveries(std::string_view label);
  // A payload below this size is always sent whole.
  static constexpr std::size_t kWholeBelow = 8 * 1024;

 private:
  // The payload last delivered for an event, cut into pieces, and the number of that delivery.
  struct Delivered {
    std::string text;
    std::vector<std::uint32_t> ends;
    std::uint64_t seq = 0;
  };
  struct View {
    std::string token;
    std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners;
    std::map<std::string, Delivered, std::less<>> delivered;
  };

  void handle_layer_command(std::string_view label, const BridgeMessage& msg, const Responder& responder);

  const config::RuntimeAuthority& authority_;
  BridgeWindowActions actions_;
  CommandHandler handler_;
  std::map<std::string, View, std::less<>> views_;
  log::RateLimit malformed_log_;
  std::uint64_t next_delivery_ = 1;
};

}  // namespace tessmerel::platform
