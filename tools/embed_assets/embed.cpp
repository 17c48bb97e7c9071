#include "embed.h"

#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

namespace tessmerel::embed {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Position of `needle` (lower case) in `hay` at or after `from`, ignoring ASCII case.
std::size_t find_ci(std::string_view hay, std::string_view needle, std::size_t from) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    bool match = true;
    for (std::size_t j = 0; j < needle.size(); ++j) {
      if (lower(hay[i + j]) != needle[j]) {
        match = false;
        break;
      }
    }
    if (match) return i;
  }
  return std::string_view::npos;
}

// Parses the attributes of a start tag from `pos` (just after the tag name) up to its ">".
// Returns the position after ">" and whether an attribute named `wanted` is present.
std::pair<std::size_t, bool> scan_start_tag(std::string_view html, std::size_t pos, std::string_view wanted) {
  bool found = false;
  while (pos < html.size()) {
    while (pos < html.size() && (is_space(html[pos]) || html[pos] == '/')) ++pos;
    if (pos >= html.size()) break;
    if (html[pos] == '>') return {pos + 1, found};
    std::size_t name_start = pos;
    while (pos < html.size() && !is_space(html[pos]) && html[pos] != '=' && html[pos] != '>' && html[pos] != '/') ++pos;
    std::string name;
    for (std::size_t i = name_start; i < pos; ++i) name += lower(html[i]);
    if (name == wanted) found = true;
    while (pos < html.size() && is_space(html[pos])) ++pos;
    if (pos < html.size() && html[pos] == '=') {
      ++pos;
      while (pos < html.size() && is_space(html[pos])) ++pos;
      if (pos < html.size() && (html[pos] == '"' || html[pos] == '\'')) {
        char quote = html[pos];
        std::size_t end = html.find(quote, pos + 1);
        if (end == std::string_view::npos) break;
        pos = end + 1;
      } else {
        while (pos < html.size() && !is_space(html[pos]) && html[pos] != '>') ++pos;
      }
    }
  }
  throw EmbedError("index.html: a <script> start tag is not closed");
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

void append_bytes(std::string& out, std::span<const std::uint8_t> bytes) {
  static const char* hex = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out += "0x";
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 15];
    out += ',';
    if (i % 24 == 23) out += '\n';
  }
}

std::string cpp_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      throw EmbedError("unexpected character in a generated name: " + std::string(s));
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (true) {
    std::size_t tag = find_ci(html, "<script", pos);
    std::size_t comment = html.find("<!--", pos);
    if (comment != std::string_view::npos && (tag == std::string_view::npos || comment < tag)) {
      std::size_t end = html.find("-->", comment + 4);
      if (end == std::string_view::npos) break;
      pos = end + 3;
      continue;
    }
    if (tag == std::string_view::npos) break;
    std::size_t after_name = tag + 7;
    if (after_name < html.size() && !is_space(html[after_name]) && html[after_name] != '>' && html[after_name] != '/') {
      pos = after_name;  // e.g. <scripts>: another element
      continue;
    }
    auto [content_start, has_src] = scan_start_tag(html, after_name, "src");
    std::size_t close = find_ci(html, "</script", content_start);
    if (close == std::string_view::npos) throw EmbedError("index.html: a <script> element is not closed");
    if (!has_src) out.emplace_back(html.substr(content_start, close - content_start));
    pos = close + 8;
  }
  return out;
}

std::string sha256_csp_source(std::span<const std::uint8_t> bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, bytes.data(), bytes.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

std::string sha256_csp_source(std::string_view text) {
  return sha256_csp_source(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::vector<std::uint8_t> brotli_compress(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(), bytes.data(),
                             &size, out.data())) {
    throw EmbedError("Brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw EmbedError("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

DistContents collect_dist(const std::filesystem::path& dist) {
  namespace fs = std::filesystem;
  if (!fs::is_directory(dist)) throw EmbedError("the pages folder " + dist.string() + " does not exist (build the pages first)");

  struct Slot {
    std::string_view what;
    bool (*matches)(std::string_view);
    std::vector<std::string> found;
  };
  Slot slots[] = {
      {"/index.html", [](std::string_view p) { return p == "/index.html"; }, {}},
      {"/assets/index-*.js",
       [](std::string_view p) { return starts_with(p, "/assets/index-") && ends_with(p, ".js") && p.find('/', 8) == std::string_view::npos; },
       {}},
      {"/assets/index-*.css",
       [](std::string_view p) { return starts_with(p, "/assets/index-") && ends_with(p, ".css") && p.find('/', 8) == std::string_view::npos; },
       {}},
      {"/assets/tessmerel-wordmark-mono-ink-*.svg",
       [](std::string_view p) {
         return starts_with(p, "/assets/tessmerel-wordmark-mono-ink-") && ends_with(p, ".svg") &&
                p.find('/', 8) == std::string_view::npos;
       },
       {}},
      {"/tessmerel.ico", [](std::string_view p) { return p == "/tessmerel.ico"; }, {}},
  };

  DistContents out;
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    paths.push_back("/" + fs::relative(entry.path(), dist).generic_string());
  }
  std::sort(paths.begin(), paths.end());
  for (const std::string& p : paths) {
    bool taken = false;
    for (Slot& s : slots) {
      if (s.matches(p)) {
        s.found.push_back(p);
        taken = true;
        break;
      }
    }
    if (!taken) out.ignored.push_back(p);
  }
  for (Slot& s : slots) {
    if (s.found.size() != 1) {
      std::string msg = dist.string() + ": expected exactly one file " + std::string(s.what) + ", found " +
                        std::to_string(s.found.size());
      for (const auto& f : s.found) msg += " " + f;
      throw EmbedError(msg);
    }
    out.files.push_back(DistFile{s.found[0], read_file(dist / s.found[0].substr(1))});
  }
  return out;
}

PageHashes compute_hashes(const DistContents& dist) {
  if (dist.files.size() != 5) throw EmbedError("the page table needs its five files");
  const DistFile& index = dist.files[0];
  const DistFile& script = dist.files[1];
  const DistFile& style = dist.files[2];
  const std::string html(index.bytes.begin(), index.bytes.end());

  std::vector<std::string> scripts = inline_scripts(html);
  if (scripts.size() != 1) {
    throw EmbedError("index.html must hold exactly one inline script (the theme script), found " +
                     std::to_string(scripts.size()));
  }
  for (const DistFile* named : {&script, &style}) {
    if (html.find(named->path) == std::string::npos) {
      throw EmbedError("index.html does not name " + named->path + ": the page and its files come from different builds");
    }
  }
  return PageHashes{sha256_csp_source(script.bytes), sha256_csp_source(scripts[0])};
}

std::string generate_source(const DistContents& dist, const PageHashes& hashes, std::span<const std::uint8_t> icon_png) {
  std::string out;
  out += "// Generated at build time from the built pages: do not edit.\n";
  out += "#include \"config/assets.h\"\n\nnamespace tessmerel::config {\nnamespace {\n\n";
  for (std::size_t i = 0; i < dist.files.size(); ++i) {
    const std::vector<std::uint8_t> stream = brotli_compress(dist.files[i].bytes);
    out += "// " + dist.files[i].path + ": " + std::to_string(stream.size()) + " stored bytes, " +
           std::to_string(dist.files[i].bytes.size()) + " decoded bytes\n";
    out += "const std::uint8_t kFile" + std::to_string(i) + "[] = {\n";
    append_bytes(out, stream);
    out += "};\n\n";
  }
  out += "const std::uint8_t kIconPng[] = {\n";
  if (icon_png.empty()) throw EmbedError("the window icon is empty");
  append_bytes(out, icon_png);
  out += "};\n\n";

  out += "const EmbeddedFile kFiles[] = {\n";
  for (std::size_t i = 0; i < dist.files.size(); ++i) {
    out += "    {" + cpp_string(dist.files[i].path) + ", kFile" + std::to_string(i) + "},\n";
  }
  out += "};\n\n";
  out += "const CspHash kGlobalScriptHashes[] = {{CspHashKind::Script, " + cpp_string(hashes.global_script) + "}};\n";
  out += "const CspHash kIndexScriptHashes[] = {{CspHashKind::Script, " + cpp_string(hashes.index_inline) + "}};\n";
  out += "const PageScriptHashes kPageScriptHashes[] = {{\"/index.html\", kIndexScriptHashes}};\n\n";
  out += "}  // namespace\n\n";
  out += "EmbeddedAssetTable embedded_asset_table() {\n"
         "  return EmbeddedAssetTable(kFiles, kGlobalScriptHashes, kPageScriptHashes);\n}\n\n";
  out += "std::span<const std::uint8_t> embedded_icon_png() { return kIconPng; }\n\n";
  out += "}  // namespace tessmerel::config\n";
  return out;
}

}  // namespace tessmerel::embed
