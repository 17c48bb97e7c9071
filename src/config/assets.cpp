/*
 * Answers page requests from an in-memory table of Brotli streams. serve_asset turns a request
 * path into a table key, asks get_asset for the decoded bytes, tries fallback keys when there are
 * none, and then sets the content type and policy from the key that finally matched. The table is
 * filled in its constructor and offers only const lookups afterwards; it holds views into the
 * caller's arrays, so those must outlive it and its copies.
 */
#include "config/assets.h"

#include <brotli/decode.h>

#include <memory>

#include "config/csp.h"

namespace tessmerel::config {
namespace {

constexpr std::size_t kStep = 4096;
constexpr std::string_view kIndex = "/index.html";

// The size test comes first because a longer suffix would make the unsigned subtraction wrap and
// substr throw.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

EmbeddedAssetTable::EmbeddedAssetTable(std::span<const EmbeddedFile> files,
                                       std::span<const CspHash> global_script_hashes,
                                       std::span<const PageScriptHashes> page_script_hashes)
    : global_(global_script_hashes) {
  // emplace keeps the first entry, so when two files share a path the later one is ignored; the
  // same holds for pages below.
  for (const EmbeddedFile& f : files) files_.emplace(f.path, f.data);
  for (const PageScriptHashes& p : page_script_hashes) pages_.emplace(p.page, p.hashes);
}

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream) {
  // The deleter frees the decoder state on every return path below, including the early ones for
  // bad input.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;

  std::vector<std::uint8_t> out;
  out.reserve(stream.size());
  std::size_t offset = 0;
  std::uint8_t buffer[kStep];
  while (true) {
    // A 10,000-byte stream goes in as 4,096, 4,096 and 1,808 bytes.
    const std::size_t chunk = std::min(kStep, stream.size() - offset);
    const std::uint8_t* next_in = stream.data() + offset;
    std::size_t avail_in = chunk;
    BrotliDecoderResult result;
    // One input chunk can expand to more than the buffer holds, so the decoder is called again
    // with an emptied buffer until it stops asking for room; next_in and avail_in carry over
    // between these calls, so no input is fed twice.
    do {
      std::uint8_t* next_out = buffer;
      std::size_t avail_out = kStep;
      result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
      out.insert(out.end(), buffer, buffer + (kStep - avail_out));
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    offset += chunk - avail_in;

    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Anything after the end of the stream means the entry is not one clean stream.
        if (offset != stream.size() || avail_in != 0) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // An empty stream ends here on the first round, with offset and size both 0; without this
        // test the loop would keep offering zero bytes.
        if (offset >= stream.size()) return std::nullopt;  // truncated
        break;
      default:
        return std::nullopt;  // BROTLI_DECODER_RESULT_ERROR
    }
  }
}

std::optional<std::vector<std::uint8_t>> EmbeddedAssetTable::get_asset(std::string_view path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return brotli_decode(it->second);
}

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> EmbeddedAssetTable::list_assets() const {
  return {files_.begin(), files_.end()};
}

std::vector<CspHash> EmbeddedAssetTable::script_hashes(std::string_view page_path) const {
  std::vector<CspHash> out(global_.begin(), global_.end());
  if (auto it = pages_.find(page_path); it != pages_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

std::string_view content_type_for(std::string_view path) {
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
      {".wasm", "application/wasm"},
  };
  for (const Entry& e : kTypes) {
    // The whole suffix is compared, case included: "/app.js.map" matches ".map" and not ".js",
    // while "/A.PNG" falls through to the default type.
    if (ends_with(path, e.ext)) return e.type;
  }
  return "application/octet-stream";
}

ServedAsset serve_asset(const EmbeddedAssetTable& table, std::string_view request_path) {
  // "/a.js?v=2#x" becomes "/a.js"; with neither mark present, find_first_of gives npos and substr
  // keeps the whole text.
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));

  std::string key;
  if (path.empty() || path == "/") {
    key = kIndex;
  } else {
    key = path.front() == '/' ? std::string(path) : "/" + std::string(path);
  }

  std::optional<std::vector<std::uint8_t>> bytes = table.get_asset(key);
  // A stream that fails to decode lands here just like an unknown path. For "/settings" the tries
  // are "/settings.html", "/settings/index.html" and "/index.html", and the first that decodes
  // replaces key.
  if (!bytes) {
    const std::string base = key;
    for (std::string candidate : {base + ".html", base + "/index.html", std::string(kIndex)}) {
      if ((bytes = table.get_asset(candidate))) {
        key = std::move(candidate);
        break;
      }
    }
  }

  ServedAsset served;
  if (!bytes) {
    served.status = 404;
    // No candidate decoded, so key is still the one made from the request.
    served.path = key;
    served.content_type = "text/plain; charset=utf-8";
    const std::string_view text = "Not found";
    served.body.assign(text.begin(), text.end());
    return served;
  }
  served.path = key;
  // When "/settings" was answered by "/index.html", key names the latter, so the reply gets the
  // HTML type and that page's script hashes.
  served.content_type = content_type_for(key);
  served.body = std::move(*bytes);
  if (ends_with(key, ".html")) {
    const std::vector<CspHash> hashes = table.script_hashes(key);
    served.content_security_policy = csp_header_value(production_csp(), hashes);
  }
  return served;
}

}  // namespace tessmerel::config
