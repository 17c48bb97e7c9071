// Distant workbenches end to end: the real application under Xvfb reaches a throw-away sshd
// (tests/sshd) whose account runs the stand-in tool with a home of its own, so the far
// service is a second stand-in service started by the far "daemon start". Every user action
// is a link the workbench page sends, as the real workbench does. After each step nothing of
// ours is left behind: no zombie child, no ssh but the one tunnel, no far shell waiting.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/workbench_fixture.h"

namespace tessmerel::e2e {
namespace {

namespace fs = std::filesystem;

std::string sh_quote(const std::string& s) { return "'" + s + "'"; }
const std::string kSshd = std::string(TESSMEREL_SOURCE_DIR) + "/tests/sshd/";

// The shown page's text, for the lost and stopped pages' reasons.
const std::string kPageText = "return document.body ? document.body.innerText : ''";

// A listener on a loopback port, as another program that took it.
class PortSquatter {
 public:
  explicit PortSquatter(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
  }
  ~PortSquatter() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class ConnectionsE2E : public WorkbenchE2E {
 protected:
  void SetUp() override {
    WorkbenchE2E::SetUp();
    if (IsSkipped()) return;
    if (::geteuid() != 0) GTEST_SKIP() << "the test sshd needs root (tests/sshd/start-rig.sh)";
    // The far account must reach its home, call log and the rig's files.
    std::string tmpl = (fs::temp_directory_path() / "tm-e2e-far-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    far_root = tmpl;
    fs::permissions(far_root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    ASSERT_EQ(shell(kSshd + "start-rig.sh " + sh_quote(rig().string()) + " " +
                    sh_quote(std::string(TESSMEREL_SOURCE_DIR) + "/tests/standin") + " >/dev/null"),
              0);
    fs::create_directories(far_home());
    fs::permissions(far_home(), fs::perms::all);
    std::ofstream(far_log()).flush();
    fs::permissions(far_log(), fs::perms::all);
    sandbox->set_env("TESSMEREL_DESKTOP_SSH", (rig() / "ssh-wrapper").string());
    sandbox->set_env("TESSMEREL_RIG_HOME", far_home().string());
    sandbox->set_env("TESSMEREL_RIG_LOG", far_log().string());
  }

  void TearDown() override {
    WorkbenchE2E::TearDown();
    if (far_root.empty()) return;
    // The application has ended: whatever still carries the far home is of the far side.
    for (pid_t pid : processes_with_env(far_marker())) ::kill(pid, SIGKILL);
    shell(kSshd + "stop-rig.sh " + sh_quote(rig().string()));
    std::error_code ec;
    fs::remove_all(far_root, ec);
  }

  static int shell(const std::string& command) { return std::system(command.c_str()); }
  fs::path rig() const { return far_root / "rig"; }
  fs::path far_home() const { return far_root / "far-home"; }
  fs::path far_log() const { return far_root / "far-calls.jsonl"; }
  // Every process of the far side (its shells, its tool, its service) carries this entry.
  std::string far_marker() const { return "TESSMEREL_RIG_HOME=" + far_home().string(); }
  int sshd(const char* what) { return shell(kSshd + "restart-sshd.sh " + sh_quote(rig().string()) + " " + what); }

  void write_settings(const Json& settings) {
    fs::create_directories(settings_file().parent_path());
    std::ofstream(settings_file()) << settings.dump();
  }
  Json settings() const { return Json::parse(read_file(settings_file()), nullptr, false); }
  Json saved_connection(const std::string& id) const {
    const Json s = settings();
    if (s.is_object() && s.contains("connections") && s["connections"].is_array())
      for (const Json& c : s["connections"])
        if (c.value("id", "") == id) return c;
    return Json();
  }
  int saved_port(const std::string& id) const { return saved_connection(id).value("localPort", 0); }
  pid_t saved_tunnel(const std::string& id) const { return saved_connection(id).value("tunnelPid", 0); }
  pid_t far_service_pid() const {
    const Json d = Json::parse(read_file(far_home() / "daemon.json"), nullptr, false);
    return d.is_object() ? d.value("pid", 0) : 0;
  }
  pid_t local_service_pid() const { return service().value("pid", 0); }

  std::string main_url() {
    const Json url = control(sock(), Json{{"op", "url"}, {"window", "main"}});
    return url.value("ok", false) && url["value"].is_string() ? url["value"].get<std::string>() : std::string();
  }
  bool wait_url(const std::string& want, std::chrono::milliseconds limit = 90s) {
    return poll_until([&] { return main_url() == want; }, limit);
  }
  bool wait_url_prefix(const std::string& prefix, std::chrono::milliseconds limit = 90s) {
    return poll_until([&] { return main_url().starts_with(prefix); }, limit);
  }
  // The page sends a link, as the workbench's own script does, once the workbench page has had
  // the answer to its own request.
  void follow(const std::string& link) {
    ASSERT_TRUE(workbench_page_settled()) << main_url();
    const Json r = eval(sock(), "location.href = " + Json(link).dump() + "; return true");
    ASSERT_TRUE(r.value("ok", false)) << link << ": " << r.dump();
  }
  // The last connection list the workbench page was given (kept by the stand-in page).
  Json page_list() {
    const Json r = eval(sock(), "return window.standin ? window.standin.connections : null");
    return r.value("value", Json());
  }
  // The page key of This machine's page, once its own request for the list was answered.
  std::string page_key() {
    std::string key;
    poll_until(
        [&] {
          const Json list = page_list();
          if (!list.is_object() || !list.value("editable", false)) return false;
          key = list.value("key", "");
          return true;
        },
        30s);
    return key;
  }
  // The page's document is the one marked by mark_document (no navigation since).
  void mark_document() { ASSERT_EQ(eval(sock(), "window.e2eMark = 'kept'; return true").value("value", Json()), true); }
  Json document_mark() { return eval(sock(), "return window.e2eMark || 'reloaded'").value("value", Json()); }
  // Goes to a path of the distant workbench, from the page (recorded as its last path).
  void go_to(const std::string& origin, const std::string& path) {
    follow(origin + path);
    ASSERT_TRUE(wait_url(origin + path, 30s)) << main_url();
    ASSERT_TRUE(workbench_page_settled());
  }

  // No zombie child of the application, only `tunnels` ssh processes of it (the tunnel's is
  // `tunnel` when given), and no far process but the far service.
  // Far processes: those of the far account (the application's own carry the far variables
  // too, as it hands them to ssh).
  std::vector<pid_t> far_processes() const {
    const passwd* account = ::getpwnam("tessmerel-test");
    std::vector<pid_t> far;
    struct stat st {};
    for (pid_t pid : processes_with_env(far_marker()))
      if (account && ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == account->pw_uid)
        far.push_back(pid);
    return far;
  }
  std::vector<pid_t> far_left() const {
    std::vector<pid_t> left = far_processes();
    std::erase(left, far_service_pid());
    return left;
  }
  void expect_far_side_quiet() {
    std::string far;
    poll_until(
        [&] {
          far = describe(far_left());
          return far.empty();
        },
        20s);
    EXPECT_EQ(far, "") << "far processes left";
  }
  void expect_nothing_left(std::size_t tunnels, pid_t tunnel = 0) {
    const pid_t app_pid = app->pid();
    // A reaped tunnel or check ends within the next supervisor tick; allow for a loaded machine.
    // The expectations judge the poll's last reading: a child that ends on its own (a probe's
    // ssh) is a zombie for the moment until the application reaps it, and a second reading
    // could catch it in that moment.
    std::string zombies, far;
    std::vector<pid_t> ssh;
    poll_until(
        [&] {
          zombies = describe(zombie_children(app_pid));
          ssh = processes_named("ssh", marker());
          far = describe(far_left());
          return zombies.empty() && ssh.size() == tunnels && far.empty();
        },
        20s);
    EXPECT_EQ(zombies, "") << "zombies of the application";
    EXPECT_EQ(ssh.size(), tunnels) << describe(ssh);
    if (tunnel && ssh.size() == 1) {
      EXPECT_EQ(ssh[0], tunnel) << describe(ssh);
    }
    EXPECT_EQ(far, "") << "far processes left";
  }

  // Nothing left but the tunnel the settings name for connection `id`: they are written in the
  // background once its session is in place, which may come after the page showed, so the
  // saved pid is read again while waiting.
  void expect_only_the_saved_tunnel(const std::string& id) {
    poll_until(
        [&] {
          const auto ssh = processes_named("ssh", marker());
          return ssh.size() == 1 && ssh[0] == saved_tunnel(id);
        },
        20s);
    expect_nothing_left(1, saved_tunnel(id));
  }

  std::string origin_of(int port) const { return "http://127.0.0.1:" + std::to_string(port); }

  // The sshd processes of the sessions: every process below the listener (the monitor a
  // session starts and the account's half that holds its connection), not the listener.
  std::vector<pid_t> sshd_session_processes() const {
    const pid_t listener = std::atoi(read_file(rig() / "sshd.pid").c_str());
    std::vector<pid_t> all;
    std::vector<pid_t> level = listener > 0 ? children_of(listener) : std::vector<pid_t>{};
    while (!level.empty()) {
      all.insert(all.end(), level.begin(), level.end());
      std::vector<pid_t> next;
      for (pid_t pid : level)
        for (pid_t child : children_of(pid)) next.push_back(child);
      level = std::move(next);
    }
    return all;
  }
  // The far service's request log, one JSON line per request.
  std::vector<Json> far_requests() const {
    std::vector<Json> out;
    std::istringstream lines(read_file(far_home() / "logs" / "service-requests.jsonl"));
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) out.push_back(Json::parse(line, nullptr, false));
    return out;
  }
  // Waits for a `/health` request to the far service after the first `seen` requests.
  bool wait_far_health(std::size_t seen, std::chrono::milliseconds limit) {
    return poll_until(
        [&] {
          const auto all = far_requests();
          return std::any_of(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen, all.size())), all.end(),
                             [](const Json& r) { return r.is_object() && r.value("path", "") == "/health"; });
        },
        limit);
  }

  // Starts with the rig as the last connection: the application reopens it, `main` lands on
  // the distant workbench and goes on to /o/acme/p/7 there. `port` is the tunnel's saved port.
  void reopen_rig_at_start(int& port) {
    write_settings({{"firstRunDone", true},
                    {"connections", Json::array({{{"id", "rig"}, {"label", "Rig box"}, {"target", "tessmerel-rig"}}})},
                    {"lastConnection", "rig"}});
    start("first.log");
    ASSERT_TRUE(poll_until([&] { return saved_port("rig") != 0; }, 120s)) << read_file(settings_file()) << app->log();
    port = saved_port("rig");
    const std::string distant = origin_of(port);
    ASSERT_TRUE(wait_url(distant + "/")) << main_url() << app->log();
    go_to(distant, "/o/acme/p/7");
    expect_only_the_saved_tunnel("rig");
  }

  // The Connection submenu as "label" with a "*" after a checked item, separators as "-".
  std::vector<std::string> connection_menu() {
    const Json bar = control(sock(), Json{{"op", "menu"}, {"window", "main"}}).value("value", Json::array());
    std::vector<std::string> out;
    std::function<void(const Json&)> walk = [&](const Json& items) {
      for (const Json& item : items) {
        if (item.value("label", "") == "Connection" && item.contains("items")) {
          for (const Json& c : item["items"])
            out.push_back(c.value("kind", "") == "separator" ? "-"
                                                           : c.value("label", "") + (c.value("checked", false) ? "*" : ""));
          return;
        }
        if (item.contains("items")) walk(item["items"]);
      }
    };
    walk(bar);
    return out;
  }
  bool wait_connection_menu(const std::vector<std::string>& want) {
    return poll_until([&] { return connection_menu() == want; }, 30s);
  }
  void activate(const std::string& id) {
    const Json answer = control(sock(), Json{{"op", "menu_activate"}, {"window", "main"}, {"id", id}});
    ASSERT_TRUE(answer.value("ok", false)) << id << ": " << answer.dump();
  }
  std::size_t count_in_log(const std::string& text) {
    const std::string log = app->log();
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  bool shows(const std::string& page) { return eval_until(sock(), kShownPage, page, 90s) == page; }

  fs::path far_root;
};

// Add, check, open, restart onto the same origin, then the faults of a running tunnel (ssh
// killed, far service stopped, its port taken while reconnecting), leave and remove.
TEST_F(ConnectionsE2E, AConnectionFromAddToRemoveSurvivesItsFaults) {
  write_settings({{"firstRunDone", true}});
  start("first.log");
  const std::string local = wait_for_workbench();
  ASSERT_FALSE(local.empty()) << app->log();

  // The page asked for the list once loaded and got it with its key.
  std::string key = page_key();
  ASSERT_EQ(key.size(), 32u) << page_list().dump() << app->log();
  EXPECT_EQ(page_list()["connections"], Json::parse(R"([{"id":"local","kind":"local","label":"This machine"}])"));

  // Add: answered, saved, and checked step by step up to the far tool's version.
  follow("tessmerel://connections/add?key=" + key + "&request=req00001&label=Rig+box&target=tessmerel-rig");
  EXPECT_EQ(eval_until(sock(), "return window.standin.added", Json{{"id", "rig-box"}, {"request", "req00001"}}, 30s),
            (Json{{"id", "rig-box"}, {"request", "req00001"}}));
  const std::string check_of_rig =
      "const c = window.standin.connections; const r = c && c.connections.find(x => x.id === 'rig-box');"
      " return r ? r.check : null";
  const Json ok = {{"state", "ok"}, {"version", kToolVersion}};
  ASSERT_EQ(eval_until(sock(), check_of_rig, ok, 90s), ok) << read_file(far_log()) << app->log();
  EXPECT_EQ(saved_connection("rig-box"), (Json{{"id", "rig-box"}, {"label", "Rig box"}, {"target", "tessmerel-rig"}}))
      << "a check leaves the saved port alone";
  expect_nothing_left(0);

  // Open: `main` shows the far workbench behind a tunnel on a port of its own, saved.
  follow("tessmerel://connect?to=rig-box");
  ASSERT_TRUE(poll_until([&] { return saved_port("rig-box") != 0; }, 120s)) << read_file(settings_file()) << app->log();
  const int port = saved_port("rig-box");
  const std::string distant = origin_of(port);
  EXPECT_NE(distant, local);
  ASSERT_TRUE(wait_url(distant + "/")) << main_url() << app->log();
  EXPECT_EQ(settings().value("lastConnection", Json()), "rig-box");
  ASSERT_TRUE(poll_until([&] { return far_service_pid() != 0; }, 10s));
  EXPECT_EQ(eval_until(sock(), "return document.body.innerText.includes('pid " + std::to_string(far_service_pid()) + "')",
                       true, 30s),
            true)
      << "not the far service's page";
  // The distant page gets the list without key or targets.
  const Json distant_list = Json::parse(
      R"({"active":"rig-box","connections":[{"id":"local","kind":"local","label":"This machine"},)"
      R"({"id":"rig-box","kind":"ssh","label":"Rig box"}],"editable":false})");
  EXPECT_EQ(eval_until(sock(), "return window.standin && window.standin.connections", distant_list, 30s), distant_list);
  expect_only_the_saved_tunnel("rig-box");

  // Restart: the next start reopens it on the same origin; nothing outlived the first run.
  const pid_t local_service = local_service_pid();
  close_and_check_nothing_outlives(/*service_may_stay=*/true, local_service);
  expect_far_side_quiet();
  start("second.log");
  ASSERT_TRUE(wait_url(distant + "/", 120s)) << main_url() << app->log();
  EXPECT_EQ(saved_port("rig-box"), port);
  go_to(distant, "/o/acme/p/7");
  expect_only_the_saved_tunnel("rig-box");

  {
    SCOPED_TRACE("the tunnel's ssh killed");
    mark_document();
    const pid_t old = saved_tunnel("rig-box");
    ASSERT_TRUE(signal_process(old, SIGKILL));
    ASSERT_TRUE(poll_until([&] { return saved_tunnel("rig-box") != old && saved_tunnel("rig-box") != 0; }, 30s))
        << app->log();
    EXPECT_EQ(saved_port("rig-box"), port);
    EXPECT_EQ(main_url(), distant + "/o/acme/p/7");
    EXPECT_EQ(document_mark(), "kept") << "main navigated";
    expect_only_the_saved_tunnel("rig-box");
  }
  {
    SCOPED_TRACE("the far service stopped");
    mark_document();
    // The far state file is gone for a moment while a far start replaces a service.
    pid_t old_service = 0;
    ASSERT_TRUE(poll_until([&] { return (old_service = far_service_pid()) > 0; }, 30s)) << read_file(far_log());
    ASSERT_TRUE(signal_process(old_service, SIGKILL));
    // Found by the probe of every 30 s (and its second try): a new far service, same origin.
    ASSERT_TRUE(poll_until(
        [&] {
          const pid_t now = far_service_pid();
          // One reading of the ssh processes: one may end between two readings.
          const auto ssh = processes_named("ssh", marker());
          return now != 0 && now != old_service && process_alive(now) && ssh.size() == 1 &&
                 ssh[0] == saved_tunnel("rig-box");
        },
        90s))
        << read_file(far_log()) << app->log();
    EXPECT_EQ(saved_port("rig-box"), port);
    EXPECT_EQ(main_url(), distant + "/o/acme/p/7");
    EXPECT_EQ(document_mark(), "kept") << "main navigated";
    expect_only_the_saved_tunnel("rig-box");
  }
  {
    SCOPED_TRACE("the saved port taken while reconnecting");
    // The application is held still while ssh dies and another program takes its port, so
    // the port is gone before the supervisor's next tick can hold it again.
    const pid_t old = saved_tunnel("rig-box");
    ASSERT_GT(old, 0) << read_file(settings_file());
    ASSERT_TRUE(signal_process(app->pid(), SIGSTOP));
    signal_process(old, SIGKILL);
    std::unique_ptr<PortSquatter> squatter;
    poll_until(
        [&] {
          squatter = std::make_unique<PortSquatter>(port);
          return squatter->ok();
        },
        5s);
    signal_process(app->pid(), SIGCONT);
    ASSERT_TRUE(squatter->ok()) << "the tunnel's port did not come free";
    // A new port is saved and `main` follows to the same path on the new origin.
    ASSERT_TRUE(poll_until([&] { return saved_port("rig-box") != port && saved_port("rig-box") != 0; }, 60s))
        << read_file(settings_file()) << app->log();
    const int moved_port = saved_port("rig-box");
    ASSERT_TRUE(wait_url(origin_of(moved_port) + "/o/acme/p/7")) << main_url() << app->log();
    expect_only_the_saved_tunnel("rig-box");
  }

  // Leave: back on This machine, no ssh, no last connection; the page lists rig-box with the
  // status of its last open.
  follow("tessmerel://connect?to=local");
  ASSERT_TRUE(wait_url_prefix(local + "/")) << main_url() << app->log();
  EXPECT_EQ(settings().value("lastConnection", Json("?")), Json());
  expect_nothing_left(0);
  key = page_key();
  ASSERT_EQ(key.size(), 32u) << page_list().dump();
  EXPECT_EQ(eval_until(sock(), check_of_rig, ok, 30s), ok);

  // Remove: gone from the list and the settings.
  follow("tessmerel://connections/remove?key=" + key + "&id=rig-box");
  const Json only_local = Json::parse(R"([{"id":"local","kind":"local","label":"This machine"}])");
  EXPECT_EQ(eval_until(sock(), "return window.standin.connections.connections", only_local, 30s), only_local);
  EXPECT_TRUE(poll_until([&] { return saved_connection("rig-box").is_null(); }, 10s)) << read_file(settings_file());

  close_and_check_nothing_outlives(/*service_may_stay=*/true, local_service);
}

// The last connection reopened at start, through sshd going down and coming back and a saved
// port another program took; then This machine's service moving and stopping under the
// watchdog.
TEST_F(ConnectionsE2E, SshdAndThisMachinesServiceComeAndGo) {
  int port = 0;
  ASSERT_NO_FATAL_FAILURE(reopen_rig_at_start(port));
  const std::string distant = origin_of(port);

  {
    SCOPED_TRACE("sshd down, then back");
    ASSERT_EQ(sshd("down"), 0);
    // The first failed attempt keeps the workbench; the second shows ssh's refusal.
    ASSERT_EQ(eval_until(sock(), kShownPage, "connection-lost|Can’t reach Rig box", 60s),
              "connection-lost|Can’t reach Rig box")
        << app->log();
    EXPECT_EQ(eval_until(sock(), "return document.body.innerText.includes('Connection refused')", true, 10s), true)
        << eval(sock(), kPageText).dump();
    expect_nothing_left(0);
    ASSERT_EQ(sshd("up"), 0);
    // The next attempt comes back on the same origin, at the last distant path.
    ASSERT_TRUE(wait_url(distant + "/o/acme/p/7", 60s)) << main_url() << app->log();
    EXPECT_EQ(saved_port("rig"), port);
    expect_only_the_saved_tunnel("rig");
  }
  const pid_t local_service = local_service_pid();
  const std::string local = service_origin();
  {
    SCOPED_TRACE("the saved port taken before the start");
    close_and_check_nothing_outlives(/*service_may_stay=*/true, local_service);
    expect_far_side_quiet();
    PortSquatter squatter(port);
    ASSERT_TRUE(squatter.ok());
    start("second.log");
    ASSERT_TRUE(poll_until([&] { return saved_port("rig") != 0 && saved_port("rig") != port; }, 120s))
        << read_file(settings_file()) << app->log();
    ASSERT_TRUE(wait_url(origin_of(saved_port("rig")) + "/")) << main_url() << app->log();
    expect_only_the_saved_tunnel("rig");
  }

  // Back on This machine, at a path of its own.
  follow("tessmerel://connect?to=local");
  ASSERT_TRUE(wait_url_prefix(local + "/")) << main_url() << app->log();
  expect_nothing_left(0);
  go_to(local, "/o/acme/p/3");
  {
    SCOPED_TRACE("This machine's service moved");
    ASSERT_TRUE(signal_process(local_service, SIGTERM));
    ASSERT_TRUE(poll_until([&] { return !process_alive(local_service); }, 20s));
    const std::string start_service = "env TESSMEREL_HOME=" + sh_quote(tool_home().string()) +
                                      " TESSMEREL_STANDIN_VERSION=" + kToolVersion + " " +
                                      sh_quote(std::string(TESSMEREL_SOURCE_DIR) + "/tests/standin/tessmerel") +
                                      " daemon start --json >/dev/null";
    ASSERT_EQ(shell(start_service), 0);
    const std::string moved = service_origin();
    ASSERT_NE(moved, local);
    // The watchdog (every 30 s) follows it and reloads the same path there.
    ASSERT_TRUE(wait_url(moved + "/o/acme/p/3", 60s)) << main_url() << app->log();
  }
  {
    SCOPED_TRACE("This machine's service stopped");
    const pid_t moved_service = local_service_pid();
    ASSERT_TRUE(signal_process(moved_service, SIGKILL));
    // Two checks in a row find nothing: the service-stopped page.
    ASSERT_EQ(eval_until(sock(), kShownPage, "service-stopped|The local service stopped", 100s),
              "service-stopped|The local service stopped")
        << app->log();
    expect_nothing_left(0);
    close_and_check_nothing_outlives(/*service_may_stay=*/false, moved_service);
  }
}

// Faults of an open distant workbench on the far side and at ssh's bind: the session's sshd
// killed, another far service on the far port, and the forward port taken just before ssh
// binds it.
TEST_F(ConnectionsE2E, FarSideFaultsAndAPortTakenBeforeSshBinds) {
  const fs::path take_port = far_root / "take-port";
  sandbox->set_env("TESSMEREL_RIG_TAKE_PORT_WHILE", take_port.string());
  int port = 0;
  ASSERT_NO_FATAL_FAILURE(reopen_rig_at_start(port));
  const std::string distant = origin_of(port);

  {
    SCOPED_TRACE("the session's sshd killed");
    mark_document();
    const pid_t old = saved_tunnel("rig");
    // The tunnel is the only session. Killing its monitor alone leaves the half that holds
    // the connection serving the forward (measured), so every process of it goes.
    const std::string listener = read_file(rig() / "sshd.pid");
    ASSERT_EQ(children_of(std::atoi(listener.c_str())).size(), 1u) << describe(children_of(std::atoi(listener.c_str())));
    const auto session = sshd_session_processes();
    for (pid_t pid : session) ASSERT_TRUE(signal_process(pid, SIGKILL)) << describe(session);
    ASSERT_TRUE(poll_until([&] { return saved_tunnel("rig") != old && saved_tunnel("rig") != 0; }, 30s))
        << app->log();
    EXPECT_EQ(saved_port("rig"), port);
    EXPECT_EQ(main_url(), distant + "/o/acme/p/7");
    EXPECT_EQ(document_mark(), "kept") << "main navigated";
    expect_only_the_saved_tunnel("rig");
  }
  {
    SCOPED_TRACE("another far service on the far port");
    mark_document();
    const pid_t tunnel = saved_tunnel("rig");
    const Json before = Json::parse(read_file(far_home() / "daemon.json"), nullptr, false);
    ASSERT_TRUE(before.is_object()) << read_file(far_home() / "daemon.json");
    const pid_t old_service = before.value("pid", 0);
    const int far_port = before.value("port", 0);
    // Just after a probe of the supervisor (every 30 s), so the swap lies between two probes.
    ASSERT_TRUE(wait_far_health(far_requests().size(), 60s)) << app->log();
    const std::size_t seen = far_requests().size();
    ASSERT_TRUE(signal_process(old_service, SIGKILL));
    ASSERT_TRUE(poll_until([&] { return !process_alive(old_service); }, 10s));
    const std::string start_far = "cd " + sh_quote(far_home().string()) +
                                  " && runuser -u tessmerel-test -- env TESSMEREL_HOME=" + sh_quote(far_home().string()) +
                                  " TESSMEREL_RIG_HOME=" + sh_quote(far_home().string()) +
                                  " TESSMEREL_STANDIN_LOG=" + sh_quote(far_log().string()) +
                                  " TESSMEREL_STANDIN_VERSION=" + kToolVersion +
                                  " TESSMEREL_STANDIN_SERVICE_PORT=" + std::to_string(far_port) + " " +
                                  sh_quote(std::string(TESSMEREL_SOURCE_DIR) + "/tests/standin/tessmerel") +
                                  " daemon start --json >/dev/null";
    ASSERT_EQ(shell(start_far), 0);
    const pid_t new_service = far_service_pid();
    ASSERT_NE(new_service, old_service);
    // The supervisor's next probe finds the new service healthy: the same tunnel, no navigation.
    ASSERT_TRUE(wait_far_health(seen, 60s)) << app->log();
    EXPECT_EQ(saved_tunnel("rig"), tunnel);
    EXPECT_EQ(saved_port("rig"), port);
    EXPECT_EQ(main_url(), distant + "/o/acme/p/7");
    EXPECT_EQ(document_mark(), "kept") << "main navigated";
    // The page, on the same origin, now talks to the new service.
    EXPECT_EQ(eval(sock(), "return fetch('/api/instance').then(r => r.json()).then(j => j.pid)").value("value", Json()),
              new_service);
    expect_nothing_left(1, tunnel);
  }
  {
    SCOPED_TRACE("the forward port taken just before ssh binds it");
    // From now on every ssh of a tunnel finds its port taken by another program (held 30 s).
    std::ofstream(take_port).flush();
    const pid_t old = saved_tunnel("rig");
    ASSERT_TRUE(signal_process(old, SIGKILL));
    // The first failed reconnect keeps the workbench; the second shows the port-taken text.
    ASSERT_EQ(eval_until(sock(), kShownPage, "connection-lost|Can’t reach Rig box", 60s),
              "connection-lost|Can’t reach Rig box")
        << app->log();
    EXPECT_EQ(eval_until(sock(), "return document.body.innerText.includes('The local port is already taken. Try again.')",
                         true, 10s),
              true)
        << eval(sock(), kPageText).dump();
    expect_nothing_left(0);
    // Once ports stay free, a later attempt comes back at the last distant path (on a new
    // port while the old one is still taken), and its port is saved.
    fs::remove(take_port);
    ASSERT_TRUE(poll_until([&] { return saved_tunnel("rig") != old && saved_tunnel("rig") != 0; }, 90s))
        << read_file(settings_file()) << app->log();
    ASSERT_TRUE(wait_url(origin_of(saved_port("rig")) + "/o/acme/p/7", 30s)) << main_url() << app->log();
    expect_only_the_saved_tunnel("rig");
  }
  close_and_check_nothing_outlives(/*service_may_stay=*/true, local_service_pid());
}

// The user's round through the menu and the connection pages' own buttons: open from the
// Connection menu, back to This machine and over again, the tunnel lost while sshd is down,
// "Try again" while it is still down and once it is back, and "Use This machine".
TEST_F(ConnectionsE2E, TheConnectionMenuAndTheLostPagesButtonsTakeTheUserWhereTheySay) {
  write_settings({{"firstRunDone", true},
                  {"connections", Json::array({{{"id", "rig"}, {"label", "Rig box"}, {"target", "tessmerel-rig"}}})}});
  start("first.log");
  const std::string local = wait_for_workbench();
  ASSERT_FALSE(local.empty()) << app->log();
  const std::vector<std::string> on_local = {"This machine*", "Rig box", "-", "Manage Connections…"};
  const std::vector<std::string> on_rig = {"This machine", "Rig box*", "-", "Manage Connections…"};
  ASSERT_TRUE(wait_connection_menu(on_local)) << Json(connection_menu()).dump();

  activate("connect:rig");
  ASSERT_TRUE(poll_until([&] { return saved_port("rig") != 0; }, 120s)) << read_file(settings_file()) << app->log();
  const std::string distant = origin_of(saved_port("rig"));
  ASSERT_TRUE(wait_url(distant + "/")) << main_url() << app->log();
  EXPECT_TRUE(wait_connection_menu(on_rig)) << Json(connection_menu()).dump();

  activate("connect:local");
  ASSERT_TRUE(wait_url_prefix(local + "/")) << main_url() << app->log();
  EXPECT_TRUE(wait_connection_menu(on_local)) << Json(connection_menu()).dump();
  expect_nothing_left(0);
  activate("connect:rig");
  ASSERT_TRUE(wait_url(distant + "/")) << main_url() << app->log();
  EXPECT_TRUE(wait_connection_menu(on_rig)) << Json(connection_menu()).dump();
  ASSERT_TRUE(workbench_page_settled());

  const std::string lost = "connection-lost|Can’t reach Rig box";
  const std::string lede = "This computer can’t show Rig box right now. Agents already running there are not stopped.";
  {
    SCOPED_TRACE("lost while sshd is down; Try again while it still is");
    const pid_t tunnel = saved_tunnel("rig");
    ASSERT_EQ(sshd("down"), 0);
    signal_process(tunnel, SIGKILL);
    ASSERT_TRUE(shows(lost)) << eval(sock(), kPageText).dump() << app->log();
    EXPECT_EQ(eval_until(sock(), "return document.body.innerText.includes(" + Json(lede).dump() + ")", true, 10s), true)
        << eval(sock(), kPageText).dump();
    EXPECT_TRUE(wait_connection_menu(on_rig)) << Json(connection_menu()).dump();
    const std::size_t connects = count_in_log("connecting to a daemon on another machine");
    ASSERT_EQ(eval_until(sock(), click_button("Try again"), true, 20s), true);
    // The retry runs and fails again with ssh's refusal on the same page.
    ASSERT_TRUE(poll_until([&] { return count_in_log("connecting to a daemon on another machine") > connects; }, 60s))
        << app->log();
    ASSERT_TRUE(shows(lost)) << eval(sock(), kPageText).dump() << app->log();
    EXPECT_EQ(eval_until(sock(), "return document.body.innerText.includes('Connection refused')", true, 30s), true)
        << eval(sock(), kPageText).dump();
  }
  {
    SCOPED_TRACE("Try again once sshd is back");
    ASSERT_EQ(sshd("up"), 0);
    ASSERT_EQ(eval_until(sock(), click_button("Try again"), true, 20s), true);
    ASSERT_TRUE(wait_url_prefix(distant + "/")) << main_url() << app->log();
    EXPECT_TRUE(wait_connection_menu(on_rig)) << Json(connection_menu()).dump();
    expect_only_the_saved_tunnel("rig");
  }
  {
    SCOPED_TRACE("Use This machine from the lost page");
    ASSERT_TRUE(workbench_page_settled());
    // Taking sshd down may end the tunnel's ssh by itself.
    const pid_t tunnel = saved_tunnel("rig");
    ASSERT_EQ(sshd("down"), 0);
    signal_process(tunnel, SIGKILL);
    ASSERT_TRUE(shows(lost)) << eval(sock(), kPageText).dump() << app->log();
    ASSERT_EQ(eval_until(sock(), click_button("Use This machine"), true, 20s), true);
    ASSERT_TRUE(wait_url_prefix(local + "/")) << main_url() << app->log();
    EXPECT_TRUE(wait_connection_menu(on_local)) << Json(connection_menu()).dump();
    EXPECT_EQ(settings().value("lastConnection", Json("?")), Json());
    expect_nothing_left(0);
    ASSERT_EQ(sshd("up"), 0);
  }
  close_and_check_nothing_outlives(/*service_may_stay=*/true, local_service_pid());
}

}  // namespace
}  // namespace tessmerel::e2e
