#pragma once
// Build-time embedding of the page files: Brotli streams, script hashes and the generated
// C++ table.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tessmerel::embed {

// A failure of the build step, with a message that says what to fix.
struct EmbedError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The text of every inline script of an HTML page (a script element without a "src"
// attribute), exactly as it stands between its opening and closing tags. Scripts inside
// comments do not count. An unclosed script element is an error.
std::vector<std::string> inline_scripts(std::string_view html);

// "'sha256-<base64 of the SHA-256 digest>'".
std::string sha256_csp_source(std::span<const std::uint8_t> bytes);
std::string sha256_csp_source(std::string_view text);

// One complete Brotli stream of the bytes (best compression).
std::vector<std::uint8_t> brotli_compress(std::span<const std::uint8_t> bytes);

struct DistFile {
  std::string path;  // "/index.html", "/assets/index-….js", …
  std::vector<std::uint8_t> bytes;
};

// The five page files found in a built pages folder, in table order: the HTML page, the
// page script, the stylesheet, the wordmark, the page icon. Each must exist exactly once;
// other files are reported in `ignored`.
struct DistContents {
  std::vector<DistFile> files;
  std::vector<std::string> ignored;
};
DistContents collect_dist(const std::filesystem::path& dist);

// Checks the page against the table and computes its hashes: the HTML page must hold
// exactly one inline script and name the page script and the stylesheet.
struct PageHashes {
  std::string global_script;  // hash source of the page script file
  std::string index_inline;   // hash source of the page's one inline script
};
PageHashes compute_hashes(const DistContents& dist);

// The C++ source that defines embedded_asset_table() and embedded_icon_png().
std::string generate_source(const DistContents& dist, const PageHashes& hashes, std::span<const std::uint8_t> icon_png);

std::vector<std::uint8_t> read_file(const std::filesystem::path& path);

}  // namespace tessmerel::embed
