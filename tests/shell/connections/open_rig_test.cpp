// Opening, leaving and reconnecting connections over the real ssh of the test sshd, with the
// stand-in tool and service on the far side.
#include "rig_fixture.h"

#include <future>

#include "settings/held_saves.h"
#include "shell/connections/open.h"
#include "shell/connections/supervisor.h"

namespace tessmerel::connections::testing {
namespace {

bool is_lost_page(const PageView& v, bool working) {
  auto* lost = std::get_if<ConnectionLostView>(&v);
  return lost && lost->working == working;
}

TEST_F(ConnectionRig, OpenShowsTheFarWorkbenchAndKeepsItsOriginAcrossOpenings) {
  make_state({rig_connection()});
  drive(open_connection(state_, "rig"));
  auto session = remote();
  ASSERT_TRUE(session) << "no session; page error: "
                       << (std::get_if<ConnectionLostView>(&lock_shell_state(*state_)->main_page)
                               ? std::get<ConnectionLostView>(lock_shell_state(*state_)->main_page).error.value_or("-")
                               : "-");
  const auto stored = saved("rig");
  ASSERT_TRUE(stored && stored->local_port && stored->tunnel_pid);
  EXPECT_EQ(session->origin, loopback_origin(*stored->local_port));
  EXPECT_EQ(*stored->tunnel_pid, *session->tunnel->pid);
  EXPECT_EQ(snapshot_settings(*state_).last_connection, "rig");
  ASSERT_TRUE(pump_until([&] { return main_url() == session->origin; }, 10s)) << main_url();
  EXPECT_EQ(lock_shell_state(*state_)->main_space, MainSpace::DistantWorkbench);
  EXPECT_EQ(state_->nav_state.read()->distant_origin->origin(), parse_url(session->origin)->origin());
  {
    auto core = lock_shell_state(*state_);
    ASSERT_TRUE(core->connection_states.count("rig"));
    EXPECT_EQ(core->connection_states["rig"].state, CheckState::Ok);
    EXPECT_EQ(core->connection_states["rig"].version, "1.4.0");
    EXPECT_FALSE(core->connecting);
  }
  // The far tool ran its hello and started its service in the far home.
  EXPECT_TRUE(far_daemon().is_object());

  // Opening it again while it runs only shows it again: no new ssh.
  const auto starts = ssh_starts().size();
  drive(open_connection(state_, "rig"));
  EXPECT_EQ(ssh_starts().size(), starts);
  EXPECT_EQ(remote(), session);

  // Leaving stops ssh (killed at once, reaped on the runtime a moment later, without a wait)
  // and forgets the last connection; the port is free again.
  const pid_t tunnel_pid = static_cast<pid_t>(*session->tunnel->pid);
  session.reset();
  switch_to_this_machine(state_);
  EXPECT_FALSE(remote());
  EXPECT_TRUE(cli::testing::wait_gone(tunnel_pid)) << "ssh was neither killed nor reaped";
  EXPECT_EQ(snapshot_settings(*state_).last_connection, std::nullopt);
  EXPECT_TRUE(children().empty());

  // The next opening gets the same port, so the same origin.
  drive(open_connection(state_, "rig"));
  ASSERT_TRUE(remote());
  EXPECT_EQ(remote()->origin, loopback_origin(*stored->local_port));
}

TEST_F(ConnectionRig, ARefusedTargetStartsNoSshOnAnyRoad) {
  const std::vector<std::string> targets = {"-oProxyCommand=x", " -x", "a\tb", "\xc3\xa9", "ssh://-x"};
  std::vector<Connection> saved_list;
  for (std::size_t i = 0; i < targets.size(); ++i)
    saved_list.push_back(Connection{"c" + std::to_string(i), "Bad " + std::to_string(i), targets[i], {}, {}});
  make_state(saved_list);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    drive(open_connection(state_, "c" + std::to_string(i)));
    auto* lost = std::get_if<ConnectionLostView>(&lock_shell_state(*state_)->main_page);
    ASSERT_TRUE(lost);
    EXPECT_FALSE(lost->working);
    EXPECT_EQ(*lost->error, validate_ssh_target(targets[i]).error()) << targets[i];
    auto status = lock_shell_state(*state_)->connection_states["c" + std::to_string(i)];
    EXPECT_EQ(status.state, CheckState::Failed);
    EXPECT_EQ(status.step, RemoteStage::Ssh);
  }
  EXPECT_TRUE(ssh_starts().empty());
}

TEST_F(ConnectionRig, FailuresOfTheFarSideReachTheLostPage) {
  struct Case {
    nlohmann::json scenario;
    std::string text;
    RemoteStage stage;
  };
  const std::vector<Case> cases = {
      {{{"desktop hello", {{"stderr", "sh: 1: tessmerel: not found\n"}, {"exit", 127}}}},
       "tessmerel isn’t installed on Rig box. Install it there, then check again.", RemoteStage::Cli},
      {{{"desktop hello", {{"answer", {{"nonsense", true}}}}}},
       "tessmerel on Rig box is too old for this app. Update it there, then check again.", RemoteStage::Cli},
      {{{"daemon start", {{"error", {{"code", "DAEMON_START_FAILED"}, {"message", "No room."}}}}}},
       "", RemoteStage::Daemon},
  };
  make_state({rig_connection()});
  for (const auto& c : cases) {
    far_scenario(c.scenario);
    drive(open_connection(state_, "rig"));
    auto* lost = std::get_if<ConnectionLostView>(&lock_shell_state(*state_)->main_page);
    ASSERT_TRUE(lost && lost->error);
    if (!c.text.empty()) EXPECT_EQ(*lost->error, c.text);
    else EXPECT_EQ(lost->error->rfind("The service on Rig box didn’t start.", 0), 0u) << *lost->error;
    EXPECT_EQ(lock_shell_state(*state_)->connection_states["rig"].step, c.stage);
    EXPECT_FALSE(remote());
  }
  EXPECT_TRUE(children().empty());
}

TEST_F(ConnectionRig, AnOvertakenConnectLeavesNothingBehind) {
  // The far hello takes its time: the user goes back to This machine meanwhile.
  far_scenario({{"desktop hello", {{"delay", 3}, {"default", true}}}});
  make_state({rig_connection()});
  auto open = open_connection(state_, "rig");
  auto done = std::make_shared<std::atomic<bool>>(false);
  boost::asio::co_spawn(runtime::global().executor(), std::move(open), [done](std::exception_ptr) { *done = true; });
  ASSERT_TRUE(pump_until([&] { return !ssh_starts().empty(); }, 20s));
  std::uint16_t held = 0;
  ASSERT_TRUE(pump_until([&] {
    auto core = lock_shell_state(*state_);
    if (core->held_port) held = core->held_port->port();
    return held != 0;
  }, 10s));
  switch_to_this_machine(state_);
  ASSERT_TRUE(pump_until([&] { return done->load(); }, 20s));
  EXPECT_FALSE(remote());
  EXPECT_FALSE(is_lost_page(main_page(), false)) << "an overtaken connect showed an error";
  // No ssh left here, and the port is free.
  EXPECT_TRUE(pump_until([&] { return children().empty(); }, 5s));
  EXPECT_TRUE(HeldPort::bind(held));
  // The far shell never got its go-ahead: no service was started there.
  pump_for(4s);
  EXPECT_EQ(tessmerel::testing::read_file(far_log()).find("daemon"), std::string::npos);
}

TEST_F(ConnectionRig, AKilledTunnelIsReplacedOnTheSameOriginWithoutNavigating) {
  make_state({rig_connection()});
  drive(open_connection(state_, "rig"));
  auto first = remote();
  ASSERT_TRUE(first);
  const std::string origin = first->origin;
  const pid_t old_pid = static_cast<pid_t>(*first->tunnel->pid);
  ASSERT_TRUE(pump_until([&] { return main_url() == origin; }, 10s));
  first.reset();
  const auto navigations = main_url();
  ASSERT_GT(old_pid, 0);
  ::kill(old_pid, SIGKILL);
  ASSERT_TRUE(pump_until([&] {
    auto r = remote();
    return r && r->tunnel->pid && static_cast<pid_t>(*r->tunnel->pid) != old_pid;
  }, 60s)) << "no reconnect";
  EXPECT_EQ(remote()->origin, origin);
  EXPECT_EQ(main_url(), navigations);
  EXPECT_EQ(lock_shell_state(*state_)->reconnect_attempts, 0u);
  // The new tunnel's pid reaches the settings file just after the session itself.
  const auto tunnel_pid = *remote()->tunnel->pid;
  EXPECT_TRUE(pump_until([&] { return saved("rig") && saved("rig")->tunnel_pid == tunnel_pid; }, 10s))
      << (saved("rig") && saved("rig")->tunnel_pid ? *saved("rig")->tunnel_pid : 0u) << " saved, " << tunnel_pid
      << " running";
  // The killed ssh was reaped: only the new tunnel is a child.
  EXPECT_EQ(children(), (std::set<pid_t>{static_cast<pid_t>(*remote()->tunnel->pid)}));
}

TEST_F(ConnectionRig, ReconnectPausesGrowToAMinute) {
  std::vector<long> pauses;
  for (std::uint32_t n = 0; n < 8; ++n) pauses.push_back(reconnect_pause(n).count());
  EXPECT_EQ(pauses, (std::vector<long>{0, 5, 10, 20, 40, 60, 60, 60}));
}

TEST_F(ConnectionRig, SshdDownShowsTheLostPageFromTheSecondFailureThenComesBack) {
  own_rig();
  // Never freed: tasks still sleeping on it when the test ends must not find it gone.
  runtime::ManualClock& clock = *new runtime::ManualClock();
  make_state({rig_connection()});
  state_->clock = &clock;
  drive(open_connection(state_, "rig"));
  ASSERT_TRUE(remote());
  const std::string origin = remote()->origin;
  ASSERT_TRUE(pump_until([&] { return main_url() == origin; }, 10s));
  ASSERT_EQ(sshd("down"), 0);
  // The tick notices the dead tunnel; attempt 0 runs at once and fails.
  auto attempts = [&] { return lock_shell_state(*state_)->reconnect_attempts; };
  ASSERT_TRUE(pump_until([&] {
    clock.advance(2s);
    return attempts() >= 1;
  }, 60s));
  EXPECT_EQ(lock_shell_state(*state_)->main_space, MainSpace::DistantWorkbench) << "the first failure showed a page";
  ASSERT_TRUE(pump_until([&] {
    clock.advance(1s);
    return attempts() >= 2;
  }, 60s));
  ASSERT_TRUE(pump_until([&] { return is_lost_page(main_page(), false); }, 10s));
  const auto* lost = std::get_if<ConnectionLostView>(&lock_shell_state(*state_)->main_page);
  ASSERT_TRUE(lost && lost->error);
  EXPECT_NE(lost->error->find("Connection refused"), std::string::npos) << *lost->error;
  // sshd is back: the next attempt reconnects on the same origin and shows the last path.
  lock_shell_state(*state_)->distant_path = "/projects/7";
  ASSERT_EQ(sshd("up"), 0);
  ASSERT_TRUE(pump_until([&] {
    clock.advance(5s);
    return remote() != nullptr;
  }, 90s));
  EXPECT_EQ(remote()->origin, origin);
  ASSERT_TRUE(pump_until([&] { return main_url() == origin + "projects/7"; }, 10s)) << main_url();
}

TEST_F(ConnectionRig, RetryDuringAPauseGetsTheSavedPortBack) {
  own_rig();
  // Never freed: tasks still sleeping on it when the test ends must not find it gone.
  runtime::ManualClock& clock = *new runtime::ManualClock();
  make_state({rig_connection()});
  state_->clock = &clock;
  drive(open_connection(state_, "rig"));
  ASSERT_TRUE(remote());
  const std::string origin = remote()->origin;
  // The far service stops answering: the reconnects fail on the daemon start.
  ASSERT_EQ(sshd("down"), 0);
  ASSERT_TRUE(pump_until([&] {
    clock.advance(2s);
    return lock_shell_state(*state_)->reconnect_attempts >= 1;
  }, 60s));
  // The supervisor now pauses 5 s holding the old port. sshd comes back and the user retries.
  ASSERT_EQ(sshd("up"), 0);
  drive(reconnect_current(state_));
  ASSERT_TRUE(remote()) << "the retry did not connect";
  EXPECT_EQ(remote()->origin, origin) << "the retry moved to another port";
}

TEST_F(ConnectionRig, AnOpenWhileAReconnectAttemptHasThePortWaitsForItAndKeepsThePort) {
  make_state({rig_connection()});
  drive(open_connection(state_, "rig"));
  ASSERT_TRUE(remote());
  const std::string origin = remote()->origin;
  const auto port = static_cast<std::uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
  // The reconnect's tunnel stops the far service as it starts: the attempt then waits on its
  // readiness probe with its ssh bound to the old port.
  const int service_pid = far_daemon()["pid"].get<int>();
  const fs::path flag = dir_.path() / "stop-at-next-tunnel";
  cli::testing::write_file(
      dir_ / "ssh",
      "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + sh_quote((dir_ / "ssh.log").string()) +
          "\ncase \" $* \" in *\" -L \"*) if [ -f " + sh_quote(flag.string()) + " ]; then rm -f " +
          sh_quote(flag.string()) + "; kill -STOP " + std::to_string(service_pid) + "; fi;; esac\nexec " +
          sh_quote(env_["TESSMEREL_DESKTOP_SSH"]) + " \"$@\"\n",
      true);
  cli::testing::write_file(flag, "");
  runtime::ScopeExit resume([service_pid] { ::kill(service_pid, SIGCONT); });
  const pid_t tunnel_pid = static_cast<pid_t>(*remote()->tunnel->pid);
  ::kill(tunnel_pid, SIGKILL);
  // The supervisor's attempt has the port: its ssh listens there.
  ASSERT_TRUE(pump_until([&] { return !fs::exists(flag) && !HeldPort::bind(port); }, 30s))
      << "the reconnect's tunnel did not take the port";
  const std::uint64_t before = lock_shell_state(*state_)->connection_generation;
  auto done = std::make_shared<std::atomic<bool>>(false);
  boost::asio::co_spawn(runtime::global().executor(), open_connection(state_, "rig"),
                        [done](std::exception_ptr, auto&&...) { done->store(true); });
  ASSERT_TRUE(pump_until([&] { return lock_shell_state(*state_)->connection_generation > before; }, 10s));
  ::kill(service_pid, SIGCONT);
  ASSERT_TRUE(pump_until([&] { return done->load(); }, 60s)) << "the open did not end";
  ASSERT_TRUE(remote()) << "the open did not connect";
  EXPECT_EQ(remote()->origin, origin) << "the open moved to another port";
}

TEST_F(ConnectionRig, AFarServiceWithAnotherIdentityIsRefused) {
  make_state({rig_connection()});
  drive(open_connection(state_, "rig"));
  ASSERT_TRUE(remote());
  switch_to_this_machine(state_);
  // The far service now answers with another pid in its /health.
  cli::testing::write_file(far_home() / "service-control.json", R"({"healthPid": 1})");
  fs::permissions(far_home() / "service-control.json", fs::perms::all);
  drive(open_connection(state_, "rig"));
  auto* lost = std::get_if<ConnectionLostView>(&lock_shell_state(*state_)->main_page);
  ASSERT_TRUE(lost && lost->error);
  EXPECT_EQ(*lost->error, "Something else on this computer answers on the local port. Try again.");
  EXPECT_TRUE(pump_until([&] { return children().empty(); }, 5s));
}

TEST_F(ConnectionRig, APortTakenBeforeSshBindsGivesThePortTakenText) {
  make_state({rig_connection()});
  ::setenv("TESSMEREL_RIG_TAKE_PORT", "1", 1);
  drive(open_connection(state_, "rig"));
  ::unsetenv("TESSMEREL_RIG_TAKE_PORT");
  auto* lost = std::get_if<ConnectionLostView>(&lock_shell_state(*state_)->main_page);
  ASSERT_TRUE(lost && lost->error);
  EXPECT_EQ(*lost->error, "The local port is already taken. Try again.");
  EXPECT_EQ(lock_shell_state(*state_)->connection_states["rig"].step, RemoteStage::Tunnel);
}

TEST_F(ConnectionRig, ASavedPortThatIsTakenMovesToAnotherAndIsSaved) {
  auto other = HeldPort::bind(0);
  ASSERT_TRUE(other);
  auto c = rig_connection();
  c.local_port = other->port();
  make_state({c});
  drive(open_connection(state_, "rig"));
  ASSERT_TRUE(remote());
  EXPECT_NE(saved("rig")->local_port, other->port());
  EXPECT_EQ(remote()->origin, loopback_origin(*saved("rig")->local_port));
}

TEST_F(ConnectionRig, TwoConnectionsNeverShareAPortOrTheLocalOrigin) {
  auto a = HeldPort::bind(0);
  auto b = HeldPort::bind(0);
  ASSERT_TRUE(a && b);
  const auto local_port = a->port(), other_port = b->port();
  a->release();
  b->release();
  auto c = rig_connection();
  c.local_port = local_port;  // hand-edited: the local workbench's port
  auto d = rig_connection("other");
  d.local_port = other_port;
  make_state({c, d});
  state_->nav_state.write()->local_origin = parse_url("http://127.0.0.1:" + std::to_string(local_port) + "/");
  drive(open_connection(state_, "rig"));
  ASSERT_TRUE(remote());
  EXPECT_NE(saved("rig")->local_port, local_port);
  EXPECT_NE(saved("rig")->local_port, other_port);
}


TEST_F(ConnectionRig, AFarServiceThatStopsIsStartedAgainBehindTheSameOrigin) {
  // Never freed: tasks still sleeping on it when the test ends must not find it gone.
  runtime::ManualClock& clock = *new runtime::ManualClock();
  make_state({rig_connection()});
  state_->clock = &clock;
  drive(open_connection(state_, "rig"));
  ASSERT_TRUE(remote());
  const std::string origin = remote()->origin;
  const int old_service = far_daemon()["pid"].get<int>();
  stop_far_service();
  // ssh still runs: only the probe of every 15th tick (and its second try) finds the service gone.
  ASSERT_TRUE(pump_until([&] {
    clock.advance(2s);
    auto d = far_daemon();
    return remote() && d.is_object() && d["pid"].get<int>() != old_service;
  }, 90s)) << "no new far service";
  ASSERT_TRUE(pump_until([&] { return remote() != nullptr; }, 30s));
  EXPECT_EQ(remote()->origin, origin);
}

TEST_F(ConnectionRig, RemovingTheConnectionDuringAPauseEndsTheReconnectAndFreesItsPort) {
  own_rig();
  // Never freed: tasks still sleeping on it when the test ends must not find it gone.
  runtime::ManualClock& clock = *new runtime::ManualClock();
  make_state({rig_connection()});
  state_->clock = &clock;
  drive(open_connection(state_, "rig"));
  ASSERT_TRUE(remote());
  const auto port = remote()->tunnel->local_port;
  ASSERT_EQ(sshd("down"), 0);
  ASSERT_TRUE(pump_until([&] {
    clock.advance(2s);
    return lock_shell_state(*state_)->reconnect_attempts >= 1;
  }, 60s));
  // Pausing with the old port held.
  EXPECT_FALSE(HeldPort::bind(port));
  edit_settings(*state_, [](Settings& s) { s.connections.clear(); });
  clock.advance(5s);
  EXPECT_TRUE(pump_until([&] { return static_cast<bool>(HeldPort::bind(port)); }, 20s));
  const auto starts = ssh_starts().size();
  clock.advance(60s);
  pump_for(500ms);
  EXPECT_EQ(ssh_starts().size(), starts);
  ASSERT_EQ(sshd("up"), 0);
}

// Saving the settings flushes the file to disk, which may take long (a disk that stopped
// answering): neither the task that connects nor a switch back to This machine waits for it.
// The file written once the disk answers is the one a waiting save would have written.
TEST_F(ConnectionRig, ConnectingAndLeavingDoNotWaitForTheSettingsFile) {
  make_state({rig_connection()});
  const fs::path file = dir_ / "settings.json";
  std::optional<std::uint16_t> port;
  {
    tessmerel::testing::HeldSaves held(dir_.path());
    drive(open_connection(state_, "rig"), 40s);
    auto session = remote();
    ASSERT_TRUE(session);
    ASSERT_TRUE(pump_until([&] { return main_url() == session->origin; }, 10s)) << main_url();
    const auto stored = saved("rig");
    ASSERT_TRUE(stored && stored->local_port && stored->tunnel_pid);
    port = stored->local_port;
    EXPECT_EQ(snapshot_settings(*state_).last_connection, "rig");
    EXPECT_FALSE(fs::exists(file));

    std::future<void> leaving;
    ASSERT_TRUE(tessmerel::testing::returns_within([&] { switch_to_this_machine(state_); }, 5s, leaving))
        << "leaving the connection waited for the settings file";
    EXPECT_FALSE(remote());
    EXPECT_EQ(snapshot_settings(*state_).last_connection, std::nullopt);
    EXPECT_FALSE(fs::exists(file));
  }
  ASSERT_TRUE(state_->current_settings.wait_for_queued_saves(20s));
  const LoadedSettings written = load_settings(file);
  ASSERT_TRUE(written.existed);
  EXPECT_EQ(written.settings, snapshot_settings(*state_));
  EXPECT_EQ(written.settings.last_connection, std::nullopt);
  ASSERT_EQ(written.settings.connections.size(), 1u);
  EXPECT_EQ(written.settings.connections[0].local_port, port);
}

}  // namespace
}  // namespace tessmerel::connections::testing
