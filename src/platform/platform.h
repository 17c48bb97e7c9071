#pragma once
// The desktop-shell layer: the one interface the application uses for windows, web views,
// the command bridge from our own pages, events pushed to pages, the event loop and the
// shell services. Two backends implement it: GTK 3 + WebKitGTK 4.1 (platform/gtk/gtk_app.h)
// and an in-memory one for tests (platform/headless/headless_app.h).
//
// Threading: every member of App is called on the main thread (the thread that runs the
// event loop), except run_on_main() and Responder, which are safe from any thread. A task on
// a worker thread hops with run_on_main() (or the runtime's awaitable main-thread hop) and
// never blocks waiting for the main thread.
//
// Coordinates: queries answer in physical pixels (logical x scale factor), setters take
// logical pixels, like the Windows layer the application was first written against; GTK 3
// itself works in logical pixels, so the GTK backend multiplies queries by the scale.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/generic.h"
#include "platform/link_guard.h"
#include "platform/result.h"

namespace tessmerel::config {
struct AppContext;
}

namespace tessmerel::platform {

using Json = nlohmann::json;

// Our own pages are served on this scheme; "tessmerel-app://shell" is the shell origin.
inline constexpr std::string_view kShellScheme = "tessmerel-app";
inline constexpr std::string_view kShellOrigin = "tessmerel-app://shell";
inline constexpr std::string_view kShellIndexUrl = "tessmerel-app://shell/index.html";

// Log targets of the window layer and of the web-view layer (at warn by default).
inline constexpr std::string_view kWindowLogTarget = "tessmerel_desktop::window";
inline constexpr std::string_view kWebViewLogTarget = "tessmerel_desktop::webview";

class App;

// ---- geometry -------------------------------------------------------------------------

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

enum class Theme { Light, Dark };

// ---- web-view hooks -------------------------------------------------------------------

// A navigation the page (or the user) asks for. Sub-frame navigations are reported too,
// with main_frame false; when the backend cannot tell, main_frame is false (the safe side).
struct NavigationRequest {
  std::string url;
  bool main_frame = false;
  bool user_initiated = false;
  // A server's redirect of a load under way to this address (in any frame: the engine does not
  // say which, but for the one below).
  bool redirect = false;
  // The user's own click on a link (or Enter on it, or a form the user sent) in the top frame
  // that would take the page to another origin, caught before any request was made: the page
  // stays unless the hook answers true, and then the layer lets it go on as asked. With
  // `redirect` (and `main_frame`): a server's redirect of the top frame's load that such a click
  // started (a link of the page's own origin, left to the engine), asked about before any
  // request to this address.
  bool clicked = false;
};
// true lets the navigation happen, false refuses it. Without a hook every navigation of
// the window is allowed.
using NavigationHook = std::function<bool(App&, std::string_view window_label, const NavigationRequest&)>;

// A page asks for a new window (window.open, target=_blank). The layer never opens one,
// whatever the hook does; the hook may load the address elsewhere.
struct NewWindowRequest {
  std::string url;
  bool user_initiated = false;
};
using NewWindowHook = std::function<void(App&, std::string_view window_label, const NewWindowRequest&)>;

// Started may still carry the address before redirects; Committed carries the address
// actually being loaded; Finished the address of the page that committed last, as that page
// has it now (changed in-document while it loaded, by history.pushState or replaceState, it is
// the new one); a load cut short by a new navigation ends under its own address, never the new
// one. CommittedEmpty takes Committed's place when the engine commits an empty document of its
// own instead of the page: a load whose server redirected it to an address the engine does not
// load (data:, about:blank), a redirect it offers to no hook. It carries the address the load
// was under, which served nothing of it; Finished follows as for any commit.
enum class PageLoadEvent { Started, Committed, Finished, CommittedEmpty };
using PageLoadHook =
    std::function<void(App&, std::string_view window_label, PageLoadEvent, const std::string& url)>;

// The window's web process ended (it crashed, or the system ended it): the page on show is gone
// and the view shows nothing until something loads in it again.
using WebProcessEndedHook = std::function<void(App&, std::string_view window_label)>;

// ---- windows --------------------------------------------------------------------------

struct WindowOptions {
  std::string label;                 // unique among open windows
  std::string url;                   // first address of its web view
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalPosition> position;  // outer position; none lets the system place it
  std::optional<std::string> owner;         // label of the owner window (kept above it)
  bool decorations = true;
  bool skip_taskbar = false;
  bool focus_on_open = true;         // false: neither the window nor its page takes focus
  // With `owner`: the keyboard reaches it from its owner with F6 (Shift+F6 backwards), round
  // the owner and its windows of this kind on screen; F6 or Escape in it gives it back.
  bool reached_with_f6 = false;
  bool visible = true;
  // With `visible`: the window stays off the screen until its page has drawn its first screen
  // (our pages say so through the bridge), or until kFirstDrawLimit has passed since its page
  // arrived (kFirstLoadLimit since it was made, for a page that never arrives) for a page that
  // never gets that far, so that it never shows as a blank box. A show() or focus() meanwhile
  // takes effect then.
  bool show_when_drawn = false;
  // The web view runs in the one web process kept for our own pages (started by
  // warm_own_pages(), or with the first such window), which never shows another origin.
  bool own_pages_process = false;
  // With `show_when_drawn` and `own_pages_process`: once this window is gone, another of these
  // options is made at once, hidden and in no list, its page loaded and drawn, for the next
  // create_window of its label to take (see App::prepare_window).
  bool keep_spare = false;
  // false: the user cannot resize it; its size changes only through set_size.
  bool resizable = true;
  bool minimizable = true;           // false: no minimise control or function
  bool maximizable = true;           // false: no maximise control or function
  bool with_default_icon = true;     // the application's window icon
  std::optional<std::string> user_agent;
  NavigationHook on_navigation;
  NewWindowHook on_new_window;
  PageLoadHook on_page_load;
  // With this hook the layer leaves a view whose web process ended as it is and tells the hook.
  // Without it, it reloads the page once, and not again when the process ends within 10 s of
  // its last end (a page that ends it at every load would go round for good).
  WebProcessEndedHook on_web_process_ended;
};

// How long a window waits for its page's first state before it shows regardless: once the page
// has arrived (committed), and from the window's making (its web process may have to start
// first, which takes seconds on a loaded machine). Our pages draw well within a second on an
// idle machine but may take a few on a loaded one, where a shorter limit showed a blank box:
// the limit is for a page that never draws.
inline constexpr std::chrono::milliseconds kFirstDrawLimit{5000};
inline constexpr std::chrono::milliseconds kFirstLoadLimit{10000};

enum class WindowEventKind {
  Resized,             // size: new inner size (physical)
  Moved,               // position: new outer position (physical)
  CloseRequested,      // the user asked to close; the window closes after the hook
  Destroyed,
  Focused,             // focused: gained (true) or lost (false)
  ScaleFactorChanged,  // scale_factor, size
  ThemeChanged,        // theme
};

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Resized;
  bool focused = false;
  PhysicalSize size{};
  PhysicalPosition position{};
  double scale_factor = 1.0;
  Theme theme = Theme::Light;
};
using WindowEventHook = std::function<void(App&, std::string_view window_label, const WindowEvent&)>;

// ---- run events -----------------------------------------------------------------------

enum class RunEventKind {
  Ready,          // the loop is about to start (after setup)
  ExitRequested,  // exit() was called, or the last window closed; code is the asked code
  Exit,           // the loop ended; the process ends with code after the hook
};
struct RunEvent {
  RunEventKind kind = RunEventKind::Ready;
  int code = 0;
};
using RunEventHook = std::function<void(App&, const RunEvent&)>;

// ---- the command bridge ---------------------------------------------------------------

// One call of a page, after the permission check passed.
struct InvokeContext {
  std::string window_label;   // bound natively to the calling web view, never from the page
  std::string webview_label;  // equal to the window label (one web view per window)
  std::string command;
  Json args = Json::object();
  // The arguments as the page wrote them, for readers that must see every key it gave (a
  // repeated key is an error to them); empty when the call was made in code.
  std::string args_text;
};

// Answers one page call exactly once: resolve() with a JSON value or reject() with the
// failure text. Safe to call from any thread (the answer hops to the main thread). Copies
// share one answer; a second answer is ignored; when the last copy goes away unanswered the
// call is rejected with "Command {} was not answered" so the page never waits forever.
class Responder {
 public:
  using Sink = std::function<void(bool ok, Json value_or_error)>;
  // Receives an answer given as JSON text (resolve_text), keeping its key order.
  using TextSink = std::function<void(std::string json_text)>;
  Responder() = default;
  Responder(std::string command, Sink sink, std::function<void(std::function<void()>)> to_main,
            TextSink text_sink = {});
  void resolve(Json value) const;
  // Resolves with a JSON text as it stands (keys keep their order); a text that is not
  // JSON rejects the call instead.
  void resolve_text(std::string json_text) const;
  void reject(std::string message) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The application's dispatcher; receives only calls that passed the permission check.
using CommandHandler = std::function<void(App&, InvokeContext, Responder)>;

// ---- the application ------------------------------------------------------------------

using SetupHook = std::function<Status(App&)>;

// The page state of the window `window_label` as a JSON text, sent with the document of our
// pages that the window loads (nothing: the page fetches it). Called on the main thread.
using FirstPageStateHook = std::function<std::optional<std::string>(App&, std::string_view window_label)>;

// Has the page of `window_label` draw the window's state as it is now (a window made ahead,
// whose page drew the state of its making); `done` once the page has taken it (or failed to).
// Called on the main thread.
using RedrawPageHook = std::function<void(App&, std::string_view window_label, std::function<void(Status)> done)>;

// What the application attaches before the loop starts (the services configure
// themselves through their own settings, see AppServices).
struct AppHooks {
  CommandHandler invoke_handler;
  SetupHook setup;
  WindowEventHook on_window_event;
  RunEventHook on_run_event;
  FirstPageStateHook first_page_state;
  RedrawPageHook redraw_page;
};

// Services provided by the services module (platform/services/*.h). Declared here so
// the application handle can hand out references to them.
class Menus;
class Dialogs;
class Opener;
class Notifications;
class SingleInstance;
class WindowState;
class Process;
class DeepLinks;

// The registered services; run() registers them in its fixed order. Asking for one that
// is not registered is a programming error (std::logic_error naming the service).
struct Services {
  std::shared_ptr<SingleInstance> single_instance;
  std::shared_ptr<DeepLinks> deep_links;
  std::shared_ptr<WindowState> window_state;
  std::shared_ptr<Dialogs> dialogs;
  std::shared_ptr<Opener> opener;
  std::shared_ptr<Process> process;
  std::shared_ptr<Notifications> notifications;
  std::shared_ptr<Menus> menus;
};

struct Cookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path = "/";
  bool secure = false;
  bool http_only = false;
  std::optional<std::int64_t> expires;  // seconds since the epoch; none = session cookie
};
using CookiesCallback = std::function<void(Result<std::vector<Cookie>>)>;
using StatusCallback = std::function<void(Status)>;
using ScriptCallback = std::function<void(Result<Json>)>;

class App {
 public:
  virtual ~App() = default;

  // ---- windows (errors: "no window labelled {}") ----
  virtual Status create_window(WindowOptions options) = 0;  // fails when the label is taken
  virtual bool has_window(std::string_view label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;

  virtual Status show(std::string_view label) = 0;
  virtual Status hide(std::string_view label) = 0;
  virtual Status restore(std::string_view label) = 0;   // un-minimise
  virtual Status focus(std::string_view label) = 0;
  virtual Status close(std::string_view label) = 0;     // closes without CloseRequested
  virtual Status set_title(std::string_view label, std::string_view title) = 0;
  virtual Status set_zoom(std::string_view label, double factor) = 0;
  virtual Status set_size(std::string_view label, LogicalSize inner) = 0;
  virtual Status set_position(std::string_view label, LogicalPosition outer) = 0;
  virtual Status maximize(std::string_view label) = 0;
  virtual Status unmaximize(std::string_view label) = 0;

  virtual Result<bool> is_visible(std::string_view label) const = 0;
  virtual Result<bool> is_minimized(std::string_view label) const = 0;
  virtual Result<bool> is_maximized(std::string_view label) const = 0;
  virtual Result<bool> is_fullscreen(std::string_view label) const = 0;
  virtual Result<bool> is_focused(std::string_view label) const = 0;
  virtual Result<double> scale_factor(std::string_view label) const = 0;
  virtual Result<PhysicalPosition> outer_position(std::string_view label) const = 0;
  virtual Result<PhysicalSize> outer_size(std::string_view label) const = 0;
  virtual Result<PhysicalSize> inner_size(std::string_view label) const = 0;

  // ---- web views (one per window, same label) ----
  virtual Status navigate(std::string_view label, std::string_view url) = 0;
  virtual Status reload(std::string_view label) = 0;
  // The committed address of the page on show.
  virtual Result<std::string> current_url(std::string_view label) const = 0;
  // The address the web view is on or going to: the one a navigation under way will load,
  // else the committed one.
  virtual Result<std::string> destination_url(std::string_view label) const { return current_url(label); }
  // The origins whose links and forms the window's link guard leaves to the engine (see
  // platform/link_guard.h), from now on: for the page on show and every page after. None at
  // first; a window without a navigation hook has no guard.
  virtual Status set_link_guard_passes(std::string_view label, std::vector<GuardPass> passes) = 0;
  // Runs a script in the page's main frame; the callback (optional) gets its JSON value.
  virtual Status evaluate_script(std::string_view label, std::string_view script,
                                 ScriptCallback done = {}) = 0;
  // Cookies of the shared web data, for one address; callbacks run on the main thread.
  virtual void cookies_for_url(std::string_view url, CookiesCallback done) = 0;
  virtual void delete_cookie(const Cookie& cookie, StatusCallback done) = 0;
  // Every cookie of the shared web data, whatever its domain and path.
  virtual void all_cookies(CookiesCallback done) = 0;

  // Pushes an event to the page of one window: delivered only when that window shows one
  // of our own pages and the page listens to the event. Not delivered is not an error.
  virtual Status emit_to_window(std::string_view label, std::string_view event, const Json& payload) = 0;
  // The same with a payload that is already JSON text (from our own writers): a backend puts
  // the text into the page as it is. `done` (optional) is called once, on the main thread,
  // when the delivery is over: when the page has run the delivery script or it failed, when
  // the window closes first, and at once when nothing was sent (no window, no listener, or an
  // error, which is also returned). It may run before this returns. This default parses the
  // text and calls emit_to_window, then `done`.
  virtual Status emit_json_to_window(std::string_view label, std::string_view event,
                                     std::string_view payload_json, StatusCallback done = {}) {
    auto payload = json::parse_generic(payload_json);
    Status sent = !payload ? fail("the payload is not JSON text") : emit_to_window(label, event, *payload);
    if (done) done(sent);
    return sent;
  }

  // ---- loop ----
  // Runs fn on the main thread, soon; safe from any thread.
  virtual void run_on_main(std::function<void()> fn) = 0;
  // Runs fn on the main thread once `delay` has passed (to the millisecond, rounded up); safe
  // from any thread.
  virtual void run_on_main_after(std::chrono::microseconds delay, std::function<void()> fn) = 0;
  // Ends the loop with this exit code (the run hook sees ExitRequested, then Exit). Every
  // window leaves the screen first, at once: the run hook may hold the loop for a while.
  virtual void exit(int code) = 0;
  // Starts the web process of our own pages ahead of the first window that uses it (a hidden
  // web view of our origin), so that such a window draws its page without waiting for a new
  // process. Nothing when it runs already or the backend has no web processes.
  virtual void warm_own_pages() {}
  // Makes a window of `options` (show_when_drawn, own_pages_process) ahead of its use: hidden,
  // seen by no list (has_window, window_labels), its page loaded and drawn. The next
  // create_window of its label takes it when its page is ready and the options still fit: that
  // window is then placed and sized as asked, its page draws the state of the moment, and it
  // comes on screen one frame later, with no window, view or page to make. Nothing is made
  // while a window of that label is open or kept already. With keep_spare, the next one is made
  // again once the window taken is gone.
  virtual Status prepare_window(WindowOptions) { return ok(); }

  // ---- configuration and services ----
  virtual const config::AppContext& context() const = 0;
  Services& services() { return services_; }
  Menus& menus() { return need(services_.menus, "menus"); }
  Dialogs& dialogs() { return need(services_.dialogs, "dialogs"); }
  Opener& opener() { return need(services_.opener, "opener"); }
  Notifications& notifications() { return need(services_.notifications, "notifications"); }
  SingleInstance& single_instance() { return need(services_.single_instance, "single-instance"); }
  WindowState& window_state() { return need(services_.window_state, "window-state"); }
  Process& process() { return need(services_.process, "process"); }
  DeepLinks& deep_links() { return need(services_.deep_links, "deep-link"); }

 protected:
  Services services_;

 private:
  template <class S>
  static S& need(const std::shared_ptr<S>& s, const char* name) {
    if (!s) throw std::logic_error(std::string("the ") + name + " service is not registered");
    return *s;
  }
};

}  // namespace tessmerel::platform
