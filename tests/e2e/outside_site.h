// The recording outside site of tests/standin/outside.py, for end-to-end tests that must see
// whether a request reached a site outside the application.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e/workbench_fixture.h"

namespace tessmerel::e2e {

// The recording outside site, in a process group of its own.
class OutsideSite {
 public:
  explicit OutsideSite(const fs::path& dir) : dir_(dir) {
    const fs::path ready = dir / "outside-ready.json";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const std::string script = std::string(TESSMEREL_SOURCE_DIR) + "/tests/standin/outside.py";
      ::execlp("python3", "python3", script.c_str(), "--ready-file", ready.c_str(), "--log", log().c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    url_ = ready_url(ready);
  }
  ~OutsideSite() {
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  const std::string& url() const { return url_; }
  fs::path log() const { return dir_ / "outside-requests.jsonl"; }
  // "METHOD path" of every request it got, in order.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const Json& r : json_lines(log())) out.push_back(r.value("method", "") + " " + r.value("path", ""));
    return out;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  std::string url_;
};

// The text as a query value ("/302?to=" + encoded(address)).
inline std::string encoded(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
    else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace tessmerel::e2e
