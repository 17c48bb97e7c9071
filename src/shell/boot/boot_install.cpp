// Page views are built with designated initialisers that leave the other fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// The tool shipped with the application: finding it, judging the installed tool against it,
// installing it through the tool's own self-install verb, and the progress texts of the tool
// update.
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/verbs.h"
#include "json/generic.h"
#include "platform/services/process.h"
#include "shell/boot/boot.h"
#include "shell/core/log_targets.h"
#include "shell/pages/page_push.h"
#include "shell/pages/page_state.h"
#include "shell/core/state.h"
#include "json/text.h"

namespace tessmerel {

namespace fs = std::filesystem;

// Reads seed.json in the resource folder's cli subfolder to build a ShippedCli, whose version
// is_older_than_shipped compares with an installed one and whose executable install_shipped_cli
// runs. A failed lookup comes back as an empty optional and a failed installation as an Err. The
// remaining functions turn boot and update progress into page views: some show a whole new page,
// while set_update_progress edits the current one under the state lock and pushes it afterwards.
std::optional<fs::path> resolve_resource_dir(const cli::EnvLookup& env) {
  if (auto over = env("TESSMEREL_DESKTOP_RESOURCES"); over && !over->empty()) return fs::path(*over);
  const auto exe = platform::running_program_path();
  if (!exe) return std::nullopt;
  // <prefix>/bin/tessmerel-desktop → <prefix>/share/tessmerel-desktop
  return exe->parent_path().parent_path() / "share" / "tessmerel-desktop";
}

std::optional<ShippedCli> find_shipped_cli(const std::optional<fs::path>& resource_dir) {
  if (!resource_dir) return std::nullopt;
  const fs::path folder = *resource_dir / "cli";
  // Shared exit for an unusable folder: a missing or malformed seed.json, a bad version or an
  // absent executable give the same log line and an empty result. A missing resource_dir returns
  // earlier and logs nothing.
  auto none = [&]() -> std::optional<ShippedCli> {
    log_boot().info("no bundled CLI in {}", json::one_line(folder.string()));
    return std::nullopt;
  };
  std::ifstream in(folder / "seed.json", std::ios::binary);
  if (!in) return none();
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return none();
  // Strict: one JSON value, nothing but white space after it.
  const auto parsed = json::parse_generic(text.str());
  if (!parsed || !parsed->is_object()) return none();
  const nlohmann::json& seed = *parsed;
  auto v = seed.find("version");
  if (v == seed.end() || !v->is_string()) return none();
  auto version = config::SemVer::parse(v->get<std::string>());
  if (!version) return none();
  const fs::path executable = folder / "tessmerel";
  std::error_code ec;
  // The error_code overload makes a file system error count as "not a regular file" instead of
  // throwing.
  if (!fs::is_regular_file(executable, ec)) return none();
  return ShippedCli{folder, executable, *version};
}

bool is_older_than_shipped(std::string_view installed, const config::SemVer& shipped) {
  auto v = config::SemVer::parse(installed);
  // A version that does not parse counts as older. One that parses must be strictly lower, so
  // 1.4.0 installed against 1.4.0 shipped gives false.
  if (!v) return true;
  return *v < shipped;
}

// PATH setup is left to the tool only while the first run is unfinished and the choice is still
// Auto; either condition failing skips it.
bool skips_path_setup(const ShellState& state) {
  const Settings s = state.current_settings.snapshot();
  if (s.first_run_done) return true;
  return s.path_setup_choice != PathSetupChoice::Auto;
}

runtime::Task<Result<std::monostate, cli::CliError>> install_shipped_cli(std::shared_ptr<ShellState> state,
                                                                         ShippedCli shipped) {
  // Decided once, before the wait, so that the log line and the argument given to the tool agree.
  const bool skip = skips_path_setup(*state);
  log_boot().info("installing tessmerel {} from the app (path setup: {})", shipped.version.to_string(),
                  skip ? "skip" : "auto");
  // The handle points at the shipped executable itself, so no installed tool is needed for this
  // call.
  cli::CliHandle handle{shipped.executable, {}, get_path_env(*state), std::nullopt};
  // The tool installs from the shipped release folder (its manifest beside the executable).
  auto answer = co_await cli::self_install_cli(std::move(handle), shipped.folder,
                                               skip ? cli::PathSetup::Skip : cli::PathSetup::Auto);
  if (!answer) co_return Err{answer.error()};
  if (answer->path_changed) log_boot().info("PATH set up in {}", json::one_line(*answer->path_changed));
  co_return std::monostate{};
}

void set_active_step_label(std::vector<BootStep>& steps, ShellState& state, std::string label) {
  if (steps.empty()) return;
  steps.front().label = std::move(label);
  // The page gets a clone, so the caller keeps its own list for the next label.
  show_page(state, StartingView{.steps = clone_boot_steps(steps)});
}

void show_missing_cli_page(const std::shared_ptr<ShellState>& state, std::optional<std::string> error) {
  show_page(*state, RepairView{.reason = RepairReason::Missing, .can_reinstall = false, .working = false,
                               .error = std::move(error)});
  check_app_update_after_failed_boot(state);
}

std::optional<std::string> describe_update_event(const cli::UpdateEvent& event) {
  using E = cli::UpdateEvent;
  return std::visit(
      [](const auto& e) -> std::optional<std::string> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::Checking>) {
          return std::string("Checking for a newer version…");
        } else if constexpr (std::is_same_v<T, E::Downloading>) {
          std::uint64_t pct = 0;
          // A total of zero leaves the figure at 0 and avoids dividing by zero.
          if (e.total != 0) {
            // received × 100 in 64 bits; a count so large it would wrap is already past 100 %.
            pct = e.received > UINT64_MAX / 100 ? 100 : e.received * 100 / e.total;
            // 50 of 200 gives 25, while 300 of 200 gives 150 and is cut to 100. Division rounds
            // down, so 199 of 200 shows 99.
            if (pct > 100) pct = 100;
          }
          return fmt::format("Downloading {} · {}%", e.version, pct);
        } else if constexpr (std::is_same_v<T, E::Verifying>) {
          return fmt::format("Verifying {}…", e.version);
        } else if constexpr (std::is_same_v<T, E::Installing>) {
          return fmt::format("Installing {}…", e.version);
        } else if constexpr (std::is_same_v<T, E::RestartingDaemon>) {
          return std::string("Restarting the local service…");
        } else if constexpr (std::is_same_v<T, E::Updated>) {
          return fmt::format("Updated to {}.", e.to);
        } else {
          // Event kinds not named above have no progress text.
          return std::nullopt;
        }
      },
      event.event);
}

void set_update_progress(ShellState& state, std::string text) {
  {
    auto core = lock_shell_state(state);
    // Progress can arrive when main no longer shows the update page; the text is then dropped and
    // nothing is pushed.
    if (core->main_space != MainSpace::ShellPage) return;
    auto* page = std::get_if<UpdateRequiredView>(&core->main_page);
    if (!page) return;
    page->progress = std::move(text);
  }
  // The block above has ended, so the lock is released before the push is given the same state.
  push_page_state(state, "main");
}

}  // namespace tessmerel
