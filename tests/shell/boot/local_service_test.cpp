// This machine: addresses and paths the application accepts, and the service's start, attach
// and restart against the stand-in service on loopback.
#include "shell/boot/boot_fixture.h"

namespace tessmerel::testing {
namespace {

TEST(ServiceUrl, OnlyPlainHttpOnLoopbackBecomesAnOrigin) {
  struct Case {
    const char* text;
    const char* origin;  // nullptr: refused
  };
  for (const Case& c : {Case{"http://localhost:4242/some/path?q=1#frag", "http://localhost:4242/"},
                        Case{"http://LOCALHOST:4242/", "http://localhost:4242/"},
                        Case{"http://user:secret@127.0.0.1:9/x", "http://127.0.0.1:9/"},
                        Case{"http://[::1]:8080", "http://[::1]:8080/"},
                        Case{"https://127.0.0.1:4242/", nullptr},
                        Case{"http://192.168.1.5:4242/", nullptr},
                        Case{"http://localhost.evil.test:4242/", nullptr},
                        Case{"not a url", nullptr},
                        Case{"", nullptr}}) {
    SCOPED_TRACE(c.text);
    auto o = parse_service_url(c.text);
    if (!c.origin) {
      EXPECT_FALSE(o);
    } else {
      ASSERT_TRUE(o);
      EXPECT_EQ(origin_text(*o), c.origin);
      EXPECT_EQ(o->path, "/");
      EXPECT_FALSE(o->query);
      EXPECT_FALSE(o->fragment);
    }
  }
}

TEST(WorkbenchPath, TheOneGateForWorkbenchPaths) {
  const std::string long_ok = "/" + std::string(511, 'a');
  struct Case {
    std::string path;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {"/", true},
           {"/o/acme/", true},
           {"/o/acme?page=a&section=b", true},
           {"/o/acme?q=%2f", true},
           {"/o/acme?q=%2F*+-._", true},
           {"/o/acme?q=", true},
           {long_ok, true},
           {long_ok + "a", false},
           {"", false},
           {"o/acme", false},
           {"/a//b", false},
           {"/a/./b", false},
           {"/a/../b", false},
           {"/..", false},
           {"/é", false},
           {"/a b", false},
           {"/x?", false},
           {"/x?page", false},
           {"/o/acme?page=a&page=b", false},
           {"/o/acme?Page=a", false},
           {"/o/acme?q=%2g", false},
           {"/o/acme?q=%2", false},
           {"/o/acme?q=a=b", false},
           {"/o/acme?q=a/b", false},
           {"/o/acme?q=a,b", false},
           {"/o/acme?q=a b", false},
           {"/o/acme?page=a&", false},
       }) {
    EXPECT_EQ(is_valid_workbench_path(c.path), c.ok) << c.path;
  }
}

TEST_F(BootTest, ServiceStartsThenAttachesAndRecordsItsOrigin) {
  use_dev_tool();
  make_state(settled());
  *state->cli_handle.write() = cli::CliHandle{standin_path(), {}, std::nullopt, std::nullopt};
  std::optional<Result<LocalServiceStart, LocalServiceError>> first, second;
  drive([](StatePtr st, auto* a, auto* b) -> runtime::Task<void> {
    *a = co_await start_local_service(st);
    *b = co_await start_local_service(st);
  }(state, &first, &second));
  ASSERT_TRUE(*first);
  ASSERT_TRUE(*second);
  EXPECT_EQ((*first)->outcome, cli::StartOutcome::Started);
  EXPECT_EQ((*second)->outcome, cli::StartOutcome::Attached);
  EXPECT_EQ(origin_text((*first)->origin), origin_text((*second)->origin));
  auto core = lock_shell_state(*state);
  EXPECT_EQ(core->local_service, origin_text((*first)->origin));
  EXPECT_EQ(core->service_version, "1.4.0");
  EXPECT_EQ(core->health_misses, 0u);
}

TEST_F(BootTest, ServiceStartFailures) {
  make_state(settled());
  std::optional<Result<LocalServiceStart, LocalServiceError>> r;
  auto start = [](StatePtr st, auto* out) -> runtime::Task<void> { *out = co_await start_local_service(st); };

  // No tool handle yet.
  drive(start(state, &r));
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().message, "The tessmerel command-line tool is not ready yet.");
  EXPECT_EQ(r->error().category, cli::ErrorCategory::NotFound);

  // An address this application does not open.
  *state->cli_handle.write() = cli::CliHandle{standin_path(), {}, std::nullopt, std::nullopt};
  scenario({{"daemon start",
             {{"answer", {{"url", "https://10.0.0.1:4242/"}, {"port", 4242}, {"pid", 1}, {"version", "1.4.0"}, {"outcome", "started"}}}}}});
  drive(start(state, &r));
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().message, "The local service reported an address this app does not open (https://10.0.0.1:4242/).");
  EXPECT_EQ(r->error().category, cli::ErrorCategory::InvalidResponse);
  EXPECT_FALSE(lock_shell_state(*state)->local_service);
  EXPECT_EQ(usage_lines(), (std::vector<std::string>{R"(daemon.start_failed {"error_code":"not_found"})",
                                                     R"(daemon.start_failed {"error_code":"invalid_response"})"}));
}

TEST_F(BootTest, OpenThisMachineLoadsTheRightAddressForWhatMainShows) {
  use_dev_tool();
  make_state(settled());
  *state->cli_handle.write() = cli::CliHandle{standin_path(), {}, std::nullopt, std::nullopt};

  // From our own page: the local entry, with the path kept for after the load; a path that
  // fails the gate is dropped.
  drive(open_this_machine(state, std::string("/a/../b")));
  const std::string origin = *lock_shell_state(*state)->local_service;
  EXPECT_EQ(app.window("main")->url, origin + "?workbench=local");
  EXPECT_FALSE(lock_shell_state(*state)->pending_local_url);

  // Already on the service's origin, and healthy: straight to the path, no daemon start.
  healthy = true;
  std::filesystem::remove(dir / "calls.jsonl");
  drive(open_this_machine(state, std::string("/o/acme")));
  EXPECT_EQ(app.window("main")->url, origin + "o/acme");
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(lock_shell_state(*state)->main_space, MainSpace::LocalWorkbench);

  // Not healthy, the tool attaches: no daemon.restarted.
  healthy = false;
  drive(open_this_machine(state, std::nullopt));
  EXPECT_EQ(call_lines(), (std::vector<std::string>{"daemon start --json --prefer-newest"}));
  for (auto& l : usage_lines()) EXPECT_NE(l, "daemon.restarted");
}

TEST_F(BootTest, OpenThisMachineShowsServiceStoppedWhenTheServiceCannotStart) {
  use_dev_tool();
  make_state(settled());
  *state->cli_handle.write() = cli::CliHandle{standin_path(), {}, std::nullopt, std::nullopt};
  scenario({{"daemon start", {{"error", {{"code", "SERVICE_CRASHED"}, {"message", "It crashed."}, {"detail", "trace"}}}}}});
  lock_shell_state(*state)->agent_dock_pending = true;
  drive(open_this_machine(state, std::string("/")));
  auto core = lock_shell_state(*state);
  auto* v = std::get_if<ServiceStoppedView>(&core->main_page);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->working);
  EXPECT_EQ(v->error_detail, "trace");
  EXPECT_FALSE(core->agent_dock_pending);
}

TEST_F(BootTest, RestartServiceRecordsARealRestartAndOpensThisMachine) {
  use_dev_tool();
  make_state(settled());
  *state->cli_handle.write() = cli::CliHandle{standin_path(), {}, std::nullopt, std::nullopt};
  lock_shell_state(*state)->local_path = "/o/acme";
  drive(restart_service_task(state));
  const auto lines = usage_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "daemon.restarted"), 1);
  EXPECT_EQ(lock_shell_state(*state)->main_space, MainSpace::LocalWorkbench);
  EXPECT_EQ(lock_shell_state(*state)->pending_local_url, "/o/acme");
}

TEST_F(BootTest, AHelloWithAHigherToolVersionAnnouncesIt) {
  make_state(settled());
  std::vector<std::string> notices;
  state->services.show_updated_notice = [&](StatePtr, std::string v) { notices.push_back(v); };
  auto hello = [](std::string v) {
    cli::DesktopHello h;
    h.cli.version = std::move(v);
    return h;
  };
  apply_desktop_hello(state, hello("1.4.0"));   // first answer: nothing to compare with
  apply_desktop_hello(state, hello("1.4.0+b"));  // same release
  apply_desktop_hello(state, hello("dev"));      // unreadable
  apply_desktop_hello(state, hello("1.4.0"));
  apply_desktop_hello(state, hello("1.5.0"));
  EXPECT_EQ(notices, (std::vector<std::string>{"1.5.0"}));
  EXPECT_EQ(lock_shell_state(*state)->hello->cli.version, "1.5.0");
}

}  // namespace
}  // namespace tessmerel::testing
