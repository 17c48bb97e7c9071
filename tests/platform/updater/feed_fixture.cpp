/*
 * Runs a Python feed server as a child process and steers it through files in one temporary
 * folder. The constructor writes scenario.json, spawns the server and waits until a port file
 * appears; after that, set and clear change the routes in memory and rewrite the scenario, and
 * requests reads back the log. A TLS server also needs the shared certificate authority, which
 * openssl makes on first use and which lasts until the program ends. The destructor stops the
 * child before it deletes the folder.
 */
#include "platform/updater/feed_fixture.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tessmerel::testing {
namespace {

// An unreadable file gives an empty string, so requests() returns an empty list while there is no
// log.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Made once per test program, and removed at its end: a CA and a server certificate for
// 127.0.0.1 and localhost.
struct Authority {
  std::filesystem::path dir;
  Authority() {
    dir = make_temp_dir("feed-ca");
    const std::string d = dir.string();
    write_file(dir / "ext.cnf",
               "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
               "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n");
    run("cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key "
        "-out ca.pem -days 2 -subj '/CN=Updater Test CA' -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null");
    run("cd " + d + " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key "
        "-out server.csr -subj '/CN=localhost' 2>/dev/null");
    run("cd " + d + " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
        "-days 2 -extfile ext.cnf 2>/dev/null");
  }
  ~Authority() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Built on the first call, so a program that uses plain HTTP alone does not run openssl.
const Authority& authority() {
  static Authority a;
  return a;
}

}  // namespace

// mkdtemp replaces the six X's in place and creates the folder with mode 0700, so pattern holds
// the final path afterwards.
std::filesystem::path make_temp_dir(std::string_view tag) {
  std::string pattern = (std::filesystem::temp_directory_path() / ("tm-" + std::string(tag) + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  return pattern;
}

std::filesystem::path FeedServer::ca_file() { return authority().dir / "ca.pem"; }

FeedServer::FeedServer(bool tls) : dir_(make_temp_dir("feed")), tls_(tls) {
  // The scenario must exist before the server starts, as nothing else writes one until the first
  // set or clear.
  write_scenario();
  // The system's interpreter where there is one: a version manager's shim on PATH can take
  // seconds to start on a loaded machine.
  const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  std::vector<std::string> args = {python, std::string(TESSMEREL_SOURCE_DIR) + "/tests/platform/updater/feed_server.py",
                                   "--dir", dir_.string()};
  if (tls) {
    const auto& a = authority();
    args.insert(args.end(), {"--cert", (a.dir / "server.pem").string(), "--key", (a.dir / "server.key").string()});
  }
  // The pointers lead into the strings of args, so args must not change from here until the spawn;
  // the null entry ends the list.
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  if (posix_spawnp(&pid_, python.c_str(), nullptr, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
  // The port file doubles as the ready signal. It is polled every 20 ms, for about 20 seconds at
  // most.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(dir_ / "port")) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the feed server did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  port_ = std::stoi(read_file(dir_ / "port"));
}

FeedServer::~FeedServer() {
  // pid_ stays -1 until a spawn succeeds, and kill with -1 would signal every process this user
  // may signal. The wait reaps the child, so it is gone before its folder is removed.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void FeedServer::set(const std::string& path, const FeedRoute& route) {
  nlohmann::json r = {{"status", route.status}, {"length", route.content_length}};
  if (route.body) {
    // The counter only grows, so a new body gets its own file and does not overwrite one that an
    // earlier response may still be reading.
    std::string name = "body-" + std::to_string(++files_);
    write_file(dir_ / name, *route.body);
    r["file"] = name;
  } else if (route.file) {
    r["file"] = std::filesystem::absolute(*route.file).string();
  }
  if (route.claimed_length) r["claim"] = *route.claimed_length;
  if (route.pause_after) {
    r["pause_after"] = *route.pause_after;
    r["pause"] = route.pause_seconds;
    if (route.resume_when) r["resume_when"] = std::filesystem::absolute(*route.resume_when).string();
  }
  if (route.close_after) r["close_after"] = *route.close_after;
  if (route.redirect) r["redirect"] = *route.redirect;
  if (route.reason) {
    // Each byte as the character of that number: the server writes the line in Latin-1, so
    // the bytes reach the client as they are.
    std::string latin1;
    // Bytes from 0x80 up become two-byte UTF-8, because dump() throws on invalid UTF-8. For
    // example 0xFF gives 0xC0|3 = 0xC3 and 0x80|0x3F = 0xBF, which is U+00FF.
    for (unsigned char c : *route.reason) {
      if (c < 0x80) {
        latin1 += static_cast<char>(c);
      } else {
        latin1 += static_cast<char>(0xC0 | (c >> 6));
        latin1 += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    r["reason"] = latin1;
  }
  routes_[path] = r;
  write_scenario();
}

void FeedServer::clear() {
  routes_ = nlohmann::json::object();
  write_scenario();
}

// The rename swaps the whole file in one step, so the server sees either the old scenario or the
// new one, not half of one.
void FeedServer::write_scenario() {
  write_file(dir_ / "scenario.json.tmp", nlohmann::json{{"routes", routes_}}.dump());
  std::filesystem::rename(dir_ / "scenario.json.tmp", dir_ / "scenario.json");
}

std::string FeedServer::base() const { return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }

std::string FeedServer::url(std::string_view path) const { return base() + std::string(path); }

std::vector<std::string> FeedServer::requests() const {
  std::vector<std::string> out;
  std::istringstream in(read_file(dir_ / "requests.log"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string manifest_json(const std::string& version, const std::string& key, const std::string& url,
                          const std::string& signature) {
  return nlohmann::json{{"version", version},
                        {"notes", "Notes of " + version},
                        {"pub_date", "2026-01-01T00:00:00Z"},
                        {"platforms", {{key, {{"url", url}, {"signature", signature}}}}}}
      .dump();
}

}  // namespace tessmerel::testing
