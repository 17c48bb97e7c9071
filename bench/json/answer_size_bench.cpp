// How the strict answer reader scales with the size of an answer: listing answers ("desktop
// agents --json") of 1, 4, 8 and 16 MiB read through the answer rule, each against a parse of
// the same text by the same JSON parser that does nothing with what it reads, and against the
// earlier way of reading: the whole tree of the text first, then the records from it.
//
// Time: the fastest of a few rounds of each (CPU time of this thread), and their ratio.
// Memory: the peak of heap bytes in use while reading, over what was in use before (the text
// itself is not counted), against the size of the text. The result is alive at that peak and is
// counted, as a caller keeps it.
//
//   build/bench/json/answer_size_bench [rounds]
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/records/agents.h"
#include "cli/records/answer.h"
#include "json/reader.h"
#include "json/value.h"
#include "agents_answer.h"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void note_alloc(void* p) {
  if (!p) return;
  std::size_t now = g_live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
void note_free(void* p) {
  if (p) g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
}

}  // namespace

// Every allocation of this program is counted (the standard library and the JSON parser allocate
// through these).
void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  note_free(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

// A parser client that keeps nothing: the floor any reader built on this parser stands on.
struct NoOp {
  using string_t = nlohmann::json::string_t;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(nlohmann::json::number_integer_t) { return true; }
  bool number_unsigned(nlohmann::json::number_unsigned_t) { return true; }
  bool number_float(nlohmann::json::number_float_t, const string_t&) { return true; }
  bool string(string_t&) { return true; }
  bool binary(nlohmann::json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) { return false; }
};

double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

template <class F>
double fastest(int rounds, F&& run) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    double start = cpu_now();
    run();
    best = std::min(best, cpu_now() - start);
  }
  return best;
}

// Peak heap growth of one call, in bytes.
template <class F>
std::size_t peak_growth(F&& run) {
  std::size_t before = g_live.load();
  g_peak.store(before);
  run();
  return g_peak.load() - before;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  std::printf("%-8s %8s %10s %12s %7s %12s %7s %10s %7s %12s %7s\n", "size", "agents", "no-op (ms)",
              "reader (ms)", "ratio", "peak (MiB)", "× text", "tree (ms)", "ratio", "peak (MiB)", "× text");
  for (std::size_t mib : {1, 4, 8, 16}) {
    const std::string text = tessmerel::bench::agents_answer(mib << 20);
    std::size_t agents = 0;
    bool ok = true;
    auto read = [&] {
      auto answer = tessmerel::cli::parse_cli_answer<tessmerel::cli::DesktopAgents>(text);
      ok = ok && answer.has_value();
      if (answer) agents = answer->running.size();
    };
    auto noop = [&] {
      NoOp client;
      ok = ok && nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &client,
                                           nlohmann::json::input_format_t::json, /*strict=*/true,
                                           /*ignore_comments=*/false);
    };
    auto tree = [&] {
      auto doc = tessmerel::json::parse_value(text, tessmerel::json::Offsets::Skip);
      ok = ok && doc.has_value();
      if (!doc) return;
      auto answer = tessmerel::json::read_json_value<tessmerel::cli::DesktopAgents>(doc->root(), text);
      ok = ok && answer.has_value();
    };
    double noop_s = fastest(rounds, noop);
    double read_s = fastest(rounds, read);
    double tree_s = fastest(rounds, tree);
    std::size_t peak = peak_growth(read);
    std::size_t tree_peak = peak_growth(tree);
    if (!ok) {
      std::fprintf(stderr, "the %zu MiB answer did not read\n", mib);
      return 1;
    }
    auto mib_of = [](std::size_t bytes) { return static_cast<double>(bytes) / (1 << 20); };
    auto times_text = [&](std::size_t bytes) { return static_cast<double>(bytes) / static_cast<double>(text.size()); };
    std::printf("%-8s %8zu %10.1f %12.1f %7.2f %12.1f %7.2f %10.1f %7.2f %12.1f %7.2f\n",
                fmt::format("{} MiB", mib).c_str(), agents, noop_s * 1e3, read_s * 1e3, read_s / noop_s, mib_of(peak),
                times_text(peak), tree_s * 1e3, tree_s / noop_s, mib_of(tree_peak), times_text(tree_peak));
  }
  return 0;
}
