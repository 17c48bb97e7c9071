// Peak resident memory (VmHWM) of reading hostile input, against the idle peak of the same
// run: a 1 GiB broken settings.json (a sparse file of zero bytes) and a 100 MB answer line of
// the tool. Prints each growth and the target it is held against.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "cli/records/answer.h"
#include "cli/records/hello.h"
#include "cli/runner.h"
#include "runtime/block_on.h"
#include "runtime/runtime.h"
#include "settings/settings.h"

using namespace tessmerel;
namespace fs = std::filesystem;

namespace {

double peak_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// The tool's answer: one line of `bytes` x's inside {"cli":"…"}, read through the runner.
runtime::Task<std::string> run_huge_answer(std::size_t bytes) {
  const std::string script = "printf '{\"cli\":\"'; head -c " + std::to_string(bytes) +
                             " /dev/zero | tr '\\0' x; printf '\"}\\n'";
  cli::CliHandle handle{"/bin/sh", {"-c", script}, std::nullopt, std::nullopt};
  cli::CliRun run{std::chrono::seconds(120), std::move(handle), {}, std::nullopt, std::nullopt};
  auto out = co_await cli::run_cli(std::move(run));
  co_return out ? std::move(out->stdout) : std::string();
}

}  // namespace

int main() {
  cli::ignore_sigpipe();
  runtime::Runtime rt(2);
  const double idle = peak_mib();
  std::printf("idle peak: %.1f MiB\n", idle);

  const fs::path dir = fs::temp_directory_path() / ("hardening_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path settings = dir / "settings.json";
  { std::ofstream touch(settings); }
  fs::resize_file(settings, std::uintmax_t{1} << 30);
  (void)load_settings(settings);
  const double after_settings = peak_mib();
  std::printf("1 GiB broken settings.json: +%.2f MiB (target: at most +2 MiB)\n", after_settings - idle);
  fs::remove_all(dir);

  constexpr std::size_t kLine = 100'000'000;
  auto growth = [&](double peak) { return (peak - after_settings) * 1024 * 1024 / double(kLine); };
  const std::string answer =
      runtime::block_on(rt, run_huge_answer(kLine), std::chrono::seconds(180)).value_or(std::string());
  const double after_run = peak_mib();
  std::printf("100 MB answer line (%zu bytes read), the run: +%.1f MiB, %.2fx the line\n", answer.size(),
              after_run - after_settings, growth(after_run));
  // The reader refuses it (no hello inside); what it costs to find that out is what counts.
  (void)cli::parse_cli_answer<cli::DesktopHello>(answer);
  const double after_answer = peak_mib();
  std::printf("100 MB answer line, run and reading: +%.1f MiB, %.2fx the line (target: at most 5x)\n",
              after_answer - after_settings, growth(after_answer));
  return 0;
}
