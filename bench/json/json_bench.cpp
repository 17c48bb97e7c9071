// Reading speed of the strict answer reader: a listing answer of about 1 MiB (thousands of
// running agents) read through the answer rule, as the bridge reads every answer.
// Prints MB/s; the goal is at least 100 MB/s.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "cli/records/agents.h"
#include "cli/records/answer.h"
#include "agents_answer.h"

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
  const std::string text = tessmerel::bench::agents_answer(1u << 20);

  std::size_t agents = 0;
  auto start = std::chrono::steady_clock::now();
  std::clock_t cpu_start = std::clock();
  for (int r = 0; r < rounds; ++r) {
    auto answer = tessmerel::cli::parse_cli_answer<tessmerel::cli::DesktopAgents>(text);
    if (!answer) {
      std::fprintf(stderr, "unreadable: %s\n", answer.error().c_str());
      return 1;
    }
    agents = answer->running.size();
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double cpu_seconds = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
  double mb = static_cast<double>(text.size()) * rounds / 1e6;
  // CPU time is the fairer figure on a shared machine; wall time is what a caller waits.
  std::printf("%zu bytes, %zu agents, %d rounds: %.1f MB/s (wall), %.1f MB/s (cpu)\n",
              text.size(), agents, rounds, mb / seconds, mb / cpu_seconds);
  return 0;
}
