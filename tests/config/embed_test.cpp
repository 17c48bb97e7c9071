/*
 * Exercises the steps that turn a built page folder into an embedded table: finding inline script
 * bodies in HTML, hashing them as CSP sources, collecting the folder and matching the page against
 * its files. The first tests work on plain strings. The fixture tests write a small but complete
 * folder, break one thing at a time and expect EmbedError. The last test runs the real tool as a
 * child process and checks its exit code, message and output file. libsodium has to be initialised
 * before hashing, so the hash test and the fixture both do that first.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "embed.h"

namespace tessmerel::embed {
namespace {

namespace fs = std::filesystem;

TEST(InlineScripts, FindsScriptsWithoutSrcExactlyAsWritten) {
  struct Case {
    std::string_view html;
    std::vector<std::string> scripts;
  };
  // Some cases are near misses. The > inside data-x='a>b' must not end the tag, or the src after
  // it would be lost; data-src is not src, so that body still counts. An empty element gives one
  // empty string, not an empty list.
  const Case cases[] = {
      {"<script>a()</script>", {"a()"}},
      {"<SCRIPT type=\"text/javascript\">\n  b();\n</SCRIPT >", {"\n  b();\n"}},
      {"<script type=module src=/assets/x.js></script><script>c</script>", {"c"}},
      {"<script data-x='a>b' src=\"/x.js\"></script>", {}},
      {"<script data-src=\"/x.js\">d</script>", {"d"}},
      {"<script SRC=\"/x.js\"></script>", {}},
      {"<!-- <script>old()</script> --><script>e</script>", {"e"}},
      {"<scripts>not a script</scripts>", {}},
      {"<script></script>", {""}},
      {"<script>if (a < b) x = '</scr' + 'ipt>';</script>", {"if (a < b) x = '</scr' + 'ipt>';"}},
      {"<p>no scripts</p>", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.html));
    EXPECT_EQ(inline_scripts(c.html), c.scripts);
  }
}

TEST(InlineScripts, UnclosedElementsAreErrors) {
  EXPECT_THROW(inline_scripts("<script>never closed"), EmbedError);
  // Here the text ends inside the start tag itself, even though a script with src would not be
  // reported.
  EXPECT_THROW(inline_scripts("<script src=\"/x.js\""), EmbedError);
}

TEST(HashSource, IsTheBase64OfTheSha256Digest) {
  // sodium_init returns 0 the first time and 1 when already initialised; only a negative result is
  // a failure.
  ASSERT_GE(sodium_init(), 0);
  // SHA-256 of the empty text and of "abc" (well-known digests)
  EXPECT_EQ(sha256_csp_source(std::string_view("")), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(sha256_csp_source(std::string_view("abc")), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

// A dist folder written by a test.
class DistFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    // The process id and test name keep tests that run at the same time out of each other's
    // folder.
    root = fs::path(::testing::TempDir()) /
           ("tessmerel-dist-" + std::to_string(::getpid()) + "-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root);
    fs::create_directories(root / "assets");
    write("assets/index-AbCd1234.js", "console.log('page')");
    write("assets/index-EfGh5678.css", "body{margin:0}");
    write("assets/tessmerel-wordmark-mono-ink-IjKl9012.svg", "<svg/>");
    // The length is given because the literal starts with a NUL: read as a C string it would be
    // empty, and the test that expects 4 bytes would fail.
    write("tessmerel.ico", std::string("\0\0\1\0", 4));
    write_index("<script>theme()</script>");
  }
  void TearDown() override { fs::remove_all(root); }

  void write(const std::string& rel, std::string_view content) {
    // The temporary stream closes at the end of the statement, so the content is on disk before a
    // test reads it. The parent folder must exist already.
    std::ofstream(root / rel, std::ios::binary) << content;
  }
  // Replaces the whole page. The script with src and the stylesheet link stay the same, so tests
  // vary only the inline scripts.
  void write_index(std::string_view scripts) {
    write("index.html", "<!doctype html><html><head>" + std::string(scripts) +
                            "<script type=\"module\" crossorigin src=\"/assets/index-AbCd1234.js\"></script>"
                            "<link rel=\"stylesheet\" href=\"/assets/index-EfGh5678.css\"></head><body></body></html>");
  }

  // The shell creates stderr.txt inside the scanned folder before the tool starts, so a successful
  // run also relies on extra files being tolerated. Each run overwrites it, so tool_stderr() gives
  // the latest run only.
  int run_tool(const fs::path& out) {
    std::string cmd = std::string(TESSMEREL_EMBED_TOOL) + " --dist '" + root.string() + "' --icon '" +
                      (fs::path(TESSMEREL_SOURCE_DIR) / "icons/128x128.png").string() + "' --out '" + out.string() +
                      "' 2>'" + (root / "stderr.txt").string() + "'";
    int status = std::system(cmd.c_str());
    // std::system returns a wait status, not the exit code, so it must be decoded. -1 stands for a
    // run that did not exit normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string tool_stderr() {
    std::ifstream in(root / "stderr.txt");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path root;
};

TEST_F(DistFolder, CollectsTheFiveFilesInTableOrderAndHashesThem) {
  // A file outside the table is listed in `ignored` and does not make the collection fail.
  write("robots.txt", "x");
  DistContents d = collect_dist(root);
  ASSERT_EQ(d.files.size(), 5u);
  EXPECT_EQ(d.files[0].path, "/index.html");
  EXPECT_EQ(d.files[1].path, "/assets/index-AbCd1234.js");
  EXPECT_EQ(d.files[2].path, "/assets/index-EfGh5678.css");
  EXPECT_EQ(d.files[3].path, "/assets/tessmerel-wordmark-mono-ink-IjKl9012.svg");
  EXPECT_EQ(d.files[4].path, "/tessmerel.ico");
  EXPECT_EQ(d.files[4].bytes.size(), 4u);
  EXPECT_EQ(d.ignored, std::vector<std::string>{"/robots.txt"});

  PageHashes h = compute_hashes(d);
  // The first hash covers the bytes of the script file, the second only the text between the
  // inline tags.
  EXPECT_EQ(h.global_script, sha256_csp_source(std::string_view("console.log('page')")));
  EXPECT_EQ(h.index_inline, sha256_csp_source(std::string_view("theme()")));
}

TEST_F(DistFolder, RefusesPagesWithoutExactlyOneInlineScript) {
  for (std::string_view scripts : {"", "<script>a()</script><script>b()</script>"}) {
    SCOPED_TRACE(std::string(scripts));
    write_index(scripts);
    // Collecting succeeds for both pages; the inline scripts are counted in compute_hashes. The
    // page's script with src does not count, so these pages have zero and two.
    DistContents d = collect_dist(root);
    try {
      compute_hashes(d);
      ADD_FAILURE() << "accepted";
    } catch (const EmbedError& e) {
      EXPECT_NE(std::string(e.what()).find("exactly one inline script"), std::string::npos) << e.what();
    }
  }
}

TEST_F(DistFolder, RefusesMissingDuplicateOrUnnamedFiles) {
  write("assets/index-Other000.js", "x");
  EXPECT_THROW(collect_dist(root), EmbedError);  // two page scripts
  // Undone before the icon is removed, so the next failure can only come from the icon.
  fs::remove(root / "assets/index-Other000.js");
  fs::remove(root / "tessmerel.ico");
  EXPECT_THROW(collect_dist(root), EmbedError);  // no icon
  write("tessmerel.ico", "x");
  // the page names a script of another build
  write("index.html", "<script>t()</script><script src=\"/assets/index-Old00000.js\"></script>"
                      "<link href=\"/assets/index-EfGh5678.css\">");
  // The folder is complete again, so collecting passes. That the page names a file which is not
  // there shows only when the hashes are computed.
  DistContents d = collect_dist(root);
  EXPECT_THROW(compute_hashes(d), EmbedError);
  EXPECT_THROW(collect_dist(root / "missing"), EmbedError);
}

TEST_F(DistFolder, ToolWritesTheTableOrFailsTheBuildWithAMessage) {
  const fs::path out = root / "generated.cpp";
  ASSERT_EQ(run_tool(out), 0) << tool_stderr();
  std::ifstream in(out);
  std::string source{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_NE(source.find("\"/assets/index-AbCd1234.js\""), std::string::npos);
  EXPECT_NE(source.find(sha256_csp_source(std::string_view("theme()"))), std::string::npos);
  EXPECT_NE(source.find("embedded_asset_table()"), std::string::npos);

  // Without this, the table of the good run would still be there for the last check to find.
  fs::remove(out);
  write_index("<script>a()</script><script>b()</script>");
  EXPECT_EQ(run_tool(out), 1);
  EXPECT_NE(tool_stderr().find("exactly one inline script"), std::string::npos) << tool_stderr();
  EXPECT_FALSE(fs::exists(out)) << "no table is left behind";
}

}  // namespace
}  // namespace tessmerel::embed
