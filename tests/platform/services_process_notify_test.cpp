/*
 * Checks that a process object reports exits and restarts, that notifications reach a D-Bus server
 * in the right form, and that quit signals end the application through its main loop. The
 * notification tests run against a private dbus-daemon: a fixture starts it, a server thread
 * answers on it and records what arrives, and the test thread posts through the client and pumps
 * the default GLib context until the answer comes. The recorded calls and the configured
 * capabilities are shared between the two threads under one mutex. A test sets the capabilities
 * first, then starts the server, posts, and reads the records.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gio/gio.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/context.h"
#include "platform/headless/headless_app.h"
#include "platform/services/notifications.h"
#include "platform/services/process.h"
#include "platform/services/quit_signals.h"

using namespace tessmerel::platform;

// Both exit(3) and restart() go through the callback, restart() with code 0, which is why the
// codes collected are {3, 0}. finish(3) is called while no restart is pending, so it hands the
// code back; after restart() it is left alone here, because it would replace the test program.
TEST(ServicesProcess, ExitAndRestartEndTheLoopAndOnlyRestartReExecutes) {
  std::vector<int> asked;
  auto p = make_process([&](int code) { asked.push_back(code); }, {"tessmerel-desktop"});
  p->exit(3);
  EXPECT_FALSE(p->restart_requested());
  EXPECT_EQ(p->finish(3), 3);
  p->restart();
  EXPECT_TRUE(p->restart_requested());
  EXPECT_EQ(asked, (std::vector<int>{3, 0}));
}

TEST(ServicesProcess, ReExecutionRunsThisProgramAgainWithTheGivenArguments) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child's standard output becomes the pipe, and the new program inherits it across the exec.
  // Listing runs no test, so the new program does not fork again. Code 97 is reached only if
  // reexec_self returns, and _exit keeps the forked copy from running the parent's exit handlers.
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    // This test program, asked only to list one of its tests.
    (void)reexec_self({"again", "--gtest_list_tests", "--gtest_filter=ServicesProcess.ReExecution*"});
    ::_exit(97);
  }
  ::close(out[1]);
  // The parent has closed its own write end, so read returns 0 once the child is gone; otherwise
  // this loop would wait forever. Draining the pipe before waitpid also keeps a child with much
  // output from blocking on a full pipe.
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, std::size_t(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // WEXITSTATUS means something only for a normal exit, so a child killed by a signal has to stop
  // the test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The filter given to the child holds only the start of this name, so finding the whole name
  // shows that the child listed the test and did not merely echo its arguments.
  EXPECT_NE(text.find("ReExecutionRunsThisProgramAgainWithTheGivenArguments"), std::string::npos) << text;
}

namespace {

// A private message bus, and a stand-in notification server on a thread of its own.
class ServicesNotifications : public ::testing::Test {
 protected:
  // Writes the bus configuration, starts the daemon and reads the address it prints. The ASSERTs
  // end the set-up early on failure, and TearDown copes with whatever was reached by then.
  void SetUp() override {
    // A bus that activates no services: a notification server installed on the machine
    // (dunst, say) must not be started on it.
    config_path = ::testing::TempDir() + "notify-bus-" + std::to_string(::getpid()) + ".conf";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the daemon reads it.
    std::ofstream(config_path)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    const std::string config_arg = "--config-file=" + config_path;
    // With --nofork the spawned pid is the daemon itself, the one TearDown signals and waits for.
    // The address goes to descriptor 1, which is the pipe read below. config_arg has to outlive
    // the spawn, as argv only points into it.
    const gchar* argv[] = {"dbus-daemon", config_arg.c_str(), "--nofork", "--print-address=1", nullptr};
    GError* error = nullptr;
    gint out_fd = -1;
    // G_SPAWN_DO_NOT_REAP_CHILD leaves the child to the waitpid in TearDown.
    ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(argv), nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL | G_SPAWN_DO_NOT_REAP_CHILD),
                                         // The bus goes when this test program goes, even on a crash.
                                         [](gpointer) { ::prctl(PR_SET_PDEATHSIG, SIGTERM); }, nullptr, &daemon_pid, nullptr, &out_fd, nullptr, &error))
        << (error ? error->message : "");
    std::string line;
    char c;
    // Reads one byte at a time up to the newline, because the daemon keeps running and no end of
    // file can be counted on. An interrupted read is tried again; an end of file or an error stops
    // with what was read, and an empty address then fails the set-up.
    for (;;) {
      const ssize_t n = ::read(out_fd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1 || c == '\n') break;
      line.push_back(c);
    }
    ::close(out_fd);
    address = line;
    ASSERT_FALSE(address.empty());
  }
  void TearDown() override {
    stop_server();
    // The pid stays 0 when the spawn failed, and kill with pid 0 would signal this test's whole
    // process group.
    if (daemon_pid > 0) {
      ::kill(daemon_pid, SIGTERM);
      ::waitpid(daemon_pid, nullptr, 0);
    }
    if (!config_path.empty()) std::remove(config_path.c_str());
  }

  // Starts a server thread with its own context, loop and bus connection, and returns once the
  // thread has asked the bus for the notification name. It can be called again after stop_server,
  // which the tests with several servers rely on.
  void start_server() {
    ctx = g_main_context_new();
    loop = g_main_loop_new(ctx, FALSE);
    // Lives on this stack frame and is captured by reference. That holds because the wait below
    // does not end before the thread sets it, and the thread does not touch it afterwards.
    std::atomic<bool> owned{false};
    server = std::thread([this, &owned] {
      // GDBus delivers method calls on the context that is the thread default when the object is
      // registered. Pushing ctx first makes the handler run in this thread's loop and not in the
      // default context that the tests iterate.
      g_main_context_push_thread_default(ctx);
      GError* error = nullptr;
      conn = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      static const char* xml =
          "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
          "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
          "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
          "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
          "</method><method name='GetCapabilities'><arg type='as' direction='out'/></method>"
          "</interface></node>";
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* inv, gpointer self) {
            // The handler has to convert to a C function pointer, so it captures nothing and gets
            // the fixture as user data, the `this` given at registration.
            auto* t = static_cast<ServicesNotifications*>(self);
            if (g_strcmp0(method, "GetCapabilities") == 0) {
              std::lock_guard lock(t->mutex);
              // Counted before the outcome is chosen, so a query that gets an error counts too.
              t->capability_queries += 1;
              // An unset list and an empty one differ: unset answers with a D-Bus error, while an
              // empty list is a valid reply that names no capability.
              if (!t->capabilities) {
                g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", "no");
                return;
              }
              GVariantBuilder caps;
              g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
              for (const auto& c : *t->capabilities) g_variant_builder_add(&caps, "s", c.c_str());
              g_dbus_method_invocation_return_value(inv, g_variant_new("(as)", &caps));
              return;
            }
            // The "&s" formats below yield pointers into params and no copies, so the texts are
            // copied into the Call's strings before this handler returns.
            const gchar *app, *icon, *summary, *body;
            guint32 replaces;
            // The null pointers skip the actions, the hints and the timeout, but the format must
            // still name them to match the whole tuple.
            g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, nullptr,
                          nullptr);
            {
              // Recorded before the reply is sent, so the call is already in the list when post
              // returns. The lock ends with this block and is not held while replying.
              std::lock_guard lock(t->mutex);
              t->calls.push_back({app, summary, body});
            }
            g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 7u));
          },
          nullptr, nullptr, {}};
      g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      // This waits for the bus's reply, so the flag set below also means that the request was
      // handled. The object is registered before that, so no client can find the name without the
      // object behind it.
      GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.Notifications", 0u), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (r) g_variant_unref(r);
      g_dbus_node_info_unref(info);
      owned = true;
      g_main_loop_run(loop);
      // Each start_server opens its own connection, so a later one does not share this one's place
      // on the bus.
      g_object_unref(conn);
      g_main_context_pop_thread_default(ctx);
    });
    while (!owned) std::this_thread::yield();
  }
  // Ends the loop and joins the thread, after which nothing else touches the records. Without a
  // running server it does nothing, so TearDown can call it even if a test never started one or
  // has already stopped it.
  void stop_server() {
    if (!server.joinable()) return;
    g_main_loop_quit(loop);
    server.join();
    g_main_loop_unref(loop);
    g_main_context_unref(ctx);
  }

  // Posts and waits for the answer by iterating the default context (the callback's).
  Status post(Notifications& n, Notification what) {
    // Filled by the callback, which runs inside the blocking iterations below. Both stay on this
    // thread, so the optional needs no lock, and the reference to it stays valid because the
    // function does not return before the callback has run.
    std::optional<Status> got;
    n.notify(std::move(what), [&](Status st) { got = std::move(st); });
    while (!got) g_main_context_iteration(nullptr, TRUE);
    return *got;
  }

  // Holds its own copies, since the message the texts came from is gone by the time a test reads
  // them.
  struct Call {
    std::string app, summary, body;
  };
  GPid daemon_pid = 0;
  std::string address;
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* conn = nullptr;
  std::string config_path;
  std::thread server;
  // Guards calls, capabilities and capability_queries, which the handler uses on the server thread
  // while the test thread sets and reads them.
  std::mutex mutex;
  std::vector<Call> calls;
  std::optional<std::vector<std::string>> capabilities;  // none: GetCapabilities fails
  int capability_queries = 0;
};

}  // namespace

// capabilities stays unset here, so the server cannot say whether it reads markup; these texts
// hold no markup characters, so escaping would leave them as they are. A missing body arrives as
// an empty string, because the method has no optional arguments.
TEST_F(ServicesNotifications, PostsTitleAndBodyToTheNotificationServer) {
  start_server();
  auto n = make_dbus_notifications({.bus_address = address});
  ASSERT_TRUE(post(*n, {"Update ready", std::string("Restart to use Tessmerel 1.3.0.")}));
  ASSERT_TRUE(post(*n, {"No body", std::nullopt}));
  // The server thread is still running at this point, so the records are read under the lock.
  std::lock_guard lock(mutex);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].app, "Tessmerel");
  EXPECT_EQ(calls[0].summary, "Update ready");
  EXPECT_EQ(calls[0].body, "Restart to use Tessmerel 1.3.0.");
  EXPECT_EQ(calls[1].body, "");
}

TEST_F(ServicesNotifications, BodiesAreEscapedForAServerThatReadsMarkup) {
  const std::string body = "Fix <b>login</b> & <a href=\"https://evil.test\">docs</a>";
  const std::string escaped = "Fix &lt;b&gt;login&lt;/b&gt; &amp; &lt;a href=&quot;https://evil.test&quot;&gt;docs&lt;/a&gt;";
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> capabilities;
    std::string body;
  };
  // Only a server that lists "body" without "body-markup" gets the raw body. One that fails the
  // query is treated like a markup server, since unescaped text could be read as tags there.
  const Case cases[] = {
      {"markup server", std::vector<std::string>{"actions", "body", "body-markup"}, escaped},
      {"plain server", std::vector<std::string>{"actions", "body"}, body},
      {"server that cannot say", std::nullopt, escaped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      capabilities = c.capabilities;
      calls.clear();
      capability_queries = 0;
    }
    start_server();
    auto n = make_dbus_notifications({.bus_address = address});
    ASSERT_TRUE(post(*n, {"Claude finished the plan", body}));
    ASSERT_TRUE(post(*n, {"<i>Grace</i> mentioned you", body}));
    stop_server();
    std::lock_guard lock(mutex);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].body, c.body);
    EXPECT_EQ(calls[1].summary, "<i>Grace</i> mentioned you") << "the summary is plain text by definition";
    // Two posts went through the same client, so a count of 1 shows that the first answer was
    // kept, the failed one included.
    EXPECT_EQ(capability_queries, 1) << "asked once per connection";
  }
}

TEST_F(ServicesNotifications, ANewServerIsAskedAgainWhetherItReadsMarkup) {
  // A server for plain text, then, on the same bus connection, one that reads markup (another
  // program took the name, or a restart changed its settings): the second gets escaped bodies.
  const std::string body = "<a href=\"https://evil.test\">docs</a>";
  const std::string escaped = "&lt;a href=&quot;https://evil.test&quot;&gt;docs&lt;/a&gt;";
  // One client is kept across all three servers, so an answer remembered from the previous owner
  // would show up as a wrongly formed body. The third round checks the way back from markup to
  // plain.
  auto n = make_dbus_notifications({.bus_address = address});
  const std::vector<std::string> servers[] = {{"body"}, {"body", "body-markup"}, {"body"}};
  const std::string bodies[] = {body, escaped, body};
  for (std::size_t i = 0; i < std::size(servers); ++i) {
    SCOPED_TRACE(i);
    {
      std::lock_guard lock(mutex);
      capabilities = servers[i];
      calls.clear();
    }
    start_server();
    // The bus tells the client of the new owner by a signal: let it arrive before posting.
    for (int turn = 0; turn < 50; ++turn) {
      // The inner loop handles what is pending without blocking. Fifty turns with 20 ms of sleep
      // give the signal about one second to arrive.
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(post(*n, {"Grace mentioned you", body}));
    stop_server();
    std::lock_guard lock(mutex);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].body, bodies[i]);
  }
}

// Titles and bodies come from outside (an inbox title, a file name): bytes that are not UTF-8,
// and a NUL, which no D-Bus string holds, reach the server as U+FFFD, with the rest of the
// text and its markup escaping intact, and without GLib refusing the string.
TEST_F(ServicesNotifications, TextsThatAreNotUtf8ReachTheServerWithReplacementCharacters) {
  // The byte e9 opens a longer UTF-8 sequence, but the "t" after it cannot continue one, and ff
  // never occurs in UTF-8. Each becomes one U+FFFD.
  const std::string title = "Gr\xe9t mentioned you \xff";
  // The explicit length 5 covers the NUL, the space and "end"; without it the string would stop at
  // the NUL and be empty. The ff and the NUL stand side by side, hence the two replacement
  // characters in the expected bodies.
  const std::string body = "Fix <b>caf\xe9</b> & \xff" + std::string("\0 end", 5);
  const std::string fixed_title = "Gr\uFFFDt mentioned you \uFFFD";
  struct Case {
    const char* name;
    std::vector<std::string> capabilities;
    std::string body;
  };
  const Case cases[] = {
      {"markup server", {"body", "body-markup"}, "Fix &lt;b&gt;caf\uFFFD&lt;/b&gt; &amp; \uFFFD\uFFFD end"},
      {"plain server", {"body"}, "Fix <b>caf\uFFFD</b> & \uFFFD\uFFFD end"},
  };
  // Counts GLib's criticals while the test runs (an early return included).
  struct CriticalCount {
    int count = 0;
    // The handler keeps the address of this object, so it must be neither copied nor moved while
    // it is installed. The destructor takes the handler out again, also when an ASSERT leaves the
    // test early.
    guint handler = g_log_set_handler(
        "GLib", G_LOG_LEVEL_CRITICAL,
        [](const gchar*, GLogLevelFlags, const gchar*, gpointer self) { ++static_cast<CriticalCount*>(self)->count; },
        this);
    ~CriticalCount() { g_log_remove_handler("GLib", handler); }
  } criticals;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      capabilities = c.capabilities;
      calls.clear();
    }
    start_server();
    auto n = make_dbus_notifications({.bus_address = address});
    ASSERT_TRUE(post(*n, {title, body}));
    stop_server();
    std::lock_guard lock(mutex);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].summary, fixed_title);
    EXPECT_EQ(calls[0].body, c.body);
  }
  EXPECT_EQ(criticals.count, 0) << "GLib refused a string";
}

// The first client reaches the bus but finds no owner of the name, as no server was started; the
// second cannot connect at all. Each failure has its own message, and both arrive through the
// callback.
TEST_F(ServicesNotifications, ClearErrorsWithoutAServerOrWithoutABus) {
  auto n = make_dbus_notifications({.bus_address = address});
  auto st = post(*n, {"t", std::nullopt});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "No notification server is running on the session bus.");

  auto nobus = make_dbus_notifications({.bus_address = "unix:path=/nonexistent/bus"});
  auto st2 = post(*nobus, {"t", std::nullopt});
  ASSERT_FALSE(st2);
  EXPECT_NE(st2.error().find("No session bus"), std::string::npos) << st2.error();
}

// Only io is run here, so a result being present after io.run() shows that the coroutine was
// resumed there. A notification set to fail does not appear among the posted ones.
TEST(ServicesNotificationsAwait, TheAwaitableFormCompletesOnTheCallersExecutor) {
  RecordingNotifications rec;
  rec.fail_with(std::string("nope"));
  boost::asio::io_context io;
  std::optional<Status> got;
  // Named, so the coroutine's captures outlive co_spawn.
  auto body = [&]() -> boost::asio::awaitable<void> {
    Notification what{"a", std::nullopt};
    got = co_await async_notify(rec, what, boost::asio::use_awaitable);
  };
  boost::asio::co_spawn(io, body, boost::asio::detached);
  io.run();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error(), "nope");
  EXPECT_TRUE(rec.posted().empty());
}

namespace {

// Each of the three signals asks the application to exit with 0 through the main loop, as
// closing `main` does; the run hook sees one request.
TEST(QuitSignalsTest, TermIntAndHupQuitThroughTheMainLoop) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    int requests = 0;
    tessmerel::platform::AppHooks hooks;
    // Counts exit requests only; other run events pass by uncounted.
    hooks.on_run_event = [&](tessmerel::platform::App&, const tessmerel::platform::RunEvent& ev) {
      if (ev.kind == tessmerel::platform::RunEventKind::ExitRequested) ++requests;
    };
    auto ctx = std::make_shared<tessmerel::config::AppContext>();
    tessmerel::platform::headless::HeadlessApp app{ctx};
    ASSERT_TRUE(app.build(hooks));
    {
      // Scoped so that the watch is gone before the application it refers to, and before the next
      // round raises another signal.
      tessmerel::platform::QuitSignals watch(app);
      ASSERT_EQ(::raise(sig), 0);
      // raise returns after the handler has run in this thread, so an exit code already present
      // here would mean that the quitting was done inside the signal handler.
      EXPECT_FALSE(app.exit_code()) << "handled outside the main loop";
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!app.exit_code() && std::chrono::steady_clock::now() < limit) g_main_context_iteration(nullptr, FALSE);
      ::raise(sig);  // a second signal: the exit was already asked for
      // Lets the main loop deal with the second signal before the requests are counted; otherwise
      // a repeated request could go unseen.
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
    }
    EXPECT_EQ(app.exit_code(), 0);
    EXPECT_EQ(requests, 1);
  }
}

}  // namespace
