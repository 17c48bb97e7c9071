/*
 * Signs out through the tool's logout and tidies up afterwards. run_sign_out settles whom it is
 * for, asks the user, runs the logout, moves `main` off the hosted workspace if needed, clears the
 * web cookies once the last sign-in goes, and refreshes the account. A refusal or failure up to
 * the logout ends it early. The cookies are deleted by a chain of callbacks begun on the main
 * thread, which clear_host_cookies wraps so that a coroutine can await it.
 */
#include "shell/accounts/sign_out.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "cli/verbs.h"
#include "shell/accounts/dialogs.h"
#include "shell/boot/boot.h"
#include "shell/core/sign_ins.h"
#include "shell/boot/local_service.h"
#include "shell/core/log_targets.h"
#include "shell/core/state.h"

namespace tessmerel {
namespace {

using CookieCount = Result<std::size_t, std::string>;

// Changes ASCII letters only and ignores the locale; other bytes pass unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Whom the sign-out is for once the sign-in is chosen: one sign-in (with or without id) or all.
struct Resolved {
  std::optional<KnownSignIn> one;  // none: all
  bool all() const { return !one; }
  bool without_id() const { return one && !one->org_id; }
  // Whether this target still has a sign-in among these.
  bool held_by(const std::vector<KnownSignIn>& sign_ins) const {
    if (one && one->org_id) return find_sign_in(sign_ins, *one->org_id).has_value();
    // A sign-in without an id cannot be looked up, so for it, as for all, any sign-in still there
    // counts.
    return !sign_ins.empty();
  }
};

// Main thread: lists every cookie, deletes those of the host one after the other, then answers.
void delete_host_cookies(platform::App& app, std::string host, std::function<void(CookieCount)> done) {
  // Without `main` the answer is zero at once and no cookie is listed.
  if (!app.has_window("main")) return done(std::size_t{0});
  app.all_cookies([&app, host = std::move(host), done = std::move(done)](platform::Result<std::vector<platform::Cookie>> all) {
    if (!all) return done(Err{all.error()});
    // Shared, because the steps run after this callback has returned and each needs the same list.
    auto doomed = std::make_shared<std::vector<platform::Cookie>>();
    for (auto& c : *all)
      if (cookie_matches_host(c, host)) doomed->push_back(std::move(c));
    struct Step {
      // Deletes cookie i and starts i + 1 from its completion. An empty list answers 0 straight
      // away. The first failure ends the chain with its error, and the cookies deleted before it
      // stay deleted.
      static void next(platform::App& app, std::shared_ptr<std::vector<platform::Cookie>> doomed, std::size_t i,
                       std::function<void(CookieCount)> done) {
        if (i == doomed->size()) return done(doomed->size());
        const platform::Cookie cookie = (*doomed)[i];
        app.delete_cookie(cookie, [&app, doomed, i, done = std::move(done)](platform::Status st) mutable {
          if (!st) return done(Err{st.error()});
          next(app, doomed, i + 1, std::move(done));
        });
      }
    };
    Step::next(app, doomed, 0, done);
  });
}

// A plain note with a title only.
void notice(const std::shared_ptr<ShellState>& state, std::string title) {
  Notice n;
  n.title = std::move(title);
  if (state->services.show_notice) state->services.show_notice(state, std::move(n));
}

}  // namespace

// A leading dot marks a domain cookie: ".b.c" matches "b.c" and "a.b.c", but not "ab.c", because
// the dot is part of the compared ending. "b.c" without the dot matches "b.c" alone.
bool cookie_matches_host(const platform::Cookie& cookie, std::string_view host) {
  const std::string h = lower(host);
  std::string domain = lower(cookie.domain);
  const bool domain_cookie = !domain.empty() && domain.front() == '.';
  if (domain_cookie) domain.erase(0, 1);
  // An empty domain, or a bare ".", matches no host.
  if (domain.empty()) return false;
  if (h == domain) return true;
  return domain_cookie && h.size() > domain.size() && h.ends_with("." + domain);
}

runtime::Task<CookieCount> clear_host_cookies(std::shared_ptr<ShellState> state, std::string host) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto initiate = [&app = state->app, ex](auto handler, std::string host) {
    // The awaitable's handler can only be moved, while the std::function that carries the answer
    // must be copyable; the shared pointer bridges the two.
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    app.run_on_main([&app, h, ex, host = std::move(host)]() mutable {
      delete_host_cookies(app, std::move(host), [h, ex](CookieCount count) {
        // Posted to the caller's executor, so that the coroutine does not resume inside the
        // platform's cookie callback.
        boost::asio::post(ex, [h, count = std::move(count)]() mutable { std::move(*h)(std::move(count)); });
      });
    });
  };
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(CookieCount)>(
      initiate, boost::asio::use_awaitable, std::move(host));
}

runtime::Task<void> run_sign_out(std::shared_ptr<ShellState> state, SignOutTarget target, bool use_current,
                                 SignOutVia via) {
  // 1-2. Whom.
  const std::vector<KnownSignIn> sign_ins = snapshot_sign_ins(*state);
  Resolved whom;
  // For all, nothing is picked and `whom.one` stays empty, which is what all() tests.
  if (!std::holds_alternative<SignOutTarget::All>(target.target)) {
    std::optional<std::string> current = use_current ? find_current_org(*state) : std::nullopt;
    std::optional<std::string> wanted;
    if (auto* org = std::get_if<SignOutTarget::Organization>(&target.target)) wanted = org->id;
    PickResult picked = pick_sign_in(sign_ins, wanted, current);
    // Several sign-ins fit and none is preferred: the user is told where to choose, and nothing is
    // signed out.
    if (std::holds_alternative<AmbiguousSignIn>(picked)) {
      notice(state, "Choose the organisation in Tessmerel › Sign Out.");
      co_return;
    }
    if (std::holds_alternative<NoSignIn>(picked)) {
      log_auth().info("sign-out asked for, but no such sign-in");
      co_return;
    }
    whom.one = std::get<KnownSignIn>(std::move(picked));
  }

  // 3-4. Confirmation.
  std::string title = "Sign out of all organisations";
  std::string message =
      "Sign out of every organisation on this computer? Their projects stay listed under them, signed out. Your "
      "local files are not touched.";
  if (whom.one) {
    const std::string& n = whom.one->name;
    title = fmt::format("Sign out of {}", n);
    message = fmt::format(
        "Sign out of {0} on this computer? {0}’s projects stay listed under {0}, signed out. Your local files are "
        "not touched.",
        n);
  }
  if (!co_await ask_confirmation(state, title, message, "Sign Out")) co_return;

  // 5-7. The tool's logout.
  auto handle = get_cli_handle(*state);
  if (!handle) {
    co_await show_message(state, "Couldn’t sign out", handle.error());
    co_return;
  }
  // Starts as all and is narrowed once a sign-in was chosen. One without an id cannot be named to
  // the tool, so the tool decides.
  cli::LogoutTarget logout{cli::LogoutTarget::All{}};
  if (whom.one && whom.one->org_id)
    logout.target = cli::LogoutTarget::Organization{*whom.one->org_id};
  else if (whom.one)
    logout.target = cli::LogoutTarget::ToolDecides{};
  auto answer = co_await cli::run_logout(*handle, logout);
  if (!answer) {
    co_await show_message(state, "Couldn’t sign out", cli::format_cli_error(answer.error()));
    co_return;
  }
  // An answer that removed nothing is no sign-out: nothing is counted, `main` and the cookies
  // stay. The fresh account list says whether the sign-in is still here; when it went earlier
  // (elsewhere, or by an earlier confirmation) there is nothing to report.
  if (!answer->signed_out) {
    log_auth().warn("the tool's logout signed nothing out");
    co_await state->services.refresh_account(state, true);
    if (whom.held_by(snapshot_sign_ins(*state))) {
      std::string text = "The tessmerel command-line tool did not sign out.";
      if (whom.one) text = fmt::format("The tessmerel command-line tool did not sign out of {}.", whom.one->name);
      co_await show_message(state, "Couldn’t sign out", std::move(text));
    }
    co_return;
  }
  // 8-9.
  if (!answer->remote_revoked) log_auth().warn("signed out locally; the server was not told (offline?)");
  if (state->usage) record_usage_event(*state->usage, usage::SignedOut{via});

  // 10. Leave the hosted workspace of what was signed out.
  std::optional<std::string> go_to;
  {
    auto core = lock_shell_state(*state);
    // A named organisation moves `main` only when it is the one on show: signing out of A while
    // B's workspace is open leaves `main` there. For all, or a sign-in without an id, `main` goes
    // to "/". The id is dereferenced only after those two cases are ruled out.
    if (core->main_space == MainSpace::HostedWorkspace) {
      if (whom.all() || whom.without_id())
        go_to = "/";
      else if (core->hosted_org && *whom.one->org_id == *core->hosted_org)
        go_to = build_org_path(core->hosted_org);
    }
  }
  if (go_to) co_await open_this_machine(state, go_to);

  // 11. The last sign-in gone: the hosted workspace's cookies go, whatever their path.
  if (whom.all() || whom.without_id() || sign_ins.size() < 2) {
    // The host is copied out in a block of its own, so that the navigation state is not held while
    // the cookies are awaited.
    std::optional<std::string> host;
    {
      auto nav = state->nav_state.read();
      if (nav->hosted_origin && nav->hosted_origin->host) host = *nav->hosted_origin->host;
    }
    if (host) {
      // A failure is just logged: the logout has already happened, and the refresh below must
      // still run.
      auto cleared = co_await clear_host_cookies(state, *host);
      if (cleared)
        log_auth().info("cleared {} hosted-app cookie(s)", *cleared);
      else
        log_auth().warn("could not clear the web session: {}", cleared.error());
    }
  }

  // 12.
  co_await state->services.refresh_account(state, true);
}

}  // namespace tessmerel
