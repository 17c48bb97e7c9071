#pragma once
// The in-memory backend: windows and web views whose state tests can read, and whose
// events, navigations, page loads and page calls tests can fire. Page calls go through the
// same Bridge (permission check, layer commands, listener registry) as the GTK backend.
//
// The thread that makes the app is its main thread; run_on_main() from any thread queues
// work that run_pending() runs (page_call() runs it itself).
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/bridge.h"
#include "platform/platform.h"
#include "platform/redirect_targets.h"

namespace tessmerel::platform::headless {

struct EmittedEvent {
  std::string event;
  Json payload;
  bool operator==(const EmittedEvent&) const = default;
};

struct HeadlessWindow {
  WindowOptions options;
  std::string url;  // committed address
  bool visible = true;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool focused = false;
  double scale = 1.0;
  double zoom = 1.0;
  LogicalPosition position;
  LogicalSize inner;
  std::string title;
  std::vector<std::string> scripts;      // evaluate_script, in order
  std::vector<GuardPass> guard_passes;   // set_link_guard_passes
  // While set, evaluate_script refuses at once with this error (as the engine does when the
  // view cannot take a script); what it refused is kept apart, in refused_scripts.
  std::optional<std::string> refuse_scripts;
  std::vector<std::string> refused_scripts;
  std::vector<EmittedEvent> delivered;   // events that reached the page's listeners
  // While set (hold_deliveries), a delivery's completion waits in held_deliveries until
  // finish_deliveries, as it does while the engine runs the script; else it comes at once.
  bool hold_deliveries = false;
  std::vector<StatusCallback> held_deliveries;
  int reloads = 0;
  int drags = 0;
  // While set (hold_navigations), a main-frame navigation waits here until finish_navigation.
  bool hold_navigations = false;
  std::optional<std::string> navigation_under_way;
  // The addresses its loads reached only through a server's redirect (as the GTK backend keeps).
  RedirectTargets redirects;
};

// The outcome of a page call.
struct CallOutcome {
  bool answered = false;
  bool ok = false;
  Json value;         // the answer when ok
  std::string error;  // the rejection text when not ok
};

class HeadlessApp : public App {
 public:
  explicit HeadlessApp(std::shared_ptr<const config::AppContext> context);
  ~HeadlessApp() override;

  // Attaches the hooks as the GTK backend does; build() registers nothing itself, calls
  // the setup hook and returns its status.
  Status build(AppHooks hooks);
  void set_command_handler(CommandHandler handler);

  // ---- App ----
  Status create_window(WindowOptions options) override;
  bool has_window(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;
  Status show(std::string_view label) override;
  Status hide(std::string_view label) override;
  Status restore(std::string_view label) override;
  Status focus(std::string_view label) override;
  Status close(std::string_view label) override;
  Status set_title(std::string_view label, std::string_view title) override;
  Status set_zoom(std::string_view label, double factor) override;
  Status set_size(std::string_view label, LogicalSize inner) override;
  Status set_position(std::string_view label, LogicalPosition outer) override;
  Status maximize(std::string_view label) override;
  Status unmaximize(std::string_view label) override;
  Result<bool> is_visible(std::string_view label) const override;
  Result<bool> is_minimized(std::string_view label) const override;
  Result<bool> is_maximized(std::string_view label) const override;
  Result<bool> is_fullscreen(std::string_view label) const override;
  Result<bool> is_focused(std::string_view label) const override;
  Result<double> scale_factor(std::string_view label) const override;
  Result<PhysicalPosition> outer_position(std::string_view label) const override;
  Result<PhysicalSize> outer_size(std::string_view label) const override;
  Result<PhysicalSize> inner_size(std::string_view label) const override;
  Status navigate(std::string_view label, std::string_view url) override;
  Status reload(std::string_view label) override;
  Result<std::string> current_url(std::string_view label) const override;
  Result<std::string> destination_url(std::string_view label) const override;
  Status set_link_guard_passes(std::string_view label, std::vector<GuardPass> passes) override;
  Status evaluate_script(std::string_view label, std::string_view script, ScriptCallback done = {}) override;
  void cookies_for_url(std::string_view url, CookiesCallback done) override;
  void delete_cookie(const Cookie& cookie, StatusCallback done) override;
  void all_cookies(CookiesCallback done) override;
  Status emit_to_window(std::string_view label, std::string_view event, const Json& payload) override;
  // Keeps the delivery script made from the text itself; `delivered` gets the parsed payload.
  Status emit_json_to_window(std::string_view label, std::string_view event, std::string_view payload_json,
                             StatusCallback done = {}) override;
  void run_on_main(std::function<void()> fn) override;
  // Queued with its time: run_pending() runs it once that time has passed, and waits for it.
  void run_on_main_after(std::chrono::microseconds delay, std::function<void()> fn) override;
  void exit(int code) override;
  const config::AppContext& context() const override { return *context_; }

  // ---- for tests ----
  const HeadlessWindow* window(std::string_view label) const;
  HeadlessWindow* window(std::string_view label);
  // Runs the queued main-thread work, waiting for what was queued to run after a delay; returns
  // how many functions ran.
  std::size_t run_pending();
  // Waits (at most `limit`, running the queued main-thread work meanwhile) until every call a
  // page made through page_call(), post_message() or page_listen() has been answered and its
  // responder is gone: a command's task may answer later, from a worker, through this window
  // layer. False at the limit. The destructor waits so, as the application drains its tasks
  // before its window layer goes.
  bool wait_for_answers(std::chrono::milliseconds limit);

  // A call from the page on show in that window, as the bridge script makes it (with the
  // view's token). `with_token` false sends none (as a foreign page or a sub-frame would).
  CallOutcome page_call(std::string_view label, std::string_view command, Json args = Json::object(),
                        bool with_token = true);
  // Posts a raw message text, as any script in the page could.
  CallOutcome post_message(std::string_view label, std::string_view message);
  // The page listens to an event through the bridge (as listen() in the page does).
  CallOutcome page_listen(std::string_view label, std::string_view event, std::uint64_t handler_id);

  // The page (or user) asks to navigate. The hook is asked for any frame (main_frame false);
  // a main-frame navigation it lets go on starts loading (Started with the address on show),
  // is reported again as the main frame's own (main_frame true) and, when still allowed,
  // commits and finishes; refused there, it finishes without committing. Returns the verdict.
  // With `redirect` set, the main frame's load under way is sent on to the address by its
  // server: asked about in any frame (redirect true); refused there, the load fails under that
  // address, which is not reported as the page's own (load_failed), and ends without committing;
  // let go, it goes on as above from its response. With `redirect` and `clicked` both set, the
  // load was the one the user's click started: the redirect is reported as the main frame's,
  // clicked. `clicked` is ignored otherwise (see click_link).
  bool request_navigation(std::string_view label, NavigationRequest request);
  // The main frame's load of `url` fails before any response (a scheme the engine does not load,
  // a refused redirect): reported to the hook as the main frame's own, unless only a redirect
  // reached the address. Returns the hook's answer (false when not reported).
  bool load_failed(std::string_view label, const std::string& url);
  // The user clicks a link in the top frame. One the link guard leaves to the engine (the page's
  // origin, or one the guard passes) goes on as the user's navigation (request_navigation).
  // Any other the guard stops: the hook decides (clicked); when it lets it go, the navigation
  // goes on as the top frame's own (as request_navigation). Returns the hook's answer.
  bool click_link(std::string_view label, const std::string& url);
  // The page (or user) asks for `url` in the top frame and its server redirects it to an address
  // the engine does not load (data:, about:blank): asked about in any frame (main_frame false),
  // then Started, CommittedEmpty under `url` and Finished, as the engine puts an empty document
  // of its own there. Returns the hook's answer.
  bool load_emptied(std::string_view label, const std::string& url);
  // The window's web process ends: its hook is told, or without one the page is reloaded.
  void end_web_process(std::string_view label);
  // Holds the main-frame navigations of that window under way (as a slow load is) until
  // finish_navigation() commits the last one asked for.
  void hold_navigations(std::string_view label, bool hold);
  void finish_navigation(std::string_view label);
  // Holds the completion of that window's deliveries (as a page busy running them does) until
  // finish_deliveries() ends the held ones, in order, with `status`; returns how many.
  void hold_deliveries(std::string_view label, bool hold);
  std::size_t finish_deliveries(std::string_view label, Status status = ok());
  // Loads the address as the web engine would: Started, Committed (listeners reset),
  // Finished, with the page-load hook called for each.
  void load(std::string_view label, std::string_view url);
  void request_new_window(std::string_view label, NewWindowRequest request);
  void fire_window_event(std::string_view label, const WindowEvent& event);
  // The user clicks the close button: CloseRequested then the window closes.
  void user_close(std::string_view label);

  void add_cookie(Cookie cookie);
  const std::vector<Cookie>& cookies() const { return cookies_; }

  std::optional<int> exit_code() const { return exit_code_; }
  Bridge& bridge() { return bridge_; }

 private:
  Status missing(std::string_view label) const;
  void fire_page_load(const std::string& label, PageLoadEvent event, const std::string& url);
  void commit_and_finish(const std::string& label, const std::string& url);
  CallOutcome call(std::string_view label, std::string_view message, std::string command);

  std::shared_ptr<const config::AppContext> context_;
  AppHooks hooks_;
  Bridge bridge_;
  std::map<std::string, HeadlessWindow, std::less<>> windows_;
  std::vector<Cookie> cookies_;
  std::optional<int> exit_code_;
  std::mutex queue_mu_;
  struct Queued {
    std::chrono::steady_clock::time_point due;  // min(): at once
    std::function<void()> fn;
  };
  std::deque<Queued> queue_;
  std::mutex calls_mu_;
  std::vector<std::weak_ptr<CallOutcome>> calls_;  // expired once the call's responder is gone
};

}  // namespace tessmerel::platform::headless
