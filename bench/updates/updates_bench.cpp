// The update service's check, download and verify of a large signed build from a local HTTPS
// feed, against the floor of the same work done by `curl -o` and `minisign -V`; and the peak
// resident memory it adds over the idle process. Each measured download runs in a fresh child
// process of this program, so that the build's preparation here does not count.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sodium.h>

#include "platform/updater/feed_fixture.h"
#include "platform/updater/signer.h"
#include "platform/updater/updater.h"

namespace fs = std::filesystem;
using namespace tessmerel;
using Clock = std::chrono::steady_clock;

namespace {

// Goes into both the manifest and the signed comment, and is higher than the "1.0.0" that the
// measured child gives to check_feed.
constexpr const char* kVersion = "9.0.0";

// The kernel gives this high-water mark in kB, so 51200 reads as 50 MiB. It doesn't fall when
// memory is freed, so the difference of two readings is how far the peak rose in between. Gives 0
// if the line is not found.
double peak_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Child: one check and download through the update service; prints "<seconds> <peak growth MiB>".
int measure(const std::string& feed, const std::string& pubkey, const std::string& ca, const std::string& cache) {
  platform::updater::UpdaterSettings settings;
  settings.pubkey = pubkey;
  settings.tls.extra_ca_file = ca;
  settings.cache_dir = cache;
  settings.stall_limit = std::chrono::seconds(60);
  // Read before the check starts, so that the growth covers both the check and the download.
  const double idle = peak_mib();
  const auto start = Clock::now();
  auto found = platform::updater::check_feed(settings, feed, "1.0.0");
  // Two separate outcomes end here: an error from the check, and a check that succeeded but found
  // no release to offer.
  if (!found || !*found) {
    std::fprintf(stderr, "check failed: %s\n", found ? "no release" : found.error().message.c_str());
    return 1;
  }
  auto file = platform::updater::download_release(settings, **found, [](std::uint64_t, std::optional<std::uint64_t>) {});
  const double took = seconds_since(start);
  if (!file) {
    std::fprintf(stderr, "download failed: %s\n", file.error().message.c_str());
    return 1;
  }
  // The parent reads exactly these two numbers from standard output, so messages must go to
  // standard error.
  std::printf("%.3f %.2f\n", took, peak_mib() - idle);
  // Every round's child gets the same cache folder; removing the file keeps it from being there
  // when the next one starts.
  fs::remove(file->path);
  return 0;
}

// Runs the arguments through the shell, each in single quotes, so none may contain a single quote.
// A failed start or a non-zero exit gives an empty string, which the caller's sscanf then rejects.
std::string run_child(const std::vector<std::string>& args) {
  std::string command;
  for (const auto& a : args) command += "'" + a + "' ";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {};
  char buf[256] = {};
  std::string out;
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  return ::pclose(p) == 0 ? out : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  // Handled before any build is made, so the child's peak stays free of that work. The six are the
  // program name, the flag and four values.
  if (argc == 6 && std::string(argv[1]) == "--measure") return measure(argv[2], argv[3], argv[4], argv[5]);

  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const fs::path dir = testing::make_temp_dir("updates-bench");
  const fs::path build = dir / "build";

  // A build of random bytes, its key and signature (minisign's files and the feed's form).
  {
    std::ofstream out(build, std::ios::binary);
    std::vector<unsigned char> chunk(1 << 20);
    // Each pass writes one chunk of 1 << 20 bytes, so the file is mib MiB long. The enclosing
    // block closes the stream, flushing it before the build is read back for signing.
    for (std::uint64_t i = 0; i < mib; ++i) {
      randombytes_buf(chunk.data(), chunk.size());
      out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    }
  }
  testing::TestSigner signer;
  std::string signature;
  {
    const std::string bytes = read_file(build);
    testing::TestSigner::Options options{true, std::string("timestamp:1\tfile:build\tversion:") + kVersion, "bench"};
    // The same bytes and options are signed twice: as a file for minisign, and as the string that
    // goes into the manifest.
    write_file(dir / "build.minisig", signer.sign_file_text(bytes, options));
    signature = signer.sign(bytes, options);
  }
  write_file(dir / "key.pub", signer.public_key_file());

  testing::FeedServer feed;
  feed.set("/latest.json", {.body = testing::manifest_json(kVersion, "linux-x86_64-appimage", feed.url("/build"), signature)});
  feed.set("/build", {.file = build});
  const std::string ca = testing::FeedServer::ca_file().string();

  std::printf("build: %llu MiB, %d rounds (best of each)\n", static_cast<unsigned long long>(mib), rounds);
  // The times start high and the growth at zero so that the first round replaces them. The summary
  // thus has the fastest times but the largest growth.
  double floor = 1e9, ours = 1e9, growth = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    // Fetches the manifest too, as the service does. Both downloads go to the same path, so the
    // build overwrites the manifest before minisign reads it; -f turns an HTTP error into a failed
    // command, which stops the chain.
    const std::string fetch = "curl -sf --cacert '" + ca + "' -o '" + (dir / "fetched").string() + "' '" +
                              feed.url("/latest.json") + "' && curl -sf --cacert '" + ca + "' -o '" +
                              (dir / "fetched").string() + "' '" + feed.url("/build") + "' && minisign -Vq -p '" +
                              (dir / "key.pub").string() + "' -m '" + (dir / "fetched").string() + "' -x '" +
                              (dir / "build.minisig").string() + "'";
    if (std::system(fetch.c_str()) != 0) {
      std::fprintf(stderr, "curl or minisign failed\n");
      return 1;
    }
    const double floor_now = seconds_since(start);
    floor = std::min(floor, floor_now);
    fs::remove(dir / "fetched");

    // The link is resolved here because the command runs through a shell, where /proc/self/exe
    // would name another program.
    const std::string out = run_child({fs::read_symlink("/proc/self/exe").string(), "--measure", feed.url("/latest.json"), signer.public_key_config(),
                                       ca, (dir / "cache").string()});
    double took = 0, grew = 0;
    if (std::sscanf(out.c_str(), "%lf %lf", &took, &grew) != 2) {
      std::fprintf(stderr, "the measured download failed\n");
      return 1;
    }
    ours = std::min(ours, took);
    growth = std::max(growth, grew);
    std::printf("round %d: curl + minisign %.2f s, update service %.2f s, peak growth %.1f MiB\n", i + 1,
                floor_now, took, grew);
  }
  std::printf("floor (curl -o + minisign -V): %.2f s\n", floor);
  std::printf("update service (check, download, verify): %.2f s = %.2fx the floor (target: at most 1.25x)\n", ours,
              ours / floor);
  // Both figures are in MiB: a growth of 8 on a build of 200 prints as 4.00%.
  std::printf("peak resident growth: %.1f MiB = %.2f%% of the build (target: under 5%%)\n", growth,
              100.0 * growth / static_cast<double>(mib));
  fs::remove_all(dir);
  return 0;
}
