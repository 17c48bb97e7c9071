// The main thread's share of a page-state push, without a display: building the agents page
// state's JSON text with the page writer and wrapping it into the delivery script, against
// one plain serialisation of the same state by the JSON library (the value built beforehand,
// only dump() timed). Median of many rounds at 10, 100, 1,000 and 3,000 agents. The ratio is
// that of the application's way (buffers kept across pushes) to the library's dump. "change"
// is the main thread's share of a push as it is sent since 18 December 2026: the text, then
// the script that carries only the pieces changed since the delivery before it (one row of two
// states in turns), with the script's size.
// Run by hand: <build>/bench/pages/page_text_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/permissions.h"
#include "platform/bridge.h"
#include "shell/core/page_view.h"
#include "many_agents.h"
#include "../common/median.h"

using namespace tessmerel;
using Clock = std::chrono::steady_clock;

namespace {

PageState agents_state(std::size_t count) {
  AgentsView view = bench::many_agents(
      count, [](std::size_t k) { return fmt::format("Workspace “{}”", k); },
      [](std::size_t i) { return i % 7 == 0 ? AgentRowState::Stopping : AgentRowState::Running; });
  view.terminals = 2;
  PageState state;
  state.app_version = "0.4.2";
  state.view = std::move(view);
  return state;
}

template <class F>
double median_us(int rounds, F&& fn) {
  std::vector<double> samples;
  samples.reserve(rounds);
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    fn();
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return tessmerel::bench::median(std::move(samples));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  std::printf("%8s %10s %16s %16s %12s %8s %10s %13s\n", "agents", "bytes", "kept buffers µs", "fresh buffers µs",
              "library µs", "ratio", "change µs", "change bytes");
  const auto authority = config::build_runtime_authority();
  for (std::size_t count : {10u, 100u, 1000u, 3000u}) {
    const PageState state = agents_state(count);
    const std::vector<std::uint64_t> ids{1};
    // As the application pushes: the page state text and the script written into buffers
    // that the main thread keeps from one push to the next.
    std::string text, script;
    const double kept = median_us(rounds, [&] {
      text.clear();
      append_page_state(text, state);
      script.clear();
      platform::Bridge::append_delivery_script(script, "shell://page-state", text, ids);
      if (script.empty()) std::abort();
    });
    // The same into new strings each time (what the first push of a session pays).
    const double fresh = median_us(rounds, [&] {
      std::string json = serialize_page_state(state);
      std::string s = platform::Bridge::delivery_script_text("shell://page-state", json, ids);
      if (s.empty()) std::abort();
    });
    const nlohmann::ordered_json value = nlohmann::ordered_json::parse(serialize_page_state(state));
    const double library = median_us(rounds, [&] {
      std::string dumped = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      if (dumped.empty()) std::abort();
    });
    // Two states a row apart, pushed in turns: each push is a change against the one before.
    PageState other = state;
    auto& rows = std::get<AgentsView>(other.view).spaces.front().agents;
    rows.front().state = AgentRowState::Failed;
    platform::Bridge bridge(authority);
    bridge.add_view("main");
    int turn = 0;
    std::size_t change_bytes = 0;
    const double change = median_us(rounds, [&] {
      text.clear();
      append_page_state(text, turn++ % 2 ? other : state);
      script.clear();
      const auto sent = bridge.append_event_delivery(script, "main", "shell://page-state", text, ids);
      if (script.empty() || (turn > 1 && count >= 100 && !sent.change)) std::abort();
      change_bytes = script.size();
    });
    std::printf("%8zu %10zu %16.1f %16.1f %12.1f %8.2f %10.1f %13zu\n", count, text.size(), kept, fresh, library,
                kept / library, change, change_bytes);
  }
  return 0;
}
