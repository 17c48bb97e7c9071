#pragma once
// A release feed on 127.0.0.1 for the updater tests: feed_server.py over HTTPS with a
// certificate authority made by openssl when the first server starts (or plain HTTP).
// Routes are set per test; bodies are written as files beside the scenario.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessmerel::testing {

// A file's whole content (empty when it cannot be read).
inline std::string read_whole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The entries of a folder (none when it cannot be read).
inline std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path());
  return out;
}

struct FeedRoute {
  int status = 200;
  std::optional<std::string> body{};           // written to a file and served
  bool content_length = true;
  std::optional<std::uint64_t> claimed_length{}; // a Content-Length that may lie
  std::optional<std::uint64_t> pause_after{};
  double pause_seconds = 0;
  // With pause_after: the pause ends as soon as this file exists (pause_seconds at most).
  std::optional<std::filesystem::path> resume_when{};
  std::optional<std::uint64_t> close_after{};
  std::optional<std::string> redirect{};
  std::optional<std::string> reason{};          // the status line's reason phrase, as raw bytes
  std::optional<std::filesystem::path> file{};  // served in place of `body` (a large file on disk)
};

class FeedServer {
 public:
  explicit FeedServer(bool tls = true);
  ~FeedServer();
  FeedServer(const FeedServer&) = delete;
  FeedServer& operator=(const FeedServer&) = delete;

  void set(const std::string& path, const FeedRoute& route);
  void clear();
  // "https://127.0.0.1:<port><path>" (or http).
  std::string url(std::string_view path) const;
  std::string base() const;
  // The test authority's certificate (trust it to talk to this server).
  static std::filesystem::path ca_file();
  // Request paths in arrival order.
  std::vector<std::string> requests() const;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  void write_scenario();
  std::filesystem::path dir_;
  bool tls_;
  int pid_ = -1;
  int port_ = 0;
  nlohmann::json routes_ = nlohmann::json::object();
  int files_ = 0;
};

// A manifest for one platform entry.
std::string manifest_json(const std::string& version, const std::string& key, const std::string& url,
                          const std::string& signature);

// A fresh private folder under the system's temporary folder.
std::filesystem::path make_temp_dir(std::string_view tag);

}  // namespace tessmerel::testing
