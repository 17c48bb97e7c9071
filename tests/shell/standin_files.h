// The stand-in tool as the shell tests use it: where it is, its call log and its scenario
// file in a test's own folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/process.h"
#include "cli/runner.h"

namespace tessmerel::testing {

// Writing to a tool that already exited must not end the test program.
inline const bool kStandinSigpipeIgnored = (cli::ignore_sigpipe(), true);

inline std::string standin_path() { return std::string(TESSMEREL_SOURCE_DIR) + "/tests/standin/tessmerel"; }
inline cli::CliHandle standin_handle() { return cli::CliHandle{standin_path(), {}, std::nullopt, std::nullopt}; }

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every call the stand-in logged in `log` (TESSMEREL_STANDIN_LOG), one JSON object each. Only
// lines with their newline count: a read can catch the last line while a run still writes it.
inline std::vector<nlohmann::json> read_call_log(const std::filesystem::path& log) {
  std::vector<nlohmann::json> out;
  const std::string text = read_file(log);
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    if (end > start) out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
  return out;
}

// Replaces the scenario (TESSMEREL_STANDIN_SCENARIO) and its call counts.
inline void write_scenario(const std::filesystem::path& file, const nlohmann::json& verbs) {
  std::ofstream(file, std::ios::trunc) << verbs.dump();
  std::error_code ec;
  std::filesystem::remove(file.string() + ".calls", ec);
}

}  // namespace tessmerel::testing
