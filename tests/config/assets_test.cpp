/*
 * Checks how brotli-compressed files are looked up, decoded and served, and how script hashes end
 * up in the Content-Security-Policy header. The ServeAsset and AssetTable tests mostly run on
 * small_site, a hand-made table whose paths, streams and hash texts belong to an OwnedTable that
 * has to outlive the lookups. The BuiltTable fixture runs the same calls on the table compiled
 * into the program and compares the results with the build directory. Expected headers are either
 * written out in full or split by parse_policy so that single directives can be compared.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <deque>
#include <filesystem>
#include <random>
#include <sstream>

#include "config/assets.h"
#include "config/csp.h"
#include "embed.h"

namespace tessmerel::config {
namespace {

namespace fs = std::filesystem;

// Gives the hash of a script in the form a CSP source list uses. A digest of 32 bytes becomes 44
// base64 characters; with the prefix sha256- (7) and two quotes the result is 53 characters long,
// the length checked at the end of the BuiltTable policy test.
std::string sha256_source(std::span<const std::uint8_t> bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, bytes.data(), bytes.size());
  // The libsodium length macro counts the terminating zero, which is what lets b64 be turned into
  // a std::string without passing a length.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string text_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// Splits a policy header into directive → list of sources.
std::map<std::string, std::vector<std::string>> parse_policy(std::string_view header) {
  std::map<std::string, std::vector<std::string>> out;
  std::size_t pos = 0;
  // For "a x y; b z" the separator is found at 5, so the first part is "a x y", pos becomes 7 and
  // the second part is "b z". The comparison includes equality, so an empty header still makes one
  // pass and yields a single entry with an empty name.
  while (pos <= header.size()) {
    std::size_t end = header.find("; ", pos);
    std::string_view part = header.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    std::istringstream words{std::string(part)};
    std::string name, source;
    words >> name;
    // A repeated directive fails the test but does not stop the parsing; its sources are appended
    // to those of the first one.
    EXPECT_FALSE(out.count(name)) << "directive twice: " << name;
    auto& sources = out[name];
    while (words >> source) sources.push_back(source);
    if (end == std::string_view::npos) break;
    pos = end + 2;
  }
  return out;
}

// A table over data the test owns: files given as decoded text, compressed here.
class OwnedTable {
 public:
  // Fills the owning containers first and builds the table last. The streams are stored as given,
  // so a test can pass bytes that are not valid brotli; callers compress the good ones with
  // compress().
  OwnedTable(std::vector<std::pair<std::string, std::vector<std::uint8_t>>> stored, std::vector<std::string> global,
             std::vector<std::string> index_hashes) {
    for (auto& [path, data] : stored) {
      paths_.push_back(path);
      streams_.push_back(std::move(data));
      // The entry is made from the stored path and stream, not from the parameter, because stored
      // is destroyed when the constructor returns.
      files_.push_back(EmbeddedFile{paths_.back(), streams_.back()});
    }
    for (auto& g : global) global_.push_back(CspHash{CspHashKind::Script, texts_.emplace_back(g)});
    for (auto& h : index_hashes) index_.push_back(CspHash{CspHashKind::Script, texts_.emplace_back(h)});
    // index_ has to be complete here: hashes pushed after this line would not be part of the page
    // entry.
    pages_.push_back(PageScriptHashes{"/index.html", index_});
    table = EmbeddedAssetTable(files_, global_, pages_);
  }
  static std::vector<std::uint8_t> compress(std::string_view text) { return embed::brotli_compress(bytes_of(text)); }

  EmbeddedAssetTable table;

 private:
  // Deques, because push_back on a deque leaves references to existing elements valid. In a
  // vector, growth would move the strings, and a view of a short string would then point at freed
  // memory.
  std::deque<std::string> paths_, texts_;
  std::deque<std::vector<std::uint8_t>> streams_;
  std::vector<EmbeddedFile> files_;
  std::vector<CspHash> global_, index_;
  std::vector<PageScriptHashes> pages_;
};

OwnedTable small_site() {
  auto c = &OwnedTable::compress;
  // Five files decode and /broken.js does not. The paths are deliberately not in sorted order, and
  // the one page hash belongs to /index.html, so /about.html can show what a page without hashes
  // of its own gets.
  return OwnedTable({{"/index.html", c("<html>home</html>")},
                     {"/about.html", c("<html>about</html>")},
                     {"/docs/index.html", c("<html>docs</html>")},
                     {"/assets/app.css", c("body{}")},
                     {"/assets/app.js", c("console.log(1)")},
                     {"/broken.js", {0x1b, 0x2f, 0x00, 0xff, 0xff}}},
                    {"'sha256-GLOBAL='"}, {"'sha256-PAGE='"});
}

// Each case checks the path that was really served as well as the body, since a fallback also
// answers with status 200 and would otherwise look like a hit.
TEST(ServeAsset, LooksUpExactPathsAndFallsBackToTheHtmlPage) {
  OwnedTable site = small_site();
  struct Case {
    std::string_view request;
    std::string_view served_path;
    std::string_view body;
    std::string_view type;
  };
  // The rows cover a missing leading slash, a query and fragment that are cut off, then path.html
  // and path/index.html as second tries, and /index.html as the last one. Percent escapes are not
  // decoded, so app%2ecss does not match app.css. The row with an embedded zero passes its length,
  // 21 = 15 + 1 + 5, because a plain literal would end at the zero and match the stylesheet.
  const Case cases[] = {
      {"", "/index.html", "<html>home</html>", "text/html; charset=utf-8"},
      {"/", "/index.html", "<html>home</html>", "text/html; charset=utf-8"},
      {"/index.html", "/index.html", "<html>home</html>", "text/html; charset=utf-8"},
      {"/index.html#/settings", "/index.html", "<html>home</html>", "text/html; charset=utf-8"},
      {"/assets/app.css", "/assets/app.css", "body{}", "text/css"},
      {"assets/app.js", "/assets/app.js", "console.log(1)", "text/javascript"},
      {"/assets/app.js?v=2#top", "/assets/app.js", "console.log(1)", "text/javascript"},
      {"/about", "/about.html", "<html>about</html>", "text/html; charset=utf-8"},
      {"/docs", "/docs/index.html", "<html>docs</html>", "text/html; charset=utf-8"},
      // letter case differs: not in the table, so the last fallback answers
      {"/INDEX.HTML", "/index.html", "<html>home</html>", "text/html; charset=utf-8"},
      {"/Assets/App.css", "/index.html", "<html>home</html>", "text/html; charset=utf-8"},
      // odd paths never leave the table
      {"/../../etc/passwd", "/index.html", "<html>home</html>", "text/html; charset=utf-8"},
      {"/assets/%2e%2e/%2e%2e/etc/passwd", "/index.html", "<html>home</html>", "text/html; charset=utf-8"},
      {"/assets/app%2ecss", "/index.html", "<html>home</html>", "text/html; charset=utf-8"},
      {std::string_view("/assets/app.css\0.html", 21), "/index.html", "<html>home</html>", "text/html; charset=utf-8"},
      // a damaged stream is treated as missing
      {"/broken.js", "/index.html", "<html>home</html>", "text/html; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.request));
    ServedAsset s = serve_asset(site.table, c.request);
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.path, c.served_path);
    EXPECT_EQ(text_of(s.body), c.body);
    EXPECT_EQ(s.content_type, c.type);
    // Whether a policy is sent depends on the served path, not on the requested one: /about has no
    // suffix but is answered with /about.html and so carries the header.
    EXPECT_EQ(s.content_security_policy.has_value(), s.path.ends_with(".html"));
  }
  // The table itself matches exactly, including letter case and the leading slash; the fallbacks
  // belong to serve_asset.
  EXPECT_FALSE(site.table.get_asset("/INDEX.HTML").has_value());
  EXPECT_FALSE(site.table.get_asset("index.html").has_value());
}

TEST(ServeAsset, HtmlCarriesThePolicyWithThePagesHashesAndOtherFilesNone) {
  OwnedTable site = small_site();
  ServedAsset index = serve_asset(site.table, "/");
  ASSERT_TRUE(index.content_security_policy.has_value());
  // Directives appear in alphabetical order, and the hashes follow the sources script-src already
  // had, global ones before those of the page.
  EXPECT_EQ(*index.content_security_policy,
            "base-uri 'none'; connect-src ipc: http://ipc.localhost; default-src 'self'; font-src 'self'; "
            "form-action 'none'; frame-ancestors 'none'; img-src 'self' data:; object-src 'none'; "
            "script-src 'self' 'sha256-GLOBAL=' 'sha256-PAGE='; style-src 'self' 'unsafe-inline'");
  // another HTML page gets only the global hash
  ServedAsset about = serve_asset(site.table, "/about");
  ASSERT_TRUE(about.content_security_policy.has_value());
  EXPECT_EQ(parse_policy(*about.content_security_policy)["script-src"],
            (std::vector<std::string>{"'self'", "'sha256-GLOBAL='"}));
  EXPECT_FALSE(serve_asset(site.table, "/assets/app.css").content_security_policy.has_value());
  EXPECT_FALSE(serve_asset(site.table, "/assets/app.js").content_security_policy.has_value());
}

// With no files, even the final fallback to /index.html finds nothing, and that is when the status
// becomes 404.
TEST(ServeAsset, EmptyTableAnswersNotFound) {
  EmbeddedAssetTable empty;
  ServedAsset s = serve_asset(empty, "/index.html");
  EXPECT_EQ(s.status, 404);
  EXPECT_FALSE(s.content_security_policy.has_value());
}

TEST(AssetTable, ListsStoredStreamsAndScriptHashesPerPage) {
  OwnedTable site = small_site();
  auto list = site.table.list_assets();
  // The damaged file counts too: listing does not decode anything, so six entries are expected
  // although only five can be read.
  ASSERT_EQ(list.size(), 6u);
  // /about.html was given second but is expected first, as it sorts before /assets and the rest.
  EXPECT_EQ(list.front().first, "/about.html");
  for (auto& [path, stored] : list) {
    if (path == "/broken.js") continue;
    SCOPED_TRACE(std::string(path));
    auto decoded = site.table.get_asset(path);
    ASSERT_TRUE(decoded.has_value());
    // Shows that the list holds compressed bytes and get_asset the decoded ones. It relies on
    // brotli_compress giving the same stream for the same input, since small_site made its streams
    // with that function.
    EXPECT_EQ(embed::brotli_compress(*decoded), std::vector<std::uint8_t>(stored.begin(), stored.end()));
  }
  auto index = site.table.script_hashes("/index.html");
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index[0].source, "'sha256-GLOBAL='");
  EXPECT_EQ(index[1].source, "'sha256-PAGE='");
  auto other = site.table.script_hashes("/about.html");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].source, "'sha256-GLOBAL='");
}

// The sizes sit just below, at and just above 4096, then at twice that and far beyond it, so
// output that exactly fills a block and output that spills over by one byte are both covered.
TEST(Brotli, RoundTripsAcrossTheStepSize) {
  // The fixed seed makes the data the same on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (std::size_t size : {0u, 1u, 4095u, 4096u, 4097u, 8192u, 150000u}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> data(size);
    // half random, half repetitive, so both stored and compressed blocks occur
    for (std::size_t i = 0; i < size; ++i) data[i] = i < size / 2 ? static_cast<std::uint8_t>(rng()) : static_cast<std::uint8_t>(i % 7);
    auto stream = embed::brotli_compress(data);
    auto decoded = brotli_decode(stream);
    // For size 0 this separates a valid stream of nothing, which gives an empty vector, from a
    // failed decode, which gives no value.
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, data);
  }
}

TEST(Brotli, DamagedStreamsGiveNothing) {
  std::string text(20000, 'x');
  // 7919 leaves 15 when divided by 26, so the letters run a, p, e and so on, and repeat after 26
  // characters.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7919) % 26);
  const auto good = embed::brotli_compress(bytes_of(text));
  // The undamaged stream must decode first; otherwise the failures expected below would prove
  // nothing.
  ASSERT_TRUE(brotli_decode(good).has_value());

  std::vector<std::vector<std::uint8_t>> damaged;
  damaged.emplace_back();                                            // empty
  damaged.emplace_back(good.begin(), good.begin() + good.size() / 2);  // truncated
  damaged.emplace_back(good.begin(), good.end() - 1);                // last byte missing
  auto trailing = good;
  trailing.push_back(0x00);  // bytes after the end of the stream
  damaged.push_back(trailing);
  damaged.push_back(std::vector<std::uint8_t>(64, 0xff));  // not a stream at all
  // Kept out of the damaged list because either outcome is accepted here, while the entries of
  // that list must fail to decode.
  auto flipped = good;
  flipped[flipped.size() / 2] ^= 0x5a;
  // A flip inside literal data may still decode, but then it cannot give the original text.
  auto flipped_result = brotli_decode(flipped);
  if (flipped_result) {
    EXPECT_NE(text_of(*flipped_result), text);
  }

  for (std::size_t i = 0; i < damaged.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(brotli_decode(damaged[i]).has_value());
  }
}

// The table built into this program from the pages of the build.
class BuiltTable : public ::testing::Test {
 protected:
  // Runs once before the first test of the fixture. sodium_init returns 0 the first time and 1 if
  // the library is already initialised, so both count as success.
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
  EmbeddedAssetTable table = embedded_asset_table();

  // Finds a file whose name has a part between prefix and suffix that the tests do not fix.
  // Returns the first match in list order, or an empty string if there is none, which callers have
  // to rule out.
  std::string path_like(std::string_view prefix, std::string_view suffix) {
    for (auto& [path, stored] : table.list_assets()) {
      if (path.starts_with(prefix) && path.ends_with(suffix)) return std::string(path);
    }
    return {};
  }
};

TEST_F(BuiltTable, HoldsTheFivePageFilesAsDecodableStreams) {
  auto list = table.list_assets();
  // Together with the five names in the loop below, this count shows that the table holds no other
  // file.
  ASSERT_EQ(list.size(), 5u);
  const std::string js = path_like("/assets/index-", ".js");
  const std::string css = path_like("/assets/index-", ".css");
  const std::string svg = path_like("/assets/tessmerel-wordmark-mono-ink-", ".svg");
  EXPECT_FALSE(js.empty());
  EXPECT_FALSE(css.empty());
  EXPECT_FALSE(svg.empty());
  for (const std::string& p : {std::string("/index.html"), js, css, svg, std::string("/tessmerel.ico")}) {
    SCOPED_TRACE(p);
    auto decoded = table.get_asset(p);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_FALSE(decoded->empty());
    // the stored stream decodes to the file of the build
    EXPECT_EQ(*decoded, embed::read_file(fs::path(TESSMEREL_EMBEDDED_DIST) / p.substr(1)));
  }
  EXPECT_EQ(serve_asset(table, svg).content_type, "image/svg+xml");
  EXPECT_EQ(serve_asset(table, "/tessmerel.ico").content_type, "image/x-icon");
  EXPECT_EQ(serve_asset(table, js).content_type, "text/javascript");
}

TEST_F(BuiltTable, IndexPolicyPinsTheServedScriptAndTheOneInlineScript) {
  ServedAsset index = serve_asset(table, "/index.html");
  ASSERT_EQ(index.status, 200);
  ASSERT_TRUE(index.content_security_policy.has_value());
  auto policy = parse_policy(*index.content_security_policy);

  // every directive but script-src is the production policy as it stands
  const ContentSecurityPolicy production = production_csp();
  // Compared before the loop, because policy[name] inserts an empty entry for a missing directive
  // and would change the size.
  EXPECT_EQ(policy.size(), production.size());
  for (auto& [name, sources] : production) {
    // script-src is skipped because serving adds hashes to it; it is compared in full at the end
    // of the test.
    if (name == "script-src") continue;
    std::vector<std::string> expected;
    std::istringstream words(sources);
    for (std::string w; words >> w;) expected.push_back(w);
    EXPECT_EQ(policy[name], expected) << name;
  }

  const std::string js = path_like("/assets/index-", ".js");
  ServedAsset script = serve_asset(table, js);
  // A script that could not be read would be answered with /index.html and status 200, so the path
  // is what proves that script.body is the script.
  ASSERT_EQ(script.path, js);
  const std::string html = text_of(index.body);
  EXPECT_NE(html.find(js), std::string::npos) << "the page names its script";
  EXPECT_NE(html.find(path_like("/assets/index-", ".css")), std::string::npos) << "the page names its stylesheet";

  auto scripts = embed::inline_scripts(html);
  ASSERT_EQ(scripts.size(), 1u);
  // The hashes are taken over the decoded bytes, as a browser hashes what it receives after
  // decompression. The script file comes before the inline script.
  EXPECT_EQ(policy["script-src"],
            (std::vector<std::string>{"'self'", sha256_source(script.body), sha256_source(bytes_of(scripts[0]))}));
  for (const CspHash& h : table.script_hashes("/index.html")) EXPECT_EQ(h.source.size(), 53u);
}

TEST(Policies, DevelopmentPolicyDiffersOnlyWhereItShould) {
  const ContentSecurityPolicy dev = development_csp();
  // The production header expected for small_site has ten directives; without the three named
  // below, seven remain.
  EXPECT_EQ(dev.size(), 7u);
  EXPECT_EQ(dev.at("connect-src"), "ipc: http://ipc.localhost ws://localhost:1420");
  for (const char* absent : {"font-src", "form-action", "frame-ancestors"}) EXPECT_FALSE(dev.count(absent)) << absent;
  // With an empty hash list, script-src keeps just its configured source.
  EXPECT_EQ(csp_header_value(dev, {}),
            "base-uri 'none'; connect-src ipc: http://ipc.localhost ws://localhost:1420; default-src 'self'; "
            "img-src 'self' data:; object-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'");
  const ContentSecurityPolicy prod = production_csp();
  EXPECT_EQ(prod.at("script-src"), "'self'") << "no unsafe-inline for scripts";
}

}  // namespace
}  // namespace tessmerel::config
