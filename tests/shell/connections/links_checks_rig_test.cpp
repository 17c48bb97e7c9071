// Connection links from the workbench pages, checks over the test sshd, and the local-service
// watchdog against the stand-in service.
#include "rig_fixture.h"

#include <algorithm>
#include <mutex>

#include <fmt/ranges.h>
#include <glib.h>

#include "cli/records/hello.h"
#include "shell/connections/checks.h"
#include "shell/connections/links.h"
#include "shell/connections/log.h"
#include "shell/connections/open.h"
#include "shell/connections/page_list.h"
#include "shell/connections/watchdog.h"
#include "shell/boot/local_service.h"
#include "shell/navigation/policy.h"

namespace tessmerel::connections::testing {
namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";

class ConnectionLinks : public ConnectionRig {
 protected:
  void local_page(std::uint16_t port = 4123) {
    auto nav = state_->nav_state.write();
    nav->page_key = PageKeyKeyed{kKey};
    nav->page_class = OriginClass::LocalWorkbench;
    nav->local_origin = parse_url("http://127.0.0.1:" + std::to_string(port) + "/");
  }
  // Every status the page was told, for one connection, as "state/step". The checks tell the
  // page from the runtime's workers while the test reads on its own thread: hence the lock.
  struct StatusLog {
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(std::string line) {
      std::lock_guard lock(mutex);
      if (lines.empty() || lines.back() != line) lines.push_back(std::move(line));
    }
    std::vector<std::string> seen() {
      std::lock_guard lock(mutex);
      return lines;
    }
  };
  void record_statuses(const std::string& id) {
    status_log_ = std::make_shared<StatusLog>();
    auto log = status_log_;
    make_state({}, [log, id](ShellServices& s) {
      s.tell_page_connections = [log, id](StatePtr st) {
        auto core = lock_shell_state(*st);
        auto it = core->connection_states.find(id);
        if (it == core->connection_states.end()) return;
        std::string line(check_state_json_name(it->second.state));
        if (it->second.step) line += "/" + std::string(remote_stage_json_name(*it->second.step));
        log->add(std::move(line));
      };
    });
  }
  std::vector<std::string> statuses() { return status_log_->seen(); }
  std::vector<std::string> scripts() { return app_.window("main")->scripts; }
  std::shared_ptr<StatusLog> status_log_;
};

TEST_F(ConnectionLinks, AnAddedConnectionIsSavedAnsweredAndChecked) {
  record_statuses("build-box-2");
  local_page();
  drive(handle_connection_link(state_, ConnectionAddLink{kKey, "req12345", "  Build Box #2 ", "tessmerel-rig"},
                               LinkSource::LocalPage));
  auto added = saved("build-box-2");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->label, "Build Box #2");
  EXPECT_EQ(added->target, "tessmerel-rig");
  EXPECT_TRUE(pump_until([&] {
    auto s = scripts();
    return std::find(s.begin(), s.end(),
                     R"(if(window.location.origin==="http://127.0.0.1:4123"){window.dispatchEvent(new CustomEvent('tessmerel:connection-added',{detail:{"id":"build-box-2","request":"req12345"}}))})") != s.end();
  }, 10s));
  // The check runs its steps in order and ends ok with the far tool's version; the saved port
  // is left alone.
  ASSERT_TRUE(pump_until([&] {
    const auto seen = statuses();
    return !seen.empty() && seen.back().rfind("ok", 0) == 0;
  }, 60s)) << ::testing::PrintToString(statuses());
  EXPECT_EQ(statuses(), (std::vector<std::string>{"checking/ssh", "checking/cli", "checking/daemon", "checking/tunnel", "ok"}));
  EXPECT_EQ(lock_shell_state(*state_)->connection_states["build-box-2"].version, "1.4.0");
  EXPECT_EQ(saved("build-box-2")->local_port, std::nullopt);
  EXPECT_TRUE(lock_shell_state(*state_)->connection_checks.empty());
  EXPECT_TRUE(pump_until([&] { return children().empty(); }, 5s)) << "the check left its ssh";
}

// A page that cannot take scripts (the view is going away) loses the answer and the list, and
// only that: the connection is saved and checked as usual, each lost script is logged once,
// and nothing is sent again later on its own.
TEST_F(ConnectionLinks, AnAddStillHappensWhenThePageCannotTakeTheAnswer) {
  make_state({});
  local_page();
  tessmerel::testing::LogCapture logs(log_connections());
  app_.window("main")->refuse_scripts = "the page is going away";
  drive(handle_connection_link(state_, ConnectionAddLink{kKey, "req77777", "Rig box", "tessmerel-rig"},
                               LinkSource::LocalPage));
  ASSERT_TRUE(saved("rig-box"));
  auto status = [&]() -> std::string {
    auto core = lock_shell_state(*state_);
    auto it = core->connection_states.find("rig-box");
    return it == core->connection_states.end() ? "" : std::string(check_state_json_name(it->second.state));
  };
  ASSERT_TRUE(pump_until([&] { return status() == "ok"; }, 60s)) << status();
  // The list with the outcome is told after the outcome is recorded: it is lost as well.
  ASSERT_TRUE(pump_until([&] {
    for (const auto& s : app_.window("main")->refused_scripts)
      if (s.find(R"("check":{"state":"ok")") != std::string::npos) return true;
    return false;
  }, 10s)) << "the list with the check's outcome never reached the page";
  EXPECT_TRUE(pump_until([&] { return children().empty(); }, 5s)) << "the check left its ssh";
  const auto lines = logs.lines();
  auto count = [&](const std::string& line) { return std::count(lines.begin(), lines.end(), line); };
  EXPECT_EQ(count("warning could not answer the page's new connection: the page is going away"), 1)
      << ::testing::PrintToString(lines);
  // The list after the add and after each step of the check.
  EXPECT_GE(count("warning could not tell the page its connections: the page is going away"), 2)
      << ::testing::PrintToString(lines);
  EXPECT_TRUE(scripts().empty());

  // Once the page takes scripts again, it gets the list when it asks, with the check's outcome.
  app_.window("main")->refuse_scripts.reset();
  pump_for(100ms);
  EXPECT_TRUE(scripts().empty()) << "a lost script was sent again";
  drive(handle_connection_link(state_, ConnectionsLink{}, LinkSource::LocalPage));
  ASSERT_TRUE(pump_until([&] { return !scripts().empty(); }, 5s));
  ASSERT_EQ(scripts().size(), 1u);
  EXPECT_NE(scripts()[0].find(R"({"check":{"state":"ok","version":"1.4.0"},"id":"rig-box","kind":"ssh")"),
            std::string::npos)
      << scripts()[0];
}

TEST_F(ConnectionLinks, RefusedAddsAnswerWithTheReasonAndKeepTheList) {
  make_state({});
  local_page();
  const std::vector<std::pair<ConnectionAddLink, std::string>> cases = {
      {{kKey, "req00001", "   ", "box"}, "Give the connection a name."},
      {{kKey, "req00002", std::string(61, 'n'), "box"}, "A name is at most 60 characters."},
      {{kKey, "req00003", std::string(59, 'n') + "\n" + "n", "box"}, "A name is at most 60 characters."},
      {{kKey, "req00004", "a\x7f" "b", "box"}, "A name can’t hold line breaks or control characters."},
      {{kKey, "req00005", "Box", "-oProxyCommand=x"}, "An SSH target can’t start with a dash."},
  };
  for (const auto& [link, text] : cases) {
    drive(handle_connection_link(state_, link, LinkSource::LocalPage));
    pump_for(50ms);
    ASSERT_FALSE(scripts().empty());
    EXPECT_EQ(scripts().back(),
              R"(if(window.location.origin==="http://127.0.0.1:4123"){window.dispatchEvent(new CustomEvent('tessmerel:connection-added',{detail:{"error":")" +
                  text + R"(","request":")" + link.request + R"("}}))})");
  }
  EXPECT_TRUE(snapshot_settings(*state_).connections.empty());
  EXPECT_TRUE(ssh_starts().empty());
}

TEST_F(ConnectionLinks, TheThirtyThirdConnectionIsRefusedAfterTheNameRules) {
  std::vector<Connection> full;
  for (int i = 0; i < 32; ++i) full.push_back(Connection{"c" + std::to_string(i), "C", "box", {}, {}});
  make_state(full);
  local_page();
  drive(handle_connection_link(state_, ConnectionAddLink{kKey, "req00006", "New", "box"}, LinkSource::LocalPage));
  drive(handle_connection_link(state_, ConnectionAddLink{kKey, "req00007", "", "box"}, LinkSource::LocalPage));
  pump_for(50ms);
  auto s = scripts();
  ASSERT_GE(s.size(), 2u);
  EXPECT_NE(s[s.size() - 2].find(R"("error":"Remove a connection before adding another.")"), std::string::npos);
  EXPECT_NE(s.back().find(R"("error":"Give the connection a name.")"), std::string::npos);
  EXPECT_EQ(snapshot_settings(*state_).connections.size(), 32u);
}

TEST_F(ConnectionLinks, ChangesNeedThisMachinesCurrentPageKeyAndComeOnlyFromItsPage) {
  make_state({rig_connection()});
  local_page();
  const ConnectionAddLink add{"ffffffffffffffffffffffffffffffff", "req00008", "X", "box"};
  drive(handle_connection_link(state_, add, LinkSource::LocalPage));
  drive(handle_connection_link(state_, ConnectionAddLink{kKey, "req00009", "X", "box"}, LinkSource::DistantPage));
  drive(handle_connection_link(state_, ConnectionRemoveLink{kKey, "rig"}, LinkSource::Outside));
  drive(handle_connection_link(state_, ConnectionRemoveLink{kKey, "rig"}, LinkSource::Replayed));
  drive(handle_connection_link(state_, ConnectionRemoveLink{kKey, "rig"}, LinkSource::OtherPage));
  drive(handle_connection_link(state_, ConnectionCheckLink{"", "rig"}, LinkSource::LocalPage));
  state_->nav_state.write()->page_class = OriginClass::DistantWorkbench;
  drive(handle_connection_link(state_, ConnectionRemoveLink{kKey, "rig"}, LinkSource::LocalPage));
  pump_for(50ms);
  EXPECT_TRUE(scripts().empty()) << "a refused change was answered";
  EXPECT_EQ(snapshot_settings(*state_).connections.size(), 1u);
  EXPECT_TRUE(ssh_starts().empty());
}

TEST_F(ConnectionLinks, TheListGoesToADistantPageWithoutKeyAndNotFromOutside) {
  make_state({rig_connection()});
  {
    auto nav = state_->nav_state.write();
    nav->page_key = PageKeyUnkeyed{};
    nav->page_class = OriginClass::DistantWorkbench;
    nav->local_origin = parse_url("http://127.0.0.1:4123/");
  }
  drive(handle_connection_link(state_, ConnectionsLink{}, LinkSource::Outside));
  pump_for(50ms);
  EXPECT_TRUE(scripts().empty());
  drive(handle_connection_link(state_, ConnectionsLink{}, LinkSource::DistantPage));
  pump_for(50ms);
  ASSERT_EQ(scripts().size(), 1u);
  EXPECT_EQ(scripts()[0],
            "window.dispatchEvent(new CustomEvent('tessmerel:connections',{detail:"
            R"({"active":"local","connections":[{"id":"local","kind":"local","label":"This machine"},)"
            R"({"id":"rig","kind":"ssh","label":"Rig box"}],"editable":false}})))");
}

TEST_F(ConnectionLinks, RemovingTheOpenConnectionReturnsToThisMachineAndLeavesNoTrace) {
  make_state({rig_connection(), rig_connection("spare")});
  drive(open_connection(state_, "rig"));
  ASSERT_TRUE(remote());
  // This machine's page is not on show; the removal comes from it once it is.
  local_page();
  lock_shell_state(*state_)->connection_checks["rig"] = 99;
  bool this_machine_opened = false;
  state_->services.open_connection = [&](StatePtr st, std::string id) {
    this_machine_opened = id == "local";
    switch_to_this_machine(st);
    return [](StatePtr) -> runtime::Task<void> { co_return; }(st);
  };
  drive(handle_connection_link(state_, ConnectionRemoveLink{kKey, "rig"}, LinkSource::LocalPage));
  EXPECT_TRUE(this_machine_opened);
  EXPECT_FALSE(remote());
  const auto s = snapshot_settings(*state_);
  ASSERT_EQ(s.connections.size(), 1u);
  EXPECT_EQ(s.connections[0].id, "spare");
  EXPECT_EQ(s.last_connection, std::nullopt);
  auto core = lock_shell_state(*state_);
  EXPECT_FALSE(core->connection_states.count("rig"));
  EXPECT_FALSE(core->connection_checks.count("rig"));
}

TEST_F(ConnectionLinks, ASecondCheckOfTheSameConnectionDoesNothing) {
  record_statuses("rig");
  edit_settings(*state_, [&](Settings& s) { s.connections.push_back(rig_connection()); });
  local_page();
  lock_shell_state(*state_)->connection_checks["rig"] = 7;
  drive(check_connection(state_, "rig"));
  EXPECT_TRUE(statuses().empty());
  EXPECT_TRUE(ssh_starts().empty());
  // A stale check's reports are dropped.
  record_check_status(state_, "rig", 6, check_status_ok("9"));
  EXPECT_FALSE(lock_shell_state(*state_)->connection_states.count("rig"));
}

TEST_F(ConnectionLinks, ACheckPassesOverItsOwnSavedPortAndEveryOtherWorkbenchs) {
  // The system may hand a check any free port, the connection's own saved one included when
  // it is not open: the check would then hold its origin while the user opens it.
  Connection rig = rig_connection();
  rig.local_port = 41001;
  Connection other = rig_connection("other");
  other.local_port = 41002;
  Connection unsaved = rig_connection("unsaved");
  make_state({rig, other, unsaved});
  local_page(41003);
  EXPECT_EQ(check_ports_to_avoid(*state_, rig), (std::set<std::uint16_t>{41001, 41002, 41003}));
  EXPECT_EQ(check_ports_to_avoid(*state_, unsaved), (std::set<std::uint16_t>{41001, 41002, 41003}));
  // An open of the connection itself still gets its saved port back.
  EXPECT_EQ(ports_to_avoid(*state_, "rig"), (std::set<std::uint16_t>{41002, 41003}));
}

TEST_F(ConnectionLinks, ACheckEndsAtQuitWithItsSsh) {
  far_scenario({{"desktop hello", {{"delay", 30}, {"default", true}}}});
  make_state({rig_connection()});
  auto done = std::make_shared<std::atomic<bool>>(false);
  boost::asio::co_spawn(runtime::global().executor(), check_connection(state_, "rig"),
                        [done](std::exception_ptr) { *done = true; });
  ASSERT_TRUE(pump_until([&] { return !ssh_starts().empty(); }, 20s));
  // An open or a leave does not end it…
  switch_to_this_machine(state_);
  begin_connecting(*state_, "elsewhere");
  pump_for(300ms);
  EXPECT_FALSE(done->load());
  // …quitting does.
  state_->quitting = true;
  {
    auto core = lock_shell_state(*state_);
    core->connection_generation += 1;
    state_->generation_tx.send(core->connection_generation);
  }
  ASSERT_TRUE(pump_until([&] { return done->load(); }, 10s));
  EXPECT_TRUE(pump_until([&] { return children().empty(); }, 5s));
}

// The watchdog against the stand-in service of This machine.
class Watchdog : public ConnectionRig {
 protected:
  void SetUp() override {
    ConnectionRig::SetUp();
    make_state({});
    *state_->cli_handle.write() = tessmerel::testing::standin_handle();
  }
  void TearDown() override {
    std::system(("'" + tessmerel::testing::standin_path() + "' daemon stop >/dev/null 2>&1").c_str());
    ConnectionRig::TearDown();
  }
  std::string start_service() {
    FILE* p = ::popen(("'" + tessmerel::testing::standin_path() + "' daemon start --json").c_str(), "r");
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return origin_text(*parse_service_url(nlohmann::json::parse(out)["url"].get<std::string>()));
  }
  void shows(MainSpace space, std::optional<std::string> service) {
    auto core = lock_shell_state(*state_);
    core->main_space = space;
    core->local_service = std::move(service);
  }
  std::uint32_t misses() { return lock_shell_state(*state_)->health_misses; }
};

TEST_F(Watchdog, CountsMissesAndShowsTheStoppedPageFromTheSecondOnTheLocalWorkbench) {
  const std::string origin = start_service();
  shows(MainSpace::LocalWorkbench, origin);
  drive(check_local_service(state_));
  EXPECT_EQ(misses(), 0u);
  std::system(("'" + tessmerel::testing::standin_path() + "' daemon stop >/dev/null 2>&1").c_str());
  drive(check_local_service(state_));
  EXPECT_EQ(misses(), 1u);
  EXPECT_FALSE(std::holds_alternative<ServiceStoppedView>(main_page()));
  drive(check_local_service(state_));
  EXPECT_EQ(misses(), 2u);
  EXPECT_TRUE(std::holds_alternative<ServiceStoppedView>(main_page()));
}

// An answer that changes nothing is the whole of the watchdog's round: nothing is queued for the
// main thread, no script or event reaches `main`, the page stays, the count of misses is zero as
// it was. (An idle application probes every 30 s; a change acts at once, as above.)
TEST_F(Watchdog, AnAnswerThatChangesNothingLeavesTheWindowLayerAlone) {
  const std::string origin = start_service();
  shows(MainSpace::LocalWorkbench, origin);
  pump_for(300ms);  // what setting up queued
  const auto* main = app_.window("main");
  const std::size_t scripts = main->scripts.size();
  const std::size_t delivered = main->delivered.size();
  const std::size_t page = main_page().index();
  std::size_t ran = 0;
  // The window layer's queue, and GLib's default context, where runtime::on_main_thread() queues.
  auto serve = [&] {
    ran += app_.run_pending();
    while (g_main_context_iteration(nullptr, FALSE)) ++ran;
  };
  serve();
  ran = 0;
  for (int round = 0; round < 3; ++round) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    boost::asio::co_spawn(runtime::global().executor(), check_local_service(state_),
                          [done](std::exception_ptr) { done->store(true); });
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!done->load()) {
      serve();
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the check did not end";
      std::this_thread::sleep_for(5ms);
    }
    serve();
  }
  EXPECT_EQ(ran, 0u) << "the main thread ran work for an answer that changed nothing";
  EXPECT_EQ(main->scripts.size(), scripts);
  EXPECT_EQ(main->delivered.size(), delivered);
  EXPECT_EQ(main_page().index(), page);
  EXPECT_EQ(misses(), 0u);
  EXPECT_EQ(lock_shell_state(*state_)->local_service, origin);
}

TEST_F(Watchdog, MissesElsewhereOnlyCountAndNoServiceOrNoToolIsNoQuestion) {
  shows(MainSpace::DistantWorkbench, "http://127.0.0.1:9/");
  drive(check_local_service(state_));
  drive(check_local_service(state_));
  EXPECT_EQ(misses(), 2u);
  EXPECT_FALSE(std::holds_alternative<ServiceStoppedView>(main_page()));
  *state_->cli_handle.write() = std::nullopt;
  drive(check_local_service(state_));
  EXPECT_EQ(misses(), 3u);
  shows(MainSpace::LocalWorkbench, std::nullopt);
  drive(check_local_service(state_));
  EXPECT_EQ(misses(), 3u);
}

TEST_F(Watchdog, FollowsAServiceThatMovedAndReloadsTheSamePath) {
  const std::string origin = start_service();
  shows(MainSpace::LocalWorkbench, "http://127.0.0.1:9/");
  lock_shell_state(*state_)->local_path = "/o/acme/p/7";
  app_.window("main")->url = origin + "o/acme";
  drive(check_local_service(state_));
  EXPECT_EQ(misses(), 0u);
  EXPECT_EQ(lock_shell_state(*state_)->local_service, origin);
  EXPECT_EQ(state_->nav_state.read()->local_origin->origin(), parse_url(origin)->origin());
  EXPECT_TRUE(pump_until([&] { return main_url() == origin + "o/acme/p/7"; }, 10s)) << main_url();
  // The hello naming the address already known is a miss.
  std::system(("'" + tessmerel::testing::standin_path() + "' daemon stop >/dev/null 2>&1").c_str());
  drive(check_local_service(state_));
  EXPECT_EQ(misses(), 1u);
}

// The watchdog only writes the moved origin into the navigation state and tells nobody: `main`'s
// link guard hears of it all the same, through the services as the application wires them.
TEST_F(Watchdog, AServiceThatMovedReachesTheLinkGuardOfMain) {
  make_state({}, [](ShellServices& s) {
    s.known_places_changed = [](platform::App& app, const NavState& nav) { tell_link_guard(app, nav); };
  });
  *state_->cli_handle.write() = tessmerel::testing::standin_handle();
  state_->nav_state.tell_known_places();
  const std::string origin = parse_url(start_service())->origin();
  auto guard_passes = [&] {
    std::vector<std::string> origins;
    for (const auto& p : app_.window("main")->guard_passes) origins.push_back(p.origin);
    return origins;
  };
  ASSERT_TRUE(pump_until([&] { return !guard_passes().empty(); }, 10s));
  EXPECT_EQ(std::ranges::count(guard_passes(), origin), 0);

  shows(MainSpace::DistantWorkbench, "http://127.0.0.1:9/");
  drive(check_local_service(state_));
  ASSERT_EQ(state_->nav_state.read()->local_origin->origin(), origin);
  EXPECT_TRUE(pump_until([&] { return std::ranges::count(guard_passes(), origin) == 1; }, 10s))
      << fmt::format("{}", fmt::join(guard_passes(), " "));
}

}  // namespace
}  // namespace tessmerel::connections::testing
