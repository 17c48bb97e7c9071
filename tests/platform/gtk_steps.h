#pragma once
// The steps of a test in real windows, run one after the other on the GTK main loop: each
// step calls `next` when it is done, and the last one ends the loop with code 0. A step that
// goes wrong notes why, under its name, and lets the rest run.
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/platform.h"
#include "platform/services/main_hop.h"

namespace tessmerel::gtk_test {

// Runs `fn` on the main loop `ms` milliseconds from now.
inline void after(unsigned ms, std::function<void()> fn) {
  platform::invoke_on_main_context_after(std::chrono::milliseconds(ms), std::move(fn));
}

class Steps {
 public:
  using Step = std::function<void(std::function<void()> next)>;
  using Json = platform::Json;

  // `wait_limit`: how many times (50 ms apart) poll and wait_for look before they give up.
  Steps(platform::App& app, int wait_limit) : app_(app), wait_limit_(wait_limit) {}
  virtual ~Steps() = default;

  void add(std::string name, Step step) { steps_.push_back({std::move(name), std::move(step)}); }
  void start() { run(0); }
  platform::App& app() { return app_; }

  void fail(const std::string& what) { failures.push_back(fmt::format("{}: {}", current_, what)); }
  std::vector<std::string> failures;

  // Evaluates `script` (an expression giving a JSON text) in a window until `done` accepts
  // its value, or gives up; then `then` gets the last value (null when it gave up).
  void poll(const std::string& label, const std::string& script, std::function<bool(const Json&)> done,
            std::function<void(const Json&)> then, int tries = 0) {
    auto started = app_.evaluate_script(label, script, [=, this](platform::Result<Json> r) {
      Json value;
      if (r && r->is_string()) value = Json::parse(r->get<std::string>(), nullptr, false);
      if (done(value)) return then(value);
      if (tries >= wait_limit_) {
        fail(fmt::format("gave up waiting in {}; last value {}", label, value.dump()));
        return then(Json());
      }
      after(50, [=, this] { poll(label, script, done, then, tries + 1); });
    });
    if (!started) {
      fail(fmt::format("could not run a script in {}: {}", label, started.error()));
      then(Json());
    }
  }

  // Waits until `ready` holds, checking on the main loop, or gives up.
  void wait_for(std::function<bool()> ready, std::function<void()> then, int tries = 0) {
    if (ready()) return then();
    if (tries >= wait_limit_) {
      fail("gave up waiting");
      return then();
    }
    after(50, [=, this] { wait_for(ready, then, tries + 1); });
  }

  // What a check answers: whether what it waits for is there, and what it saw.
  using Answer = std::function<void(bool ready, std::string seen)>;
  // Asks `check` (which may answer later, from the main loop) until it answers ready, 50 ms
  // apart, or gives up saying what it last saw; then `then`.
  void wait_until(std::function<void(Answer)> check, std::function<void()> then, int tries = 0) {
    check([=, this](bool ready, std::string seen) {
      if (ready) return then();
      if (tries >= wait_limit_) {
        fail("gave up waiting; last: " + seen);
        return then();
      }
      after(50, [=, this] { wait_until(check, then, tries + 1); });
    });
  }

  // Runs a page script whose value does not matter.
  void run_js(const std::string& label, const std::string& script) {
    if (auto ran = app_.evaluate_script(label, script); !ran)
      fail(fmt::format("could not run a script in {}: {}", label, ran.error()));
  }

 protected:
  platform::App& app_;

 private:
  void run(std::size_t index) {
    if (index >= steps_.size()) return app_.exit(0);
    current_ = steps_[index].first;
    steps_[index].second([this, index] { after(0, [this, index] { run(index + 1); }); });
  }

  const int wait_limit_;
  std::vector<std::pair<std::string, Step>> steps_;
  std::string current_;
};

}  // namespace tessmerel::gtk_test
