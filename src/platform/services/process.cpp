#include "platform/services/process.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <unistd.h>

#include <cstdio>

#include "platform/services/log.h"

namespace tessmerel::platform {
namespace {

constexpr std::string_view kLogTarget = "tessmerel_desktop::process";

std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

class ProcessService final : public Process {
 public:
  ProcessService(std::function<void(int)> request_exit, std::vector<std::string> argv)
      : request_exit_(std::move(request_exit)), argv_(std::move(argv)) {}

  void exit(int code) override {
    if (request_exit_) request_exit_(code);
  }
  void restart() override {
    restart_.store(true);
    if (request_exit_) request_exit_(0);
  }
  bool restart_requested() const override { return restart_.load(); }

  int finish(int code) override {
    if (!restart_.load()) return code;
    log::target(kLogTarget).info("restarting");
    auto st = reexec_self(argv_);
    log::target(kLogTarget).error("could not restart: {}", st ? std::string("unknown") : st.error());
    return code;
  }

 private:
  std::function<void(int)> request_exit_;
  std::vector<std::string> argv_;
  std::atomic<bool> restart_{false};
};

}  // namespace

Status reexec_self(const std::vector<std::string>& argv) {
  std::vector<std::string> args = argv.empty() ? own_command_line() : argv;
  if (args.empty()) args.push_back("tessmerel-desktop");
  std::vector<char*> raw;
  raw.reserve(args.size() + 1);
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  std::fflush(nullptr);
  ::execv("/proc/self/exe", raw.data());
  return fail(std::string("Could not start the program again: ") + std::strerror(errno) + ".");
}

std::unique_ptr<Process> make_process(std::function<void(int code)> request_exit, std::vector<std::string> argv) {
  return std::make_unique<ProcessService>(std::move(request_exit), std::move(argv));
}

}  // namespace tessmerel::platform
