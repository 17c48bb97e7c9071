#include "platform/headless/headless_app.h"

#include <cmath>

#include <fmt/format.h>

#include "config/context.h"

namespace tessmerel::platform::headless {

HeadlessApp::HeadlessApp(std::shared_ptr<const config::AppContext> context)
    : context_(std::move(context)),
      bridge_(context_->runtime_authority,
              BridgeWindowActions{
                  [this](std::string_view label) -> Status {
                    auto* w = window(label);
                    if (!w) return missing(label);
                    ++w->drags;
                    return ok();
                  },
                  [this](std::string_view label) -> Status {
                    auto* w = window(label);
                    if (!w) return missing(label);
                    w->maximized = !w->maximized;
                    return ok();
                  }}) {}

HeadlessApp::~HeadlessApp() = default;

Status HeadlessApp::build(AppHooks hooks) {
  hooks_ = std::move(hooks);
  bridge_.set_command_handler(hooks_.invoke_handler);
  if (hooks_.setup) {
    auto st = hooks_.setup(*this);
    if (!st) return st;
  }
  if (hooks_.on_run_event) hooks_.on_run_event(*this, RunEvent{RunEventKind::Ready, 0});
  return ok();
}

void HeadlessApp::set_command_handler(CommandHandler handler) {
  hooks_.invoke_handler = handler;
  bridge_.set_command_handler(std::move(handler));
}

Status HeadlessApp::missing(std::string_view label) const { return fail(fmt::format("no window labelled {}", label)); }

const HeadlessWindow* HeadlessApp::window(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}
HeadlessWindow* HeadlessApp::window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

Status HeadlessApp::create_window(WindowOptions options) {
  if (options.label.empty()) return fail("a window needs a label");
  if (windows_.contains(options.label)) return fail(fmt::format("a window labelled {} already exists", options.label));
  if (options.owner && !windows_.contains(*options.owner))
    return fail(fmt::format("the owner window {} does not exist", *options.owner));
  HeadlessWindow w;
  w.visible = options.visible;
  w.title = options.title;
  w.inner = options.inner_size;
  if (options.min_inner_size) {
    w.inner.width = std::max(w.inner.width, options.min_inner_size->width);
    w.inner.height = std::max(w.inner.height, options.min_inner_size->height);
  }
  if (options.position) w.position = *options.position;
  w.focused = options.visible && options.focus_on_open;
  const std::string label = options.label;
  const std::string url = options.url;
  w.options = std::move(options);
  if (w.focused)
    for (auto& [_, other] : windows_) other.focused = false;
  windows_.emplace(label, std::move(w));
  bridge_.add_view(label);
  if (!url.empty()) load(label, url);
  return ok();
}

bool HeadlessApp::has_window(std::string_view label) const { return windows_.contains(label); }

std::vector<std::string> HeadlessApp::window_labels() const {
  std::vector<std::string> out;
  for (const auto& [label, _] : windows_) out.push_back(label);
  return out;
}

#define TM_WINDOW_OR_FAIL(w, label) \
  auto* w = window(label);          \
  if (!w) return missing(label)

Status HeadlessApp::show(std::string_view label) {
  TM_WINDOW_OR_FAIL(w, label);
  w->visible = true;
  return ok();
}
Status HeadlessApp::hide(std::string_view label) {
  TM_WINDOW_OR_FAIL(w, label);
  w->visible = false;
  w->focused = false;
  return ok();
}
Status HeadlessApp::restore(std::string_view label) {
  TM_WINDOW_OR_FAIL(w, label);
  w->minimized = false;
  return ok();
}
Status HeadlessApp::focus(std::string_view label) {
  TM_WINDOW_OR_FAIL(w, label);
  for (auto& [_, other] : windows_) other.focused = false;
  w->focused = true;
  return ok();
}
Status HeadlessApp::close(std::string_view label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return missing(label);
  const std::string name = it->first;
  windows_.erase(it);
  bridge_.remove_view(name);
  if (hooks_.on_window_event) hooks_.on_window_event(*this, name, WindowEvent{WindowEventKind::Destroyed});
  return ok();
}
Status HeadlessApp::set_title(std::string_view label, std::string_view title) {
  TM_WINDOW_OR_FAIL(w, label);
  w->title = std::string(title);
  return ok();
}
Status HeadlessApp::set_zoom(std::string_view label, double factor) {
  TM_WINDOW_OR_FAIL(w, label);
  if (!(factor > 0) || !std::isfinite(factor)) return fail(fmt::format("invalid zoom factor {}", factor));
  w->zoom = factor;
  return ok();
}
Status HeadlessApp::set_size(std::string_view label, LogicalSize inner) {
  TM_WINDOW_OR_FAIL(w, label);
  if (!(inner.width > 0 && inner.height > 0)) return fail("a window size must be positive");
  if (w->options.min_inner_size) {
    inner.width = std::max(inner.width, w->options.min_inner_size->width);
    inner.height = std::max(inner.height, w->options.min_inner_size->height);
  }
  w->inner = inner;
  return ok();
}
Status HeadlessApp::set_position(std::string_view label, LogicalPosition outer) {
  TM_WINDOW_OR_FAIL(w, label);
  w->position = outer;
  return ok();
}
Status HeadlessApp::maximize(std::string_view label) {
  TM_WINDOW_OR_FAIL(w, label);
  w->maximized = true;
  return ok();
}
Status HeadlessApp::unmaximize(std::string_view label) {
  TM_WINDOW_OR_FAIL(w, label);
  w->maximized = false;
  return ok();
}

#define TM_QUERY(name, type, expr)                                  \
  Result<type> HeadlessApp::name(std::string_view label) const {    \
    const auto* w = window(label);                                  \
    if (!w) return fail(fmt::format("no window labelled {}", label)); \
    return expr;                                                    \
  }

TM_QUERY(is_visible, bool, w->visible)
TM_QUERY(is_minimized, bool, w->minimized)
TM_QUERY(is_maximized, bool, w->maximized)
TM_QUERY(is_fullscreen, bool, w->fullscreen)
TM_QUERY(is_focused, bool, w->focused)
TM_QUERY(scale_factor, double, w->scale)
TM_QUERY(outer_position, PhysicalPosition,
         (PhysicalPosition{static_cast<std::int32_t>(std::lround(w->position.x * w->scale)),
                           static_cast<std::int32_t>(std::lround(w->position.y * w->scale))}))
TM_QUERY(outer_size, PhysicalSize,
         (PhysicalSize{static_cast<std::uint32_t>(std::lround(w->inner.width * w->scale)),
                       static_cast<std::uint32_t>(std::lround(w->inner.height * w->scale))}))
TM_QUERY(inner_size, PhysicalSize,
         (PhysicalSize{static_cast<std::uint32_t>(std::lround(w->inner.width * w->scale)),
                       static_cast<std::uint32_t>(std::lround(w->inner.height * w->scale))}))
TM_QUERY(current_url, std::string, w->url)

Status HeadlessApp::navigate(std::string_view label, std::string_view url) {
  if (!window(label)) return missing(label);
  if (url.empty()) return fail("cannot navigate to an empty address");
  request_navigation(label, NavigationRequest{std::string(url), true, false});
  return ok();
}

Status HeadlessApp::reload(std::string_view label) {
  TM_WINDOW_OR_FAIL(w, label);
  ++w->reloads;
  const std::string url = w->url;
  load(label, url);
  return ok();
}

Status HeadlessApp::evaluate_script(std::string_view label, std::string_view script, ScriptCallback done) {
  TM_WINDOW_OR_FAIL(w, label);
  w->scripts.emplace_back(script);
  if (done) run_on_main([done = std::move(done)] { done(Json(nullptr)); });
  return ok();
}

namespace {
// Host and path of an http(s) address, for the in-memory cookie jar.
std::optional<std::pair<std::string, std::string>> host_and_path(std::string_view url) {
  auto p = url.find("://");
  if (p == std::string_view::npos) return std::nullopt;
  auto rest = url.substr(p + 3);
  auto slash = rest.find_first_of("/?#");
  std::string host(rest.substr(0, slash));
  if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos)
    host = host.substr(0, colon);
  std::string path = slash == std::string_view::npos || rest[slash] != '/' ? "/" : std::string(rest.substr(slash));
  if (auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
  return std::make_pair(host, path);
}
bool path_matches(std::string_view cookie_path, std::string_view path) {
  if (cookie_path.empty() || cookie_path == "/") return true;
  if (!path.starts_with(cookie_path)) return false;
  return path.size() == cookie_path.size() || cookie_path.back() == '/' || path[cookie_path.size()] == '/';
}
}  // namespace

void HeadlessApp::cookies_for_url(std::string_view url, CookiesCallback done) {
  auto hp = host_and_path(url);
  Result<std::vector<Cookie>> result = std::vector<Cookie>{};
  if (!hp) {
    result = fail(fmt::format("not an address with a host: {}", url));
  } else {
    for (const auto& c : cookies_) {
      std::string domain = c.domain;
      bool domain_cookie = !domain.empty() && domain.front() == '.';
      if (domain_cookie) domain.erase(0, 1);
      bool host_ok = hp->first == domain ||
                     (domain_cookie && hp->first.size() > domain.size() &&
                      hp->first.ends_with("." + domain));
      if (host_ok && path_matches(c.path, hp->second)) result->push_back(c);
    }
  }
  run_on_main([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
}

void HeadlessApp::delete_cookie(const Cookie& cookie, StatusCallback done) {
  std::erase_if(cookies_, [&](const Cookie& c) {
    return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
  });
  if (done) run_on_main([done = std::move(done)] { done(ok()); });
}

void HeadlessApp::add_cookie(Cookie cookie) {
  std::erase_if(cookies_, [&](const Cookie& c) {
    return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
  });
  cookies_.push_back(std::move(cookie));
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

void HeadlessApp::run_on_main(std::function<void()> fn) {
  std::lock_guard lock(queue_mu_);
  queue_.push_back(std::move(fn));
}

std::size_t HeadlessApp::run_pending() {
  std::size_t n = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(queue_mu_);
      if (queue_.empty()) return n;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
    ++n;
  }
}

void HeadlessApp::exit(int code) {
  if (exit_code_) return;
  if (hooks_.on_run_event) hooks_.on_run_event(*this, RunEvent{RunEventKind::ExitRequested, code});
  exit_code_ = code;
  if (hooks_.on_run_event) hooks_.on_run_event(*this, RunEvent{RunEventKind::Exit, code});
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

bool HeadlessApp::request_navigation(std::string_view label, NavigationRequest request) {
  auto* w = window(label);
  if (!w) return false;
  bool allowed = true;
  if (w->options.on_navigation) {
    auto hook = w->options.on_navigation;  // the hook may close the window
    allowed = hook(*this, label, request);
  }
  if (allowed && request.main_frame && window(label)) load(label, request.url);
  return allowed;
}

void HeadlessApp::load(std::string_view label, std::string_view url) {
  const std::string name(label);
  const std::string address(url);
  auto fire = [&](PageLoadEvent ev) {
    auto* w = window(name);
    if (!w || !w->options.on_page_load) return;
    auto hook = w->options.on_page_load;
    hook(*this, name, ev, address);
  };
  fire(PageLoadEvent::Started);
  if (auto* w = window(name)) {
    w->url = address;
    bridge_.page_committed(name);
  }
  fire(PageLoadEvent::Committed);
  fire(PageLoadEvent::Finished);
}

void HeadlessApp::request_new_window(std::string_view label, NewWindowRequest request) {
  auto* w = window(label);
  if (!w || !w->options.on_new_window) return;
  auto hook = w->options.on_new_window;
  hook(*this, label, request);
}

void HeadlessApp::fire_window_event(std::string_view label, const WindowEvent& event) {
  if (event.kind == WindowEventKind::Focused) {
    if (auto* w = window(label)) w->focused = event.focused;
  }
  if (hooks_.on_window_event) hooks_.on_window_event(*this, label, event);
}

void HeadlessApp::user_close(std::string_view label) {
  if (!window(label)) return;
  const std::string name(label);
  if (hooks_.on_window_event) hooks_.on_window_event(*this, name, WindowEvent{WindowEventKind::CloseRequested});
  if (window(name)) (void)close(name);
}

}  // namespace tessmerel::platform::headless
