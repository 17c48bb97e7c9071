/*
 * Turns the texts a page posts into commands, checks them against the permissions, and sends
 * answers and events back to the page. `handle` parses a message, decides from the committed
 * address and the token whether it is local, asks the permission check, then passes it to
 * `handle_layer_command` or to the application's handler. Answers travel through a `Responder`,
 * whose copies share one `State` that lets a single answer out. `views_` holds the token,
 * listeners and last deliveries per label, so `add_view` must run before a call can count as
 * local. It is used without a lock, so calls on one `Bridge` must not overlap.
 */
#include "platform/bridge.h"

#include <atomic>
#include <cctype>
#include <iterator>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "config/permissions.h"
#include "json/generic.h"
#include "json/reader.h"
#include "json/value.h"
#include "platform/services/log.h"

namespace tessmerel::platform {

// ---- Responder ------------------------------------------------------------------------

struct Responder::State {
  // Kept only to name the command in the error texts made here and in `resolve_text`.
  std::string command;
  Sink sink;
  std::function<void(std::function<void()>)> to_main;
  TextSink text_sink;
  // Set by whoever answers first, through an atomic exchange, so that answers racing on several
  // threads still yield one.
  std::atomic<bool> answered{false};

  // Without `to_main` the function runs at once on the calling thread.
  void post(std::function<void()> fn) {
    if (to_main) to_main(std::move(fn));
    else fn();
  }

  // `exchange` returns the old value, so a second answer sees true and is dropped. The flag is set
  // before the sink is looked at, so a responder without a sink still counts as answered.
  void answer(bool ok, Json value) {
    if (answered.exchange(true)) return;
    if (!sink) return;
    if (to_main) {
      // The sink is copied into the task rather than reached through `this`: the state may be gone
      // when the task runs, as it surely is when the destructor is what answers. `mutable` is
      // needed to move the value out.
      to_main([sink = sink, ok, value = std::move(value)]() mutable { sink(ok, std::move(value)); });
    } else {
      sink(ok, std::move(value));
    }
  }
  // Runs when the last copy of the responder goes. A handler that drops its responder without
  // answering thus still produces a rejection, and the page's promise does not hang.
  ~State() {
    if (!answered.load()) answer(false, Json(fmt::format("Command {} was not answered", command)));
  }
};

Responder::Responder(std::string command, Sink sink, std::function<void(std::function<void()>)> to_main,
                     TextSink text_sink)
    : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->sink = std::move(sink);
  state_->to_main = std::move(to_main);
  state_->text_sink = std::move(text_sink);
}

// The text is parsed even when a text sink will take it, because that sink gets it as written and
// would otherwise pass broken JSON on. With no text sink the parsed value goes to the ordinary
// one.
void Responder::resolve_text(std::string json_text) const {
  if (!state_) return;
  auto parsed = json::parse_generic(json_text);
  if (!parsed) {
    reject(fmt::format("the answer to {} is not JSON", state_->command));
    return;
  }
  if (!state_->text_sink) {
    state_->answer(true, std::move(*parsed));
    return;
  }
  // Claims the same flag as `answer`, which cannot be used here because it calls the other sink.
  // Without this, a later `resolve` or the destructor would send a second answer.
  if (state_->answered.exchange(true)) return;
  state_->post([sink = state_->text_sink, text = std::move(json_text)]() mutable { sink(std::move(text)); });
}

void Responder::resolve(Json value) const {
  if (state_) state_->answer(true, std::move(value));
}
// A failure travels as a JSON text with `ok` false.
void Responder::reject(std::string message) const {
  if (state_) state_->answer(false, Json(std::move(message)));
}
// True as soon as an answer is claimed, which with `to_main` may be before the sink has run.
bool Responder::answered() const { return state_ && state_->answered.load(); }

// ---- helpers --------------------------------------------------------------------------

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: `std::tolower` is undefined for negative values, which a plain `char` above
  // 127 can be.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Four draws of 32 bits give 4 × 8 = 32 hex digits. The lock covers the one random device shared
// by all callers.
std::string random_token() {
  static std::mutex mu;
  static std::random_device rd;
  std::lock_guard lock(mu);
  std::string out;
  static constexpr char hex[] = "0123456789abcdef";
  for (int i = 0; i < 4; ++i) {
    std::uint32_t v = rd();
    for (int j = 0; j < 8; ++j) {
      // Takes the lowest four bits first, so 0x1234ABCD is written as "dcba4321". The order is of
      // no importance in a random text.
      out.push_back(hex[v & 0xF]);
      v >>= 4;
    }
  }
  return out;
}

// Compares two texts in time independent of where they differ.
bool same_secret(std::string_view a, std::string_view b) {
  // Two empty texts do not match. A message without a token leaves `token` empty and so cannot
  // pass as local.
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  // Differing bits are gathered in `diff` and never cleared, so the loop runs to the end wherever
  // the first difference lies.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

bool is_shell_page_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || !iequals(url.substr(0, colon), kShellScheme)) return false;
  auto rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  const auto end = rest.find_first_of("/?#");
  // When no "/", "?" or "#" follows, `end` is npos and the authority is all that is left, so an
  // address ending in "shell" passes too.
  const auto authority = rest.substr(0, end);
  // No user info and no port: exactly the host "shell".
  return iequals(authority, "shell");
}

// The set leaves out quotes and backslashes. `append_event_delivery` relies on that: its pieces
// script puts the name between single quotes without escaping it.
bool is_valid_event_name(std::string_view event) {
  if (event.empty() || event.size() > 128) return false;
  for (unsigned char c : event)
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

Result<BridgeMessage> parse_bridge_message(std::string_view text) {
  // Read strictly (depth limit, valid UTF-8, repeated keys seen), so that nothing a page
  // posts can nest deep enough to exhaust the stack in a later copy of the arguments.
  auto doc = json::parse_value(text, json::Offsets::Exact);
  if (!doc) return fail(fmt::format("malformed bridge message: {}", json::with_position(text, doc.error())));
  const json::Value root = doc->root();
  if (!root.is_object()) return fail("malformed bridge message: not an object");
  // Optional slots tell a key not yet seen from one already met, which is how a repeated key is
  // caught. Other keys are ignored.
  std::optional<json::Member> cmd, args, token;
  for (json::Member m : root.members()) {
    std::optional<json::Member>* slot = m.key == "cmd" ? &cmd : m.key == "args" ? &args : m.key == "token" ? &token : nullptr;
    if (!slot) continue;
    if (*slot) return fail(fmt::format("malformed bridge message: duplicate field `{}`", m.key));
    *slot = m;
  }
  BridgeMessage msg;
  if (!cmd || !cmd->value.is_string() || cmd->value.text().empty())
    return fail("malformed bridge message: \"cmd\" must be a non-empty text");
  if (cmd->value.text().size() > 256) return fail("malformed bridge message: \"cmd\" is too long");
  msg.command = std::string(cmd->value.text());
  // A null `args` counts as absent and keeps the defaults, an empty object and "{}". Anything else
  // must be an object, since `handle_layer_command` looks its arguments up by key.
  if (args && !args->value.is_null()) {
    if (!args->value.is_object()) return fail("malformed bridge message: \"args\" must be an object");
    msg.args = json::to_nlohmann(args->value);
    // The slice of the posted text is kept beside the converted value, because the converted
    // object holds a repeated key once.
    msg.args_text = std::string(json::member_text(text, *args));
  }
  // A missing token is no parse error. The message goes on with an empty one and is then checked
  // as not local.
  if (token && !token->value.is_null()) {
    if (!token->value.is_string()) return fail("malformed bridge message: \"token\" must be a text");
    msg.token = std::string(token->value.text());
  }
  return msg;
}

// ---- Bridge ---------------------------------------------------------------------------

Bridge::Bridge(const config::RuntimeAuthority& authority, BridgeWindowActions actions, const runtime::Clock& clock)
    : authority_(authority), actions_(std::move(actions)), malformed_log_(std::chrono::seconds(1), clock) {}

// Adding a label again reuses its entry with a new token, so scripts made with the old token no
// longer count as local. Listeners and kept deliveries belonged to the earlier view and go as
// well.
std::string Bridge::add_view(std::string_view label) {
  auto& v = views_[std::string(label)];
  v.token = random_token();
  v.listeners.clear();
  v.delivered.clear();
  return v.token;
}

// Looks up first and erases by iterator: the map's transparent comparison lets `find` take a
// `string_view` without building a string. An unknown label is ignored.
void Bridge::remove_view(std::string_view label) {
  if (auto it = views_.find(label); it != views_.end()) views_.erase(it);
}

std::optional<std::string> Bridge::token_of(std::string_view label) const {
  if (auto it = views_.find(label); it != views_.end()) return it->second.token;
  return std::nullopt;
}

// The token stays, so a script already made with it keeps working on the next page. The kept
// deliveries must go because the new page holds no pieces, and a change built on them would be
// refused.
void Bridge::page_committed(std::string_view label) {
  if (auto it = views_.find(label); it != views_.end()) {
    it->second.listeners.clear();
    it->second.delivered.clear();
  }
}

void Bridge::handle(App& app, std::string_view label, std::string_view committed_url, std::string_view message,
                    Responder responder) {
  auto parsed = parse_bridge_message(message);
  if (!parsed) return refuse_malformed(label, parsed.error(), responder);
  const BridgeMessage& msg = *parsed;
  auto view = views_.find(label);
  // All three must hold: a registered view, a committed address on the shell origin and the
  // matching token. Failing one does not end the call; it is checked as not local.
  const bool local = view != views_.end() && is_shell_page_url(committed_url) &&
                     same_secret(msg.token, view->second.token);
  // Comes before the routing, so the layer's own commands pass the same check as the
  // application's.
  if (auto refusal = config::check_command(authority_, msg.command, label, label, local)) {
    responder.reject(*refusal);
    return;
  }
  if (msg.command.starts_with("plugin:")) {
    handle_layer_command(label, msg, responder);
    return;
  }
  // A missing handler and an unknown command give the same answer.
  if (!handler_ || !config::is_known_app_command(msg.command)) {
    responder.reject(config::command_not_found_message(msg.command));
    return;
  }
  InvokeContext ctx;
  ctx.window_label = std::string(label);
  ctx.webview_label = std::string(label);
  ctx.command = msg.command;
  ctx.args = msg.args;
  ctx.args_text = msg.args_text;
  // Moving the responder hands over the duty to answer. The handler may keep it and answer later;
  // dropping it rejects the call.
  handler_(app, std::move(ctx), std::move(responder));
}

void Bridge::refuse_malformed(std::string_view label, const std::string& error, const Responder& responder) {
  // Only the log line is paced. The rejection below is sent for each malformed call, and the next
  // line let through notes how many were left out.
  if (auto left_out = malformed_log_.admit(label))
    tessmerel::log::target(kWebViewLogTarget)
        .warn("ignored a call from the {} window: {}{}", label, error, log::RateLimit::left_out_note(*left_out));
  responder.reject(error);
}

void Bridge::handle_layer_command(std::string_view label, const BridgeMessage& msg, const Responder& responder) {
  // Skips the seven characters of "plugin:", which the caller has checked. "plugin:event|listen"
  // gives the plugin "event" and the command "listen"; without a bar the whole rest is the plugin
  // and the command is empty.
  std::string_view rest = std::string_view(msg.command).substr(7);
  const auto bar = rest.find('|');
  const std::string_view plugin = rest.substr(0, bar);
  const std::string_view command = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
  if (plugin == "event") {
    auto event = msg.args.find("event");
    // The order counts: `get_ref` throws on a value that is not a string, so the type is tested
    // first.
    if (event == msg.args.end() || !event->is_string() || !is_valid_event_name(event->get_ref<const std::string&>())) {
      responder.reject("invalid event name");
      return;
    }
    const std::string& name = event->get_ref<const std::string&>();
    auto& view = views_[std::string(label)];
    if (command == "listen") {
      auto h = msg.args.find("handler");
      // The number must be stored as unsigned, so -1 and 1.5 are refused.
      if (h == msg.args.end() || !h->is_number_unsigned()) {
        responder.reject("\"handler\" must be a whole number");
        return;
      }
      const auto id = h->get<std::uint64_t>();
      // The page chooses the id and the bridge just records it. Being a set, it keeps one entry if
      // the same id is registered twice.
      view.listeners[name].insert(id);
      responder.resolve(id);
      return;
    }
    if (command == "unlisten") {
      auto h = msg.args.find("eventId");
      if (h == msg.args.end() || !h->is_number_unsigned()) {
        responder.reject("\"eventId\" must be a whole number");
        return;
      }
      // An unknown event or id is not an error, so unlistening twice resolves both times. The
      // event's entry goes with its last id, which keeps the map from filling with unused names.
      if (auto it = view.listeners.find(name); it != view.listeners.end()) {
        it->second.erase(h->get<std::uint64_t>());
        if (it->second.empty()) view.listeners.erase(it);
      }
      responder.resolve(nullptr);
      return;
    }
  } else if (plugin == "window") {
    // The last branch only gives the reference something to bind to; the test below keeps other
    // commands from running it.
    const auto& action = command == "start_dragging"             ? actions_.start_dragging
                         : command == "internal_toggle_maximize" ? actions_.toggle_maximize
                                                                 : actions_.start_dragging;
    if (command == "start_dragging" || command == "internal_toggle_maximize") {
      if (!action) {
        responder.reject(fmt::format("{} is not available", msg.command));
        return;
      }
      auto st = action(label);
      if (st) responder.resolve(nullptr);
      else responder.reject(st.error());
      return;
    }
  }
  // Granted names always match a command above; anything else has no service here.
  responder.reject(config::plugin_not_found_message(plugin));
}

std::vector<std::uint64_t> Bridge::listeners_for(std::string_view label, std::string_view committed_url,
                                                 std::string_view event) const {
  // The address is checked again here because a push starts on this side, with no message or token
  // to judge the page by.
  if (!is_shell_page_url(committed_url)) return {};
  auto view = views_.find(label);
  if (view == views_.end()) return {};
  auto it = view->second.listeners.find(event);
  if (it == view->second.listeners.end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::string Bridge::delivery_script(std::string_view event, const Json& payload,
                                    const std::vector<std::uint64_t>& ids) {
  // Dumped twice: {"a":1} first becomes JSON text, then the quoted literal "{\"a\":1}". The inner
  // dump replaces invalid UTF-8 instead of throwing.
  Json detail = {{"event", event}, {"payload", payload}, {"ids", ids}};
  // A JSON text is a valid script string literal; the page parses the inner JSON.
  const std::string literal = Json(detail.dump(-1, ' ', false, Json::error_handler_t::replace)).dump();
  // The script tests the location itself, since the page may have changed between choosing the ids
  // and running it. It then returns false without dispatching. Doubled braces are single ones to
  // `fmt`.
  return fmt::format(
      "(function(){{if(location.protocol!=='{}:'||location.host!=='shell')return false;"
      "window.dispatchEvent(new CustomEvent('{}',{{detail:{}}}));return true;}})()",
      kShellScheme, kBridgeEventName, literal);
}

std::string Bridge::delivery_script_text(std::string_view event, std::string_view payload_json,
                                        const std::vector<std::uint64_t>& ids) {
  std::string script;
  append_delivery_script(script, event, payload_json, ids);
  return script;
}

// The script keeps the token in its closure and adds it to each `invoke`. `listen` stores its
// function under a new id before calling the bridge, so an event arriving ahead of the answer
// still finds it; a refused call removes it again. The object is frozen and cannot be redefined,
// and a second run returns early on finding it.
std::string Bridge::page_script(std::string_view token) {
  // Runs at document start in the main frame of our own pages only.
  static constexpr std::string_view kScript = R"JS((function () {
  'use strict';
  if (window.__TESSMEREL__ || window !== window.top) return;
  if (location.protocol !== '@SCHEME@:' || location.host !== 'shell') return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.@HANDLER@;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var TOKEN = '@TOKEN@';
  var listeners = new Map();
  var nextId = 1;

  function invoke(command, args) {
    if (typeof command !== 'string') return Promise.reject(new Error('a command name must be a text'));
    var text;
    try {
      text = JSON.stringify({ cmd: command, args: args === undefined ? {} : args, token: TOKEN });
    } catch (e) {
      return Promise.reject(new Error('the arguments cannot be sent: ' + e.message));
    }
    return post(text).then(function (answer) {
      var reply = typeof answer === 'string' ? JSON.parse(answer) : answer;
      if (reply && reply.ok) return reply.value;
      throw new Error(reply && typeof reply.error === 'string' ? reply.error : 'the call failed');
    });
  }

  function listen(event, handlerFn) {
    if (typeof handlerFn !== 'function') return Promise.reject(new Error('a listener must be a function'));
    var id = nextId++;
    listeners.set(id, { event: event, fn: handlerFn });
    return invoke('plugin:event|listen', { event: event, handler: id }).then(function () {
      return function unlisten() {
        listeners.delete(id);
        return invoke('plugin:event|unlisten', { event: event, eventId: id }).then(function () {});
      };
    }, function (e) { listeners.delete(id); throw e; });
  }

  window.addEventListener('@EVENT@', function (e) {
    var m;
    try { m = JSON.parse(e.detail); } catch (err) { return; }
    if (!m || !Array.isArray(m.ids)) return;
    m.ids.forEach(function (id) {
      var l = listeners.get(id);
      if (!l || l.event !== m.event) return;
      try { l.fn(m.payload); } catch (err) { console.error(err); }
    });
  });

  // A press in the drag region (the marked element and what it holds, but not a control in
  // it) moves the window; a double press maximises or restores it where the window allows.
  var CONTROLS = 'a[href], button, input, select, textarea, label, summary, [tabindex], [contenteditable]';
  document.addEventListener('mousedown', function (e) {
    if (e.button !== 0) return;
    var t = e.target;
    if (!(t instanceof Element)) return;
    var region = t.closest('[data-tessmerel-drag-region]');
    if (!region) return;
    var control = t.closest(CONTROLS);
    if (control && region.contains(control)) return;
    e.preventDefault();
    var cmd = e.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging';
    invoke(cmd).catch(function (err) { console.error(err); });
  });

  // The page calls drawn() once its first screen is drawn; a window that waits for it before
  // it comes on screen awaits firstScreen.
  var firstScreenDrawn;
  var firstScreen = new Promise(function (resolve) { firstScreenDrawn = resolve; });
  function drawn() { firstScreenDrawn(); }

  Object.defineProperty(window, '__TESSMEREL__', {
    value: Object.freeze({ invoke: invoke, listen: listen, drawn: drawn, firstScreen: firstScreen }),
    writable: false, configurable: false, enumerable: false
  });
})();
)JS";
  std::string s(kScript);
  // The search resumes after the inserted text, so a replacement that contained its own
  // placeholder could not loop for ever.
  auto replace = [&s](std::string_view what, std::string_view with) {
    for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size()))
      s.replace(pos, what.size(), with);
  };
  // The token is hex digits only: safe inside the quotes.
  std::string safe_token;
  // Other characters are dropped rather than escaped. A token from `random_token` passes
  // unchanged.
  for (char c : token)
    if (std::isxdigit(static_cast<unsigned char>(c))) safe_token.push_back(c);
  replace("@TOKEN@", safe_token);
  replace("@HANDLER@", kBridgeHandlerName);
  replace("@EVENT@", kBridgeEventName);
  replace("@SCHEME@", kShellScheme);
  return s;
}

}  // namespace tessmerel::platform
