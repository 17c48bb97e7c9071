/*
 * Finds a newer release in a feed and brings its file, verified, into the cache. check_feed
 * collects the JSON body in memory, and read_manifest turns it into a Release, or into nothing
 * when the version is not ahead. download_release streams that Release to a fresh file, then
 * checks its signature and the version it was signed for. Permission for plain http is worked out
 * from the feed's address and travels inside the Release. Nothing is kept between calls, and
 * failures come back as Error values.
 */
#include "platform/updater/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/semver.h"
#include "json/generic.h"
#include "json/text.h"
#include "platform/updater/cache.h"
#include "platform/updater/fd.h"
#include "platform/updater/minisign.h"
#include "platform/updater/sodium_api.h"

namespace tessmerel::platform::updater {
namespace {

// Shared by a body over the cap, a status outside 200-299, unreadable JSON and fields of the wrong
// shape.
constexpr std::string_view kNoManifest = "Could not fetch a valid release JSON from the remote";
constexpr std::string_view kInsecureEndpoint = "The configured updater endpoint must use a secure protocol like `https`.";

Error other(std::string text) { return Error{ErrorKind::Other, std::move(text), false}; }

bool all_digits(const std::string& s) {
  // An empty identifier would pass the search alone, which finds no offending character in it.
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// Build identifiers ordered like pre-release ones; none ranks below any.
int compare_build(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? -1 : 1);
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool na = all_digits(a[i]), nb = all_digits(b[i]);
    if (na && nb) {
      // Drops leading zeros but keeps the last digit: "007" gives "7", and "000", where the search
      // finds nothing, gives "0". The longer string is then the larger number ("10" above "9"), so
      // no conversion can overflow.
      std::string x = a[i].substr(std::min(a[i].find_first_not_of('0'), a[i].size() - 1));
      std::string y = b[i].substr(std::min(b[i].find_first_not_of('0'), b[i].size() - 1));
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (na != nb) {
      // A numeric identifier ranks below one with other characters: "+5" is below "+a".
      return na ? -1 : 1;
    } else if (a[i] != b[i]) {
      return a[i] < b[i] ? -1 : 1;
    }
  }
  // All shared identifiers are equal, so the longer list wins: "+5.1" is above "+5".
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

// A write may take only part of the data, so the loop goes on from the first byte not yet written.
// With n at 0 it succeeds without a call.
bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Checks the signature's trusted comment against the announced version.
std::optional<Error> check_signed_version(const std::string& trusted_comment, const Release& release, bool required) {
  auto signed_for = signed_version(trusted_comment);
  // Only a missing version depends on `required`; a version that is named must match either way.
  if (!signed_for) {
    if (!required) return std::nullopt;
    return Error{ErrorKind::SignedVersionMissing,
                 "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
                 "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.",
                 false};
  }
  // An exact text match, build metadata included. read_manifest has already taken a leading "v"
  // off release.version.
  if (*signed_for == release.version) return std::nullopt;
  return Error{ErrorKind::SignedVersionMismatch,
               fmt::format("The update was signed for version {} but the update endpoint announced version {}. The "
                           "endpoint response may have been tampered with to force installing a different release.",
                           *signed_for, release.version),
               false};
}

}  // namespace

Outcome<std::string> machine_arch() {
  utsname u{};
  // A failed uname leaves the string empty, which matches no case and ends in the unsupported
  // error.
  std::string m = ::uname(&u) == 0 ? u.machine : "";
  if (m == "x86_64" || m == "aarch64") return m;
  // Folds i386, i486 and the like into one key; below, "armv7l" becomes "armv7" in the same way.
  if (m.size() == 4 && m[0] == 'i' && m.substr(2) == "86") return std::string("i686");
  if (m.starts_with("armv7")) return std::string("armv7");
  return Err{Error{ErrorKind::UnsupportedArch,
                   "Unsupported application architecture, expected one of `x86`, `x86_64`, `arm` or `aarch64`.", false}};
}

std::vector<std::string> platform_keys(std::string_view arch) {
  // The order is a preference: read_manifest stops at the first key present, so the AppImage entry
  // wins over the general one.
  return {fmt::format("linux-{}-appimage", arch), fmt::format("linux-{}", arch)};
}

bool version_ahead(std::string_view a, std::string_view b) {
  auto x = config::SemVer::parse(a);
  auto y = config::SemVer::parse(b);
  if (!x || !y) return false;
  auto order = *x <=> *y;
  // Build metadata is consulted only on a tie: 1.2.0+10 is then ahead of 1.2.0+9.
  if (order != 0) return order > 0;
  return compare_build(x->build, y->build) > 0;
}

Outcome<std::optional<Release>> read_manifest(std::string_view body, std::string_view current,
                                             const std::vector<std::string>& keys) {
  auto parsed = json::parse_generic(body);
  if (!parsed) return Err{Error{ErrorKind::NoValidManifest, std::string(kNoManifest), false}};
  nlohmann::json doc = std::move(*parsed);
  // The type and presence tests must come first: operator[] throws on a non-object and would
  // insert a null for a missing key.
  if (!doc.is_object() || !doc.contains("version") || !doc["version"].is_string() ||
      !doc.contains("platforms") || !doc["platforms"].is_object())
    return Err{Error{ErrorKind::NoValidManifest, std::string(kNoManifest), false}};
  Release release;
  release.version = doc["version"].get<std::string>();
  // Takes off one "v" only, so "v1.4.0" is stored, parsed and later compared as "1.4.0".
  if (!release.version.empty() && release.version.front() == 'v') release.version.erase(0, 1);
  if (!config::SemVer::parse(release.version))
    return Err{other(fmt::format("The release version {} is not a semantic version.", json::excerpt(release.version)))};
  // Notes are optional; a value that is not a string is ignored rather than failing the manifest.
  if (auto notes = doc.find("notes"); notes != doc.end() && notes->is_string()) release.notes = notes->get<std::string>();
  const nlohmann::json& platforms = doc["platforms"];
  const nlohmann::json* entry = nullptr;
  for (const auto& key : keys) {
    if (auto it = platforms.find(key); it != platforms.end()) {
      entry = &*it;
      break;
    }
  }
  if (!entry) {
    std::string list;
    for (const auto& key : keys) list += (list.empty() ? "" : ", ") + key;
    return Err{Error{ErrorKind::FallbacksNotFound,
                     fmt::format("None of the fallback platforms `{}` were found in the response `platforms` object", list),
                     false}};
  }
  // The chosen entry must be whole: a malformed one fails the manifest, with no second try at a
  // later key.
  if (!entry->is_object() || !entry->contains("url") || !(*entry)["url"].is_string() || !entry->contains("signature") ||
      !(*entry)["signature"].is_string())
    return Err{Error{ErrorKind::NoValidManifest, std::string(kNoManifest), false}};
  release.url = (*entry)["url"].get<std::string>();
  release.signature = (*entry)["signature"].get<std::string>();
  // Comes after the platform checks, so a feed without an entry for this machine is an error even
  // when its version is not newer.
  if (!version_ahead(release.version, current)) return std::optional<Release>{};
  return std::optional<Release>{std::move(release)};
}

Outcome<std::optional<Release>> check_feed(const UpdaterSettings& settings, const std::string& feed_url,
                                           std::string_view current, const std::atomic<bool>* abort) {
  std::string arch = settings.arch;
  if (arch.empty()) {
    auto found = machine_arch();
    if (!found) return Err{found.error()};
    arch = *found;
  }
  // A feed on this machine may be plain http (a local mirror or a test); its downloads then
  // may be too, to this machine only.
  const bool loopback_http = !refuse_address(feed_url, true) && refuse_address(feed_url, false).has_value();
  // Refused even with the loopback exception granted, so nothing is fetched.
  if (refuse_address(feed_url, true)) return Err{other(std::string(kInsecureEndpoint))};
  HttpRequest request;
  request.url = feed_url;
  request.allow_http_loopback = loopback_http;
  request.headers = {"Accept: application/json"};
  request.max_bytes = settings.manifest_cap;
  request.connect_timeout = settings.connect_timeout;
  request.abort = abort;
  std::string body;
  auto sink = [&](const char* data, std::size_t n, std::optional<std::uint64_t>) {
    body.append(data, n);
    return true;
  };
  auto response = http_get(request, settings.tls, sink);
  if (!response) {
    // An oversized body counts as a bad manifest; other transport errors pass through unchanged.
    if (response.error().kind == ErrorKind::TooLarge)
      return Err{Error{ErrorKind::NoValidManifest, std::string(kNoManifest), false}};
    return Err{response.error()};
  }
  if (response->status < 200 || response->status > 299)
    return Err{Error{ErrorKind::NoValidManifest, std::string(kNoManifest), false}};
  auto release = read_manifest(body, current, platform_keys(arch));
  // Both layers are tested: the outcome may be an error, and a success may hold no release.
  // read_manifest never sees the feed's address, so the permission is added here.
  if (release && *release) (*release)->allow_http_loopback = loopback_http;
  return release;
}

Outcome<VerifiedFile> download_release(const UpdaterSettings& settings, const Release& release,
                                       const Progress& progress, const std::atomic<bool>* abort) {
  if (auto refused = refuse_address(release.url, release.allow_http_loopback))
    return Err{other(fmt::format("The update’s download address is refused: {}", *refused))};
  // Key and signature are parsed before any network or disk work, so a malformed one costs no
  // download.
  auto key = parse_public_key(settings.pubkey);
  if (!key) return Err{key.error()};
  auto sig = parse_signature(release.signature);
  if (!sig) return Err{sig.error()};
  // Loaded by the signature's parse above.
  std::string why;
  const SodiumApi* lib = sodium_api(&why);
  if (!lib) return Err{other("The signature library could not start: " + why)};
  auto dir = make_cache_dir(settings.cache_dir);
  if (!dir) return Err{dir.error()};

  std::filesystem::path path;
  Fd out;
  // Six random bytes make a name with 12 hex digits. O_EXCL refuses a name that exists, symbolic
  // links included; only that clash is retried, up to eight times.
  for (int attempt = 0; attempt < 8 && out.fd < 0; ++attempt) {
    path = *dir / fmt::format("download-{}.part", sodium_random_hex(*lib, 6));
    out.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out.fd < 0 && errno != EEXIST) return Err{io_error(errno, path.string())};
  }
  if (out.fd < 0) return Err{io_error(EEXIST, path.string())};
  // Declared once the file is open, so it can only unlink a file this call created. Every return
  // before `keep` is set removes the download.
  struct Remove {
    std::filesystem::path* path;
    bool keep = false;
    ~Remove() {
      if (!keep) ::unlink(path->c_str());
    }
  } remove{&path};

  HttpRequest request;
  request.url = release.url;
  request.allow_http_loopback = release.allow_http_loopback;
  request.headers = {"Accept: application/octet-stream"};
  request.max_bytes = settings.download_cap;
  request.stall_limit = settings.stall_limit;
  request.connect_timeout = settings.connect_timeout;
  request.abort = abort;
  std::uint64_t size = 0;
  int write_errno = 0;
  auto sink = [&](const char* data, std::size_t n, std::optional<std::uint64_t> total) {
    if (!write_all(out.fd, data, n)) {
      // Saved at once, since later calls may change errno; EIO stands in when none was set.
      write_errno = errno ? errno : EIO;
      return false;
    }
    size += n;
    if (progress) progress(n, total);
    return true;
  };
  auto sink_error = [&]() -> std::optional<Error> { return io_error(write_errno, path.string()); };
  auto response = http_get(request, settings.tls, sink, sink_error);
  if (!response) {
    Error e = response.error();
    // The general message is replaced by one naming the cap.
    if (e.kind == ErrorKind::TooLarge) e.message = fmt::format("The update is larger than the {} bytes allowed.", settings.download_cap);
    return Err{std::move(e)};
  }
  // The file may hold an error page by now; returning here lets `remove` delete it.
  if (response->status < 200 || response->status > 299)
    return Err{Error{ErrorKind::Network,
                     fmt::format("`Download request failed with status: {}`", status_text(*response)), false}};
  ::close(out.fd);
  // Once closed, the number may be given to another file, so `out` must no longer hold it.
  out.fd = -1;

  auto verified = verify_file(*key, *sig, path);
  if (!verified) return Err{verified.error()};
  // Uses the trusted comment from the verification result, so it has to follow verify_file.
  if (auto bad = check_signed_version(verified->trusted_comment, release, settings.require_signed_version))
    return Err{std::move(*bad)};
  remove.keep = true;
  return VerifiedFile{path, verified->digest, size};
}

}  // namespace tessmerel::platform::updater
