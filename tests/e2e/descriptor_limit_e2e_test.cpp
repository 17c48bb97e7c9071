// The application under a descriptor limit of 64 (`ulimit -n 64`), flooded just after its
// landing by connections to its hand-over socket that send nothing: a full descriptor table
// once made the web engine end the process (in the start of the web process of our pages,
// 3 s after the landing), and the next launch became a new first instance. It stays up, says
// what it turned away, hands a launch over in the middle of the flood, and once the flood is
// over makes what it makes ahead and opens a window of our pages from the menu.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/desktop_session.h"
#include "platform/services/descriptors.h"

namespace tessmerel::e2e {
namespace {

// `count` clients of a unix socket that connect and send nothing; each connects again as soon
// as the other side closes it, until the object goes.
class IdleClients {
 public:
  IdleClients(fs::path socket, std::size_t count) : socket_(std::move(socket)), fds_(count, -1) {
    worker_ = std::thread([this] { run(); });
  }
  ~IdleClients() {
    stop_ = true;
    worker_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  // Connections made so far, and how many are held now.
  std::size_t made() const { return made_; }
  std::size_t held() const { return held_; }

 private:
  void run() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    std::vector<pollfd> watched;
    while (!stop_) {
      for (int& fd : fds_) {
        if (fd >= 0) continue;
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
          ++made_;
          continue;
        }
        // The socket's queue is full: again next round.
        if (fd >= 0) ::close(fd);
        fd = -1;
      }
      watched.clear();
      for (int fd : fds_)
        if (fd >= 0) watched.push_back({fd, POLLIN, 0});
      held_ = watched.size();
      if (::poll(watched.data(), watched.size(), 5) <= 0) continue;
      // Closed by the other side (it never sends anything else).
      for (const pollfd& p : watched)
        if (p.revents != 0)
          for (int& fd : fds_)
            if (fd == p.fd) {
              ::close(fd);
              fd = -1;
            }
    }
  }

  fs::path socket_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> made_{0};
  std::atomic<std::size_t> held_{0};
  std::thread worker_;
};

// Open descriptors of a process (0 once it is gone).
std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
    ++n;
  return n;
}

class DescriptorLimitE2E : public DesktopSessionE2E {
 protected:
  fs::path trace() const { return sandbox->root() / "trace"; }
  // How many times the trace holds the mark `name` (with `detail`, when given).
  std::size_t marks(const std::string& name, const std::string& detail = "") const {
    const std::string ending = detail.empty() ? " " + name : " " + name + " " + detail;
    std::istringstream in(read_file(trace()));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);)
      if (line.ends_with(ending) || (detail.empty() && line.find(ending + " ") != std::string::npos)) ++n;
    return n;
  }
};

TEST_F(DescriptorLimitE2E, IdleHandOverClientsLeaveTheEngineItsDescriptorsAndALaunchIsHandedOver) {
  sandbox->set_env("TESSMEREL_DESKTOP_TRACE", trace().string());
  sandbox->set_descriptor_limit(64);
  write_settings();
  ASSERT_NO_FATAL_FAILURE(start_to_workbench());
  const pid_t pid = app->pid();

  std::size_t most_open = 0;  // sampled every 20 ms
  {
    // Just after the landing, for 8 s: past the start of the web process of our pages (3 s
    // after the landing).
    IdleClients flood(sandbox->root() / "run" / "io.tessmerel.workbench.sock", 300);
    const auto flood_end = std::chrono::steady_clock::now() + 8s;
    std::this_thread::sleep_for(1s);
    // A launch in the middle of it is handed over.
    AppProcess second(*sandbox, xvfb->display(), {}, "second.log");
    const auto code = second.wait_exit(30s);
    EXPECT_TRUE(code.has_value()) << second.log();
    if (code) {
      EXPECT_EQ(*code, 0) << second.log();
    }
    EXPECT_NE(second.log().find("Tessmerel is already running for this user"), std::string::npos) << second.log();
    while (std::chrono::steady_clock::now() < flood_end) {
      most_open = std::max(most_open, open_descriptors(pid));
      std::this_thread::sleep_for(20ms);
    }
    // It went on taking connections (and closing them) all along.
    EXPECT_GE(flood.made(), 300u) << flood.held() << " held now";
  }
  std::cout << "most descriptors open in the application during the flood: " << most_open << " of 64\n";
  // The flood never used up the process's descriptors. A connection is taken only while
  // kEngineReserve are left, but the count also holds what the engine and the program's own
  // time limits open at the same moment, which may reach into that reserve: the limit itself
  // is the bound.
  EXPECT_LT(most_open, 64);
  const auto ended = app->wait_exit(0ms);
  ASSERT_FALSE(ended) << "the application ended with " << *ended << "\n" << app->log();
  EXPECT_EQ(marks("handed_over"), 1u) << read_file(trace());

  // What it turned away is in its log, a line a second at most with the count of the ones left
  // out: far fewer lines than connections.
  const std::string log = app->log();
  const std::size_t lines = count_of(log, "ignored a hand-over from a second launch: more than 4 were connected at once");
  EXPECT_GE(lines, 1u) << log;
  EXPECT_LE(lines, 12u) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("more than 4 were connected at once \\(\\d+ more like it left out\\)")))
      << log;

  // Once the flood is over, what is made ahead is made, and a window of our pages opens from the
  // menu with its page drawn.
  EXPECT_TRUE(poll_until([&] { return marks("spare_ready", "notice") >= 1 && marks("spare_ready", "settings") >= 1; },
                         60s))
      << read_file(trace()) << app->log();
  bring_back_main();
  ASSERT_NO_FATAL_FAILURE(choose("Tessmerel", "Settings…"));
  EXPECT_EQ(eval_until(sock(), "return document.querySelector('h1') ? document.querySelector('h1').textContent : ''",
                       "Settings", 30s, "settings"),
            "Settings")
      << app->log();
  EXPECT_TRUE(wait_state("settings", "shown", true)) << window_state("settings").dump();
  std::cout << "screenshot: " << screenshot("descriptor-limit-settings") << "\n";

  // A launch after the flood is handed over too, and the application is still the one running.
  AppProcess third(*sandbox, xvfb->display(), {"tessmerel://local"}, "third.log");
  const auto code = third.wait_exit(30s);
  ASSERT_TRUE(code.has_value()) << third.log();
  EXPECT_EQ(*code, 0) << third.log();
  EXPECT_EQ(marks("handed_over"), 2u) << read_file(trace());
  EXPECT_FALSE(app->wait_exit(0ms)) << app->log();
}

}  // namespace
}  // namespace tessmerel::e2e
