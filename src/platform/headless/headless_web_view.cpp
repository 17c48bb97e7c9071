// The headless web view: navigation and page loads, scripts, events to the page, and calls
// from the page through the bridge.
#include <fmt/format.h>

#include "json/generic.h"
#include "platform/headless/headless_app.h"

namespace tessmerel::platform::headless {

Status HeadlessApp::navigate(std::string_view label, std::string_view url) {
  if (!window(label)) return missing(label);
  if (url.empty()) return fail("cannot navigate to an empty address");
  request_navigation(label, NavigationRequest{std::string(url), true, false});
  return ok();
}

Status HeadlessApp::reload(std::string_view label) {
  auto* w = window(label);
  if (!w) return missing(label);
  ++w->reloads;
  const std::string url = w->url;
  load(label, url);
  return ok();
}

Status HeadlessApp::evaluate_script(std::string_view label, std::string_view script, ScriptCallback done) {
  auto* w = window(label);
  if (!w) return missing(label);
  if (w->refuse_scripts) {
    w->refused_scripts.emplace_back(script);
    return fail(*w->refuse_scripts);
  }
  w->scripts.emplace_back(script);
  if (done) run_on_main([done = std::move(done)] { done(Json(nullptr)); });
  return ok();
}

Status HeadlessApp::emit_to_window(std::string_view label, std::string_view event, const Json& payload) {
  if (!is_valid_event_name(event)) return fail(fmt::format("invalid event name {}", event));
  auto* w = window(label);
  if (!w) return ok();  // nothing to deliver to; not an error
  auto ids = bridge_.listeners_for(label, w->url, event);
  if (ids.empty()) return ok();
  w->scripts.push_back(Bridge::delivery_script(event, payload, ids));
  w->delivered.push_back(EmittedEvent{std::string(event), payload});
  return ok();
}

Status HeadlessApp::emit_json_to_window(std::string_view label, std::string_view event, std::string_view payload_json,
                                        StatusCallback done) {
  auto not_sent = [&done](Status status) {
    if (done) done(status);
    return status;
  };
  if (!is_valid_event_name(event)) return not_sent(fail(fmt::format("invalid event name {}", event)));
  auto parsed = json::parse_generic(payload_json);
  if (!parsed) return not_sent(fail("the payload is not JSON text"));
  Json payload = std::move(*parsed);
  auto* w = window(label);
  if (!w) return not_sent(ok());
  auto ids = bridge_.listeners_for(label, w->url, event);
  if (ids.empty()) return not_sent(ok());
  // Every payload goes whole here: the headless page runs no script that could keep pieces.
  w->scripts.push_back(Bridge::delivery_script_text(event, payload_json, ids));
  w->delivered.push_back(EmittedEvent{std::string(event), std::move(payload)});
  if (!done) return ok();
  if (w->hold_deliveries) w->held_deliveries.push_back(std::move(done));
  else done(ok());
  return ok();
}

void HeadlessApp::hold_deliveries(std::string_view label, bool hold) {
  if (auto* w = window(label)) w->hold_deliveries = hold;
}

std::size_t HeadlessApp::finish_deliveries(std::string_view label, Status status) {
  auto* w = window(label);
  if (!w) return 0;
  auto held = std::move(w->held_deliveries);
  w->held_deliveries.clear();
  for (auto& done : held) done(status);
  return held.size();
}

CallOutcome HeadlessApp::call(std::string_view label, std::string_view message, std::string command) {
  auto result = std::make_shared<CallOutcome>();
  auto* w = window(label);
  const std::string url = w ? w->url : std::string();
  Responder responder(
      std::move(command),
      [result](bool ok, Json value) {
        result->answered = true;
        result->ok = ok;
        if (ok) result->value = std::move(value);
        else result->error = value.is_string() ? value.get<std::string>() : value.dump();
      },
      [this](std::function<void()> fn) { run_on_main(std::move(fn)); });
  {
    std::lock_guard lock(calls_mu_);
    std::erase_if(calls_, [](const std::weak_ptr<CallOutcome>& c) { return c.expired(); });
    calls_.push_back(result);
  }
  bridge_.handle(*this, label, url, message, std::move(responder));
  run_pending();
  return *result;
}

CallOutcome HeadlessApp::page_call(std::string_view label, std::string_view command, Json args, bool with_token) {
  Json message = {{"cmd", command}, {"args", std::move(args)}};
  if (with_token)
    if (auto token = bridge_.token_of(label)) message["token"] = *token;
  return call(label, message.dump(), std::string(command));
}

CallOutcome HeadlessApp::post_message(std::string_view label, std::string_view message) {
  return call(label, message, "message");
}

CallOutcome HeadlessApp::page_listen(std::string_view label, std::string_view event, std::uint64_t handler_id) {
  return page_call(label, "plugin:event|listen", Json{{"event", event}, {"handler", handler_id}});
}

// As the web engine does: the navigation is asked about in any frame first (reported with
// main_frame false, frames cannot be told apart there); a main-frame load then starts, and the
// main frame's own navigation is reported again (main_frame true) at its response, which may
// still refuse it: the load then finishes without committing.
bool HeadlessApp::request_navigation(std::string_view label, NavigationRequest request) {
  // Only a redirect keeps the click: the load it sends on was the user's.
  const bool clicked_redirect = request.redirect && request.clicked;
  request.clicked = false;
  auto ask = [&](bool main_frame, bool redirect) {
    auto* w = window(label);
    if (!w) return false;
    if (redirect) w->redirects.reached_by_redirect(request.url);
    else if (!main_frame) w->redirects.asked_directly(request.url);
    if (!w->options.on_navigation) return true;
    auto hook = w->options.on_navigation;  // the hook may close the window
    NavigationRequest r = request;
    r.main_frame = main_frame;
    r.redirect = redirect;
    r.clicked = redirect && main_frame;
    return hook(*this, label, r);
  };
  const std::string name(label);
  const std::string previous = window(name) ? window(name)->url : std::string();
  if (request.redirect) {
    // A main-frame load under way is sent on by its server: asked about as any frame's, and
    // refused there, it fails under the redirect's address.
    request.main_frame = true;
    fire_page_load(name, PageLoadEvent::Started, previous);
    // One of the load the user's click started is told apart as the GTK backend does: the main
    // frame's, clicked.
    if (!ask(clicked_redirect, true)) {
      load_failed(name, request.url);
      fire_page_load(name, PageLoadEvent::Finished, previous);
      return false;
    }
  } else {
    if (!ask(false, false)) return false;
    if (!request.main_frame) return true;
    // The engine's start event still carries the address of the page on show.
    fire_page_load(name, PageLoadEvent::Started, previous);
  }
  if (!ask(true, false)) {
    fire_page_load(name, PageLoadEvent::Finished, previous);
    return false;
  }
  if (auto* w = window(name)) {
    if (w->hold_navigations) w->navigation_under_way = request.url;
    else commit_and_finish(name, request.url);
  }
  return true;
}

bool HeadlessApp::load_emptied(std::string_view label, const std::string& url) {
  auto* w = window(label);
  if (!w) return false;
  w->redirects.asked_directly(url);
  if (w->options.on_navigation) {
    auto hook = w->options.on_navigation;
    if (!hook(*this, label, NavigationRequest{url, false, false})) return false;
  }
  const std::string name(label);
  fire_page_load(name, PageLoadEvent::Started, window(name) ? window(name)->url : std::string());
  if (auto* now = window(name)) {
    now->url = url;
    bridge_.page_committed(name);
  }
  fire_page_load(name, PageLoadEvent::CommittedEmpty, url);
  fire_page_load(name, PageLoadEvent::Finished, url);
  return true;
}

void HeadlessApp::end_web_process(std::string_view label) {
  auto* w = window(label);
  if (!w) return;
  if (!w->options.on_web_process_ended) {
    (void)reload(label);
    return;
  }
  auto hook = w->options.on_web_process_ended;
  hook(*this, label);
}

bool HeadlessApp::load_failed(std::string_view label, const std::string& url) {
  auto* w = window(label);
  if (!w || w->redirects.only_by_redirect(url)) return false;
  if (!w->options.on_navigation) return true;
  auto hook = w->options.on_navigation;
  return hook(*this, label, NavigationRequest{url, true, false});
}

Status HeadlessApp::set_link_guard_passes(std::string_view label, std::vector<GuardPass> passes) {
  auto* w = window(label);
  if (!w) return missing(label);
  w->guard_passes = std::move(passes);
  return ok();
}

bool HeadlessApp::click_link(std::string_view label, const std::string& url) {
  auto* w = window(label);
  if (!w) return false;
  if (link_guard_leaves(w->guard_passes, w->url, url))
    return request_navigation(label, NavigationRequest{url, true, true});
  bool go = true;
  if (w->options.on_navigation) {
    auto hook = w->options.on_navigation;
    NavigationRequest r{url, true, true};
    r.clicked = true;
    go = hook(*this, label, r);
  }
  // Let go, the guard carries the navigation out itself, as a script navigation of the top frame.
  if (go) request_navigation(label, NavigationRequest{url, true, false});
  return go;
}

void HeadlessApp::fire_page_load(const std::string& label, PageLoadEvent event, const std::string& url) {
  auto* w = window(label);
  if (!w || !w->options.on_page_load) return;
  auto hook = w->options.on_page_load;
  hook(*this, label, event, url);
}

void HeadlessApp::commit_and_finish(const std::string& label, const std::string& url) {
  if (auto* w = window(label)) {
    w->url = url;
    bridge_.page_committed(label);
  }
  fire_page_load(label, PageLoadEvent::Committed, url);
  fire_page_load(label, PageLoadEvent::Finished, url);
}

void HeadlessApp::hold_navigations(std::string_view label, bool hold) {
  if (auto* w = window(label)) w->hold_navigations = hold;
}

void HeadlessApp::finish_navigation(std::string_view label) {
  auto* w = window(label);
  if (!w || !w->navigation_under_way) return;
  const std::string url = *std::exchange(w->navigation_under_way, std::nullopt);
  load(label, url);
}

Result<std::string> HeadlessApp::destination_url(std::string_view label) const {
  const auto* w = window(label);
  if (!w) return fail(fmt::format("no window labelled {}", label));
  return w->navigation_under_way.value_or(w->url);
}

void HeadlessApp::load(std::string_view label, std::string_view url) {
  const std::string name(label);
  const std::string address(url);
  fire_page_load(name, PageLoadEvent::Started, address);
  commit_and_finish(name, address);
}

void HeadlessApp::request_new_window(std::string_view label, NewWindowRequest request) {
  auto* w = window(label);
  if (!w || !w->options.on_new_window) return;
  auto hook = w->options.on_new_window;
  hook(*this, label, request);
}

}  // namespace tessmerel::platform::headless
