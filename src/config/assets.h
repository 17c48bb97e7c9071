#pragma once
// The embedded page files: a constant table of Brotli streams built into the program,
// their script hashes, and how a request to the application's own origin is answered.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessmerel::config {

enum class CspHashKind { Script, Style };

// A hash source for a content security policy: "'sha256-<base64 of the digest>'".
struct CspHash {
  CspHashKind kind = CspHashKind::Script;
  std::string_view source;
  friend bool operator==(const CspHash&, const CspHash&) = default;
};

// One embedded file: its path ("/index.html", "/assets/…") and its complete Brotli stream.
struct EmbeddedFile {
  std::string_view path;
  std::span<const std::uint8_t> data;
};

// The script hashes of one page path.
struct PageScriptHashes {
  std::string_view page;
  std::span<const CspHash> hashes;
};

// The table only refers to its data (constants of the build, or data a test keeps alive);
// copying the table never copies the streams.
class EmbeddedAssetTable {
 public:
  EmbeddedAssetTable() = default;
  EmbeddedAssetTable(std::span<const EmbeddedFile> files, std::span<const CspHash> global_script_hashes,
                     std::span<const PageScriptHashes> page_script_hashes);

  // Decoded bytes of the file at exactly this path (case-sensitive); nothing when the path
  // is unknown or its stream is damaged or truncated. Decodes afresh on every call.
  std::optional<std::vector<std::uint8_t>> get_asset(std::string_view path) const;

  // Every path with its stored (compressed) bytes, sorted by path.
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_assets() const;

  // The global script hashes followed by the hashes of this page path (if any).
  std::vector<CspHash> script_hashes(std::string_view page_path) const;

  std::span<const CspHash> global_script_hashes() const { return global_; }

 private:
  std::map<std::string_view, std::span<const std::uint8_t>> files_;
  std::span<const CspHash> global_;
  std::map<std::string_view, std::span<const CspHash>> pages_;
};

// The table of this build's pages (generated at build time from the pages' dist folder).
EmbeddedAssetTable embedded_asset_table();

// The application's window icon (the 128×128 PNG of icons/), embedded at build time.
std::span<const std::uint8_t> embedded_icon_png();

// Decodes one complete Brotli stream, reading and writing in 4,096-byte steps; nothing
// when the stream reports an error or ends before it is complete, or when bytes follow it.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream);

// The answer to a request on the application's own origin.
struct ServedAsset {
  int status = 200;                 // 200, or 404 when not even "/index.html" exists
  std::string path;                 // the table key that was served
  std::string content_type;         // "text/html; charset=utf-8", "text/javascript", …
  std::vector<std::uint8_t> body;
  // Value of the "Content-Security-Policy" header: set for HTML files only.
  std::optional<std::string> content_security_policy;
};

// Serves a request path (the part after the origin; a query or fragment is dropped): an
// empty path or "/" means "/index.html"; a key not in the table is tried with ".html"
// added, then with "/index.html" added, and finally "/index.html" is served. The path is
// used as the key as it stands (no percent-decoding), so nothing outside the table can
// ever be reached.
ServedAsset serve_asset(const EmbeddedAssetTable& table, std::string_view request_path);

// Content type for a table key, by its extension.
std::string_view content_type_for(std::string_view path);

}  // namespace tessmerel::config
