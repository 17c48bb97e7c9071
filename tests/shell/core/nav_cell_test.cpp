#include "shell/core/nav_cell.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessmerel {
namespace {

ParsedUrl url(std::string_view text) { return *parse_url(text); }

NavState known() {
  NavState nav{build_shell_origins()};
  nav.local_origin = url("http://127.0.0.1:4100/");
  nav.hosted_origin = url("https://app.example.test/");
  return nav;
}

// What the listener heard: the local origin and the sign-in of each state it was told.
struct Heard {
  std::mutex mutex;
  std::vector<std::string> told;
  void add(const NavState& nav) {
    std::lock_guard l(mutex);
    told.push_back((nav.local_origin ? nav.local_origin->origin() : "-") + (nav.signed_in ? " signed in" : ""));
  }
};

// Each write through the cell's writing access, and whether it is told: a change of an origin
// or of the sign-in is (once, with the state after it); one of anything else the known places
// do not follow from is not, nor a write that ends where it started.
TEST(NavCell, AWriteThatChangesTheKnownPlacesIsToldOnceAfterItsRelease) {
  struct Case {
    std::string name;
    std::function<void(NavState&)> write;
    std::vector<std::string> told;
  };
  const std::vector<Case> cases = {
      {"the local origin moves", [](NavState& n) { n.local_origin = url("http://127.0.0.1:4200/"); },
       {"http://127.0.0.1:4200"}},
      {"signed in", [](NavState& n) { n.signed_in = true; }, {"http://127.0.0.1:4100 signed in"}},
      {"a distant origin comes", [](NavState& n) { n.distant_origin = url("http://127.0.0.1:5000/"); },
       {"http://127.0.0.1:4100"}},
      {"the hosted origin goes", [](NavState& n) { n.hosted_origin.reset(); }, {"http://127.0.0.1:4100"}},
      {"the shell origins change", [](NavState& n) { n.shell_origins.clear(); }, {"http://127.0.0.1:4100"}},
      {"the page on show changes", [](NavState& n) {
         n.page_class = OriginClass::LocalWorkbench;
         n.page_key = PageKeyKeyed{"0123456789abcdef0123456789abcdef"};
         n.load_committed = true;
         n.hosted_login_retried = true;
       },
       {}},
      {"the same origin at another path", [](NavState& n) { n.local_origin = url("http://127.0.0.1:4100/o/acme"); },
       {}},
      {"moved and moved back", [](NavState& n) {
         n.local_origin = url("http://127.0.0.1:4200/");
         n.signed_in = true;
         n.local_origin = url("http://127.0.0.1:4100/");
         n.signed_in = false;
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NavCell cell("nav", known());
    Heard heard;
    cell.set_listener([&](const NavState& nav) { heard.add(nav); });
    {
      auto nav = cell.write();
      c.write(*nav);
      EXPECT_TRUE(heard.told.empty()) << "told before the write was released";
    }
    EXPECT_EQ(heard.told, c.told);
    (void)cell.write();
    EXPECT_EQ(heard.told, c.told) << "a write that changed nothing was told";
  }
}

// The listener is called with no lock held: it may read the state, and write it (a write of its
// own that changes the known places is told after it returns, not inside it).
TEST(NavCell, TheListenerHoldsNoLockAndMayWriteItself) {
  NavCell cell("nav", known());
  std::vector<std::string> told;
  int depth = 0;
  cell.set_listener([&](const NavState& nav) {
    EXPECT_EQ(depth++, 0);
    told.push_back(cell.read()->local_origin->origin());
    EXPECT_EQ(nav.local_origin->origin(), told.back());
    if (told.size() == 1) cell.write()->local_origin = url("http://127.0.0.1:4300/");
    --depth;
  });
  cell.write()->local_origin = url("http://127.0.0.1:4200/");
  EXPECT_EQ(told, (std::vector<std::string>{"http://127.0.0.1:4200", "http://127.0.0.1:4300"}));
}

// A keeper that has just come into being is told the places as they are, whether they changed
// or not, in line with the changes.
TEST(NavCell, TellsTheKnownPlacesAsTheyAreOnRequest) {
  NavCell cell("nav", known());
  Heard heard;
  cell.set_listener([&](const NavState& nav) { heard.add(nav); });
  cell.tell_known_places();
  cell.write()->signed_in = true;
  cell.tell_known_places();
  EXPECT_EQ(heard.told, (std::vector<std::string>{"http://127.0.0.1:4100", "http://127.0.0.1:4100 signed in",
                                                  "http://127.0.0.1:4100 signed in"}));
}

// Writers racing on several threads: what the listener is told comes in the order of the changes
// and ends with the last one, though no lock is held while it is told.
TEST(NavCell, ChangesRacingOnSeveralThreadsAreToldInTheirOrderEndingWithTheLast) {
  NavCell cell("nav", known());
  std::mutex mutex;
  std::vector<int> ports;
  cell.set_listener([&](const NavState& nav) {
    std::this_thread::yield();  // lets other writers release their locks while this one tells
    std::lock_guard l(mutex);
    ports.push_back(*nav.local_origin->port);
  });
  constexpr int kThreads = 6, kWrites = 300;
  int next = 10000;  // under the cell's lock
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&] {
      for (int i = 0; i < kWrites; ++i) {
        auto nav = cell.write();
        nav->local_origin = url("http://127.0.0.1:" + std::to_string(++next) + "/");
      }
    });
  for (auto& w : writers) w.join();
  ASSERT_FALSE(ports.empty());
  EXPECT_EQ(ports.back(), 10000 + kThreads * kWrites);
  for (std::size_t i = 1; i < ports.size(); ++i) ASSERT_LT(ports[i - 1], ports[i]) << "at " << i;
}

}  // namespace
}  // namespace tessmerel
