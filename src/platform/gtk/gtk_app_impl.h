#pragma once
// The GTK backend's application object and its windows, shared by the backend's files:
// gtk_app.cpp (the application and its loop), gtk_window.cpp (windows), gtk_web_view.cpp
// (the web view, our scheme and the bridge), gtk_web_data.cpp (cookies and stored web data).
// Main thread only.
#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "config/context.h"
#include "platform/bridge.h"
#include "platform/gtk/gtk_app.h"
#include "platform/gtk/signal_guard.h"
#include "platform/gtk/test_control.h"
#include "platform/redirect_targets.h"
#include "platform/services/log.h"
#include "platform/services/log_limit.h"

namespace tessmerel::platform::gtk {

inline spdlog::logger& wlog() { return tessmerel::log::target(kWindowLogTarget); }
inline spdlog::logger& vlog() { return tessmerel::log::target(kWebViewLogTarget); }

class GtkApp;

struct GtkWin {
  GtkApp* app = nullptr;
  std::string label;
  // Tells this window from a later one of the same label (for answers that come back late).
  std::uint64_t serial = 0;
  WindowOptions options;
  GtkWindow* window = nullptr;
  GtkBox* box = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  std::string committed_url;
  // A page has committed in the view (before that it shows only its empty first document).
  bool committed = false;
  // The main frame's own navigation was refused at its response (and reported there): the
  // load-failed that follows is not reported again.
  bool main_frame_refused = false;
  // The load under way committed the engine's own empty document in place of its page.
  bool committed_empty = false;
  // The address of the main frame's own navigation that the hook allowed at its response last:
  // a download it turns into is the page's own.
  std::string main_frame_allowed;
  // The addresses its loads reached only through a server's redirect.
  RedirectTargets redirects;
  // When its web process last ended (monotonic microseconds; 0: never), for a window without a
  // hook of its own for that.
  gint64 web_process_ended_at = 0;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  // A window the user may not resize: GTK keeps it resizable (a non-resizable GTK 3 window never
  // shrinks below its default size or its web view's natural height) with equal minimum and
  // maximum size hints, pinned again at every set_size.
  bool pinned_size = false;
  int scale = 1;
  PhysicalPosition last_position{INT32_MIN, INT32_MIN};
  PhysicalSize last_size;
  // The last primary-button press in the web view, for a window drag the page asks for.
  guint press_button = 0;
  gint press_root_x = 0;
  gint press_root_y = 0;
  guint32 press_time = 0;
  bool destroyed = false;
  // Created hidden until its page draws its first state (WindowOptions::show_when_drawn): the
  // wait, its time limit, and whether a focus was asked for meanwhile.
  bool awaiting_first_draw = false;
  guint first_draw_limit = 0;
  bool focus_when_shown = false;
  // Mapped under an empty shape meanwhile (a frameless window): nothing of it is on screen.
  bool unseen = false;
  // Made ahead of its use (App::prepare_window): in no list, its events told to no one, until a
  // create_window of its label takes it; ready once its page has drawn its first screen.
  bool spare = false;
  bool spare_ready = false;
  // The completion callbacks of deliveries the engine has not finished yet (emptied once
  // called); the ones still waiting are called, as failed, when the window goes, when its web
  // process ends and when another page commits in it.
  std::vector<std::shared_ptr<StatusCallback>> deliveries_under_way;
  // The link guard's script in the web view's content (none without a navigation hook), and
  // the origins it passes.
  WebKitUserScript* guard_script = nullptr;
  std::vector<GuardPass> guard_passes;
};

// Nothing of the window on screen, and no pointer event for it; or (false) all of it again
// (gtk_first_draw.cpp).
void set_unseen(GtkWin* w, bool unseen);
// A part of the window drawn again that touches its view takes in the whole view, which the
// engine paints from the frame it holds (gtk_exposure.cpp). Before the window is realised.
void redraw_view_whole_when_exposed(GtkWin* w);
// True when the view paints every pixel of its area, not all of one colour: the engine has
// handed this process a frame of the whole view with its page painted in (gtk_frame_watch.cpp).
// Drawn apart from the screen.
bool view_holds_frame(WebKitWebView* view);
// The test of view_holds_frame on the view's image (cairo ARGB32, `stride` bytes a row): every
// pixel opaque, and not all of one colour.
bool shows_page(const unsigned char* data, int stride, int width, int height);

class GtkApp final : public App {
 public:
  GtkApp(std::shared_ptr<const config::AppContext> context, AppHooks hooks);
  ~GtkApp() override;

  Status init_web();
  Result<int> run_loop();

  // ---- App ----
  Status create_window(WindowOptions options) override;
  bool has_window(std::string_view label) const override { return windows_.find(label) != windows_.end(); }
  // The window records held: the open windows' and the destroyed ones' not freed yet.
  std::size_t window_records() const { return windows_.size() + graveyard_.size(); }
  // The view that holds the process of our own pages, while there is one.
  WebKitWebView* own_pages_holder() const { return own_pages_view_; }
  std::vector<std::string> window_labels() const override {
    std::vector<std::string> out;
    for (const auto& [l, _] : windows_) out.push_back(l);
    return out;
  }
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
  Status emit_json_to_window(std::string_view label, std::string_view event, std::string_view payload_json,
                             StatusCallback done = {}) override;
  void run_on_main(std::function<void()> fn) override;
  void run_on_main_after(std::chrono::microseconds delay, std::function<void()> fn) override;
  void exit(int code) override;
  const config::AppContext& context() const override { return *context_; }

  GtkWin* find(std::string_view label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }
  WebKitWebContext* web_context() const { return web_context_; }
  Status run_async_script(std::string_view label, std::string_view body, ScriptCallback done);
  void run_async_script(GtkWin* w, std::string_view body, ScriptCallback done);
  void warm_own_pages() override;
  Status prepare_window(WindowOptions options) override;
  // The window kept for the next create_window of that label, ready or not (none: nullptr).
  GtkWin* spare_of(std::string_view label) const {
    auto it = spares_.find(label);
    return it == spares_.end() ? nullptr : it->second.get();
  }

  // ---- signal targets ----
  // The view of a window whose frame is awaited asked for a redraw (gtk_frame_watch.cpp).
  void check_frame_in_view(GtkWin* w);
  void on_script_message(GtkWin* w, JSCValue* message, WebKitScriptMessageReply* reply);
  gboolean on_decide_policy(GtkWin* w, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  gboolean decide_policy(GtkWin* w, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void on_load_changed(GtkWin* w, WebKitLoadEvent event);
  // The main frame's own navigation failed (or was refused): reported to the hook when its
  // response never was; true when the failure is handled (no error page).
  gboolean on_load_failed(GtkWin* w, const char* failing_uri, GError* error);
  bool report_main_frame(GtkWin* w, std::string url);
  // Told to the window's hook, or the page reloaded once (see WindowOptions).
  void on_web_process_ended(GtkWin* w, WebKitWebProcessTerminationReason reason);
  // A click the link guard stopped: the window's hook decides, the guard hears whether to go on
  // (gtk_link_guard.cpp).
  void on_guarded_click(GtkWin* w, JSCValue* message, WebKitScriptMessageReply* reply);
  // Every request for HTTP credentials is refused: no dialog, nothing stored (gtk_link_guard.cpp).
  gboolean on_authenticate(GtkWin* w, WebKitAuthenticationRequest* request);
  // Where a download is saved, or TRUE after it was cancelled (gtk_web_view.cpp).
  gboolean on_download_destination(WebKitDownload* download, const char* suggested_name);
  gboolean on_delete(GtkWin* w);
  void on_destroy(GtkWin* w);
  void on_configure(GtkWin* w);
  void on_focus(GtkWin* w, bool in);
  void on_state(GtkWin* w, GdkWindowState state);
  void on_scale(GtkWin* w);
  // Keys the page and the menu leave to the window (gtk_keys.cpp): F6 and Escape between a
  // window and the ones it owns that ask for it, in the window before anything else; undo and
  // redo once the page has had the key and left it.
  gboolean on_window_key(GtkWin* w, GdkEventKey* event);
  gboolean on_key_left_by_page(GtkWin* w, GdkEventKey* event);
  void on_theme_changed();
  void serve(WebKitURISchemeRequest* request);
  void with_first_page_state(WebKitURISchemeRequest* request, std::vector<std::uint8_t>& body);

 private:
  Status missing(std::string_view label) const { return fail(fmt::format("no window labelled {}", label)); }
  void fire(std::string_view label, const WindowEvent& ev) {
    if (hooks_.on_window_event) hooks_.on_window_event(*this, label, ev);
  }
  void remember_geometry(GtkWin* w);
  void hide_for_quit();
  // The first-draw wait of a window (gtk_first_draw.cpp): started with the window, ended by its
  // page's first screen (awaited once the page has loaded) or its time limits; ending it shows
  // the window.
  void wait_for_first_draw(GtkWin* w);
  void await_first_screen(GtkWin* w);
  // The page's first screen is drawn: shows the window once its view holds a frame of it.
  void show_first_screen(GtkWin* w);
  void end_first_draw_wait(GtkWin* w);
  void cancel_first_draw_wait(GtkWin* w);
  // Ends the wait (showing the window) `limit` from now, in place of any limit set before.
  void limit_first_draw_wait(GtkWin* w, std::chrono::milliseconds limit);
  // Windows made ahead (gtk_spare_window.cpp): the spare taken by create_window when it fits
  // (none: it is destroyed and nullptr is returned), its opening, its readiness, its remaking.
  std::unique_ptr<GtkWin> take_spare(const WindowOptions& o);
  Status open_spare(std::unique_ptr<GtkWin> w, WindowOptions o, GtkWin* owner);
  void show_redrawn(GtkWin* w);
  void await_spare_ready(GtkWin* w);
  // The wait of a window mapped unseen (made ahead, or whose page's first screen is drawn) for
  // the engine's frame of its whole view (gtk_frame_watch.cpp): watched from the call; ends the
  // first-draw wait once it came.
  void await_frame_in_view(GtkWin* w);
  void stop_frame_watch(GtkWin* w);
  void prepare_again_soon(const WindowOptions& o);
  // Whether the engine may be asked for what is made ahead now: false while fewer than `needed`
  // descriptors are left (platform/services/descriptors.h), `again` (of that key, in place of
  // one waiting before) then running once there may be room (looked at every 2 s).
  bool room_for_ahead(const std::string& key, std::size_t needed, std::function<void()> again);
  void look_for_room();
  void drop_spares();
  void forget_spare(GtkWin* w);
  void bury(GtkWin* w, std::unique_ptr<GtkWin> record);
  // Keeps what lies under a window that is mapped on screen until its first frame (see
  // wait_for_first_draw); realises it.
  static void clear_background(GtkWin* w);
  // A window shown at once is filled with its theme's background by the X server the moment it
  // comes on screen: without a background of its own, what lies under it (the desktop, black on
  // a bare X server) shows inside its frame until GTK first paints it, which for `main` waits
  // for the rest of the set-up on the main thread. Realises it.
  static void fill_with_theme_background(GtkWin* w);
  // The web view whose process draws our own pages (created when first needed), shown in an
  // offscreen window.
  WebKitWebView* own_pages_view();
  void drop_own_pages_view();
  Status start_dragging(std::string_view label);
  Status toggle_maximize(std::string_view label);
  // Hands one event to the page of a window that listens to it; the script is written into
  // delivery_buffer_ for the page's listener ids (gtk_web_view.cpp).
  // Calls the completions of the window's deliveries still under way with a failure `why`
  // (a late answer of the engine then calls nothing).
  void end_deliveries(GtkWin* w, const char* why);
  // Disconnects every handler of ours that points at the record from its window, view and
  // content manager.
  static void disconnect_signals(GtkWin* w);
  void free_graveyard_soon();
  using DeliveryWriter = std::function<Bridge::EventDelivery(std::string&, const std::vector<std::uint64_t>&)>;
  Status deliver_event(std::string_view label, std::string_view event, const DeliveryWriter& make_script,
                       StatusCallback done = {});
  // A delivery on its way to the page (gtk_web_view.cpp), its script (written into
  // delivery_buffer_) sent, and the engine's answer to it: a change the page did not take goes
  // again whole, at once.
  struct Delivery;
  void send_delivery(GtkWin* w, std::unique_ptr<Delivery> d);
  static void delivery_answered(GObject* src, GAsyncResult* res, gpointer data);
  bool send_whole_again(GtkWin* w, std::unique_ptr<Delivery>& d);

  // Web data and our scheme, set up once before any window (gtk_web_data.cpp, gtk_web_view.cpp).
  Status init_web_data();
  void register_shell_scheme();
  void watch_downloads();

  // The steps of create_window (gtk_window.cpp, the web view's in gtk_web_view.cpp).
  Status check_new_window(const WindowOptions& o, GtkWin*& owner) const;
  // The descriptors a new view needs left (gtk_window.cpp), in the process of our pages or not:
  // the engine ends the whole process when it cannot get one.
  std::size_t descriptors_needed(bool own_pages_process) const;
  Status check_descriptors_for(const WindowOptions& o) const;
  void build_toplevel(GtkWin* w, const WindowOptions& o, GtkWin* owner);
  void attach_bridge(GtkWin* w);
  void attach_link_guard(GtkWin* w);
  void put_link_guard_script(GtkWin* w);
  // The content rule that blocks every link ping (<a ping>), compiled once (gtk_link_guard.cpp);
  // every content manager gets it, those made before it was ready as soon as it is.
  void compile_ping_rule();
  // The second barrier: the web-process extension that refuses pings in every web process of
  // the context (src/web_process), whether the rule could be compiled or not.
  void refuse_pings_in_web_processes();
  void ping_rule_ready(WebKitUserContentFilter* filter, GError* error);
  void stop_pings(WebKitUserContentManager* ucm);
  void drop_ping_rule();
  void build_web_view(GtkWin* w, const WindowOptions& o);
  static void connect_view_signals(GtkWin* w);
  static void connect_window_signals(GtkWin* w);
  static void connect_keys(GtkWin* w);
  // F6's step (1, or -1 for Shift+F6) from `w` round its owner and the owned windows reached
  // with F6 that are on screen; false when there is none to go to.
  bool pass_keyboard(GtkWin* w, int step, guint32 time);
  static void give_keyboard(GtkWin* w, guint32 time);
  void apply_saved_geometry(GtkWin* w, WindowOptions& o);
  Status add_and_open(std::unique_ptr<GtkWin> w, WindowOptions o);

  std::shared_ptr<const config::AppContext> context_;
  AppHooks hooks_;
  Bridge bridge_;
  WebKitWebsiteDataManager* data_manager_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::map<std::string, std::unique_ptr<GtkWin>, std::less<>> windows_;
  std::map<std::string, std::unique_ptr<GtkWin>, std::less<>> spares_;
  std::uint64_t next_serial_ = 1;
  WebKitWebView* own_pages_view_ = nullptr;
  GtkWidget* own_pages_offscreen_ = nullptr;
  // Destroyed windows, freed at the next turn of the main loop (free_graveyard_soon).
  std::vector<std::unique_ptr<GtkWin>> graveyard_;
  guint graveyard_idle_ = 0;
  // What is made ahead and waits for room in the descriptor table, by key, and the timer that
  // looks again (room_for_ahead).
  std::map<std::string, std::function<void()>> waiting_for_room_;
  guint room_timer_ = 0;
  std::set<std::string, std::less<>> said_waiting_;  // the ones whose wait is in the log
  std::optional<int> exit_code_;
  bool exit_requested_ = false;
  // Set once the windows were hidden for the quit: what they do after that is not recorded.
  bool geometry_frozen_ = false;
  std::unique_ptr<TestControl> test_control_;
  gulong theme_handler_ = 0;
  std::string delivery_buffer_;  // the script of the event being delivered, kept for the next
  // Paces the lines about what pages ask for and are refused (addresses of our scheme that are
  // not our pages, our pages in a frame, a frame's downloads): any page can ask as often as it
  // likes (per kind, one line a second with the count of the ones left out).
  log::RateLimit refused_requests_log_;
  // The ping rule once compiled; until then the content managers waiting for it (each held), and
  // the compilation's way back to this application (null once it is gone).
  WebKitUserContentFilter* ping_rule_ = nullptr;
  std::vector<WebKitUserContentManager*> awaiting_ping_rule_;
  std::shared_ptr<GtkApp*> ping_rule_back_;

  friend Result<int> tessmerel::platform::gtk::run_gtk_app(GtkRunOptions);
};

extern GtkApp* g_app;  // the one GTK application of the process (for gtk_internal.h)

// A window of one label and serial, found again only while it is the same window: among the
// open windows, or among the ones made ahead.
struct WindowRef {
  std::string label;
  std::uint64_t serial = 0;
  GtkWin* find() const { return same(g_app ? g_app->find(label) : nullptr); }
  GtkWin* spare() const { return same(g_app ? g_app->spare_of(label) : nullptr); }

 private:
  GtkWin* same(GtkWin* w) const { return w && w->serial == serial ? w : nullptr; }
};

// "scheme://host[:port]" of an address (of its inner address for blob:), for log lines: one
// short line (gtk_web_view.cpp).
std::string origin_for_log(const std::string& address);
// The address of the page on show in a view that committed `committed_url`: the one it committed
// under, or the one it gave itself since without leaving the document (gtk_web_view.cpp).
std::string page_on_show(WebKitWebView* view, const std::string& committed_url);

// Holds a std::function across a GLib callback.
template <class F>
struct Boxed {
  F fn;
};

}  // namespace tessmerel::platform::gtk
