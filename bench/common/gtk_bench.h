#pragma once
// Pieces the real-window benchmarks share: a one-shot timer on the GLib main loop, and the end
// of a run (its home removed, and why it gave no figures when it gave none).
#include <glib.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

namespace tessmerel::bench {

// Runs `fn` once on the main loop after `ms` milliseconds.
inline void after(unsigned ms, std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Removes the run's home; true when the application ran and the benchmark has its figures,
// else says why on standard error.
template <class RunResult, class Bench>
bool run_gave_figures(const RunResult& code, const Bench* bench, const std::filesystem::path& home) {
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  if (!code) {
    std::fprintf(stderr, "could not run: %s\n", code.error().c_str());
    return false;
  }
  if (!bench || !bench->problem.empty()) {
    std::fprintf(stderr, "bench failed: %s\n", bench ? bench->problem.c_str() : "no setup");
    return false;
  }
  return true;
}

}  // namespace tessmerel::bench
