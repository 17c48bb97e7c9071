/*
 * Checks the application context: the identity, policies, permissions and plugin settings from
 * generated_context, the updater key, the window icon and the thread on which the context is
 * built. Tests that depend on the updater key first create a PubkeyEnv, which fixes the
 * environment variable before generated_context runs and puts the old state back at the end of the
 * scope. The icon tests feed decode_icon_image with images made on the spot, and the last tests
 * cover both a result and an exception coming out of run_on_big_stack.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sodium.h>

#include <cstdlib>

#include "config/context.h"
#include "config/test_switches.h"

namespace tessmerel::config {
namespace {

// Scoped change of the updater key variable. A null value removes the variable, which differs from
// setting it to an empty text. The destructor restores the earlier value, or removes the variable
// if there was none, so tests do not affect each other.
class PubkeyEnv {
 public:
  explicit PubkeyEnv(const char* value) {
    // The old value is copied into a string because the pointer from getenv may become invalid
    // once setenv or unsetenv is called.
    if (const char* old = std::getenv("TESSMEREL_UPDATER_PUBKEY")) saved_ = old;
    if (value) ::setenv("TESSMEREL_UPDATER_PUBKEY", value, 1);
    else ::unsetenv("TESSMEREL_UPDATER_PUBKEY");
  }
  ~PubkeyEnv() {
    if (saved_) ::setenv("TESSMEREL_UPDATER_PUBKEY", saved_->c_str(), 1);
    else ::unsetenv("TESSMEREL_UPDATER_PUBKEY");
  }

 private:
  std::optional<std::string> saved_;
};

// Strict decoding: no characters are skipped, so a line break inside the text is an error. Failure
// gives an empty vector, which callers notice through their size checks.
std::vector<std::uint8_t> from_base64(std::string_view text) {
  // Decoded data is shorter than its base64 text, so the text length is a sufficient buffer size;
  // the vector is cut to the real length afterwards.
  std::vector<std::uint8_t> out(text.size());
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return {};
  }
  out.resize(len);
  return out;
}

TEST(GeneratedContext, CarriesIdentityVersionPoliciesAndPermissions) {
  // Without this, a key set in the environment of the test run could end up in the context.
  PubkeyEnv env(nullptr);
  AppContext ctx = generated_context(embedded_asset_table());
  EXPECT_EQ(ctx.config.product_name, "Tessmerel");
  EXPECT_EQ(ctx.config.identifier, "io.tessmerel.workbench");
  EXPECT_EQ(ctx.config.version, "1.2.4");
  EXPECT_EQ(ctx.package_info.version, *SemVer::parse("1.2.4"));
  EXPECT_TRUE(ctx.package_info.version.pre.empty());
  EXPECT_TRUE(ctx.package_info.version.build.empty());
  EXPECT_EQ(ctx.version_text(), "1.2.4");
  EXPECT_EQ(ctx.package_info.name, ctx.config.product_name);
  EXPECT_EQ(ctx.package_info.package_name, "tessmerel-desktop");
  EXPECT_EQ(ctx.package_info.description.size(), 96u);
  EXPECT_TRUE(ctx.config.windows.empty());
  EXPECT_EQ(ctx.config.capabilities, std::vector<std::string>{"shell-pages"});
  EXPECT_EQ(ctx.config.csp, production_csp());
  EXPECT_EQ(ctx.config.dev_csp, development_csp());
  EXPECT_EQ(ctx.runtime_authority.allowed_commands.size(), 33u);
  EXPECT_EQ(ctx.assets.list_assets().size(), 5u);
  EXPECT_TRUE(ctx.assets.get_asset("/index.html").has_value());
}

TEST(GeneratedContext, PluginBlocksAsTheServicesReadThem) {
  PubkeyEnv env(nullptr);
  const PluginConfig plugins = generated_context({}).config.plugins;
  ASSERT_EQ(plugins.size(), 2u);
  EXPECT_EQ(plugins.at("deep-link").dump(), R"({"desktop":{"schemes":["tessmerel"]}})");
  const nlohmann::json& updater = plugins.at("updater");
  EXPECT_EQ(updater.at("endpoints"), nlohmann::json::array({"https://releases.tessmerel.dev/desktop/stable/latest.json"}));
  EXPECT_EQ(updater.at("requireSignedVersion"), true);
  // The count catches an added or lost setting; the value of the key is compared through
  // updater_pubkey in a later test.
  EXPECT_EQ(updater.size(), 3u);
  EXPECT_TRUE(updates_configured(plugins));
}

TEST(GeneratedContext, BuiltInKeyIsAMinisignPublicKeyFile) {
  ASSERT_GE(sodium_init(), 0);
  std::string_view key = kBuiltinUpdaterPubkey;
  // 152 characters are 38 groups of four, each giving three bytes, hence the 114 bytes below and
  // no padding at the end.
  ASSERT_EQ(key.size(), 152u);
  EXPECT_NE(key.back(), '=');
  std::vector<std::uint8_t> file = from_base64(key);
  ASSERT_EQ(file.size(), 114u);
  std::string text(file.begin(), file.end());
  // Layout of the 114 bytes: 56 characters of comment, a line break at 56, 56 characters of base64
  // from 57 to 112, and a line break at 113.
  ASSERT_EQ(text[56], '\n');
  ASSERT_EQ(text[113], '\n');
  const std::string comment = text.substr(0, 56);
  ASSERT_TRUE(comment.starts_with("untrusted comment: "));
  const std::string key_id_hex = comment.substr(40);  // 16 upper-case hex digits
  ASSERT_EQ(key_id_hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);

  // 56 base64 characters give 42 bytes: two for the algorithm, eight for the key id and 32 for the
  // public key.
  std::vector<std::uint8_t> raw = from_base64(text.substr(57, 56));
  ASSERT_EQ(raw.size(), 42u);
  EXPECT_EQ(raw[0], 'E');
  EXPECT_EQ(raw[1], 'd');
  // the key id is stored least significant byte first
  std::uint64_t id = 0;
  // Starts with raw[9], the most significant byte, and ends with raw[2]. If raw[2] is 0x34, raw[3]
  // is 0x12 and the others are 0, the id is 0x1234.
  for (int i = 7; i >= 0; --i) id = (id << 8) | raw[2 + i];
  EXPECT_EQ(id, std::stoull(key_id_hex, nullptr, 16));
}

TEST(GeneratedContext, UpdaterKeyCanBeReplacedFromTheEnvironment) {
  if (!test_switches_enabled()) GTEST_SKIP() << "a build without test switches ignores the variable";
  {
    PubkeyEnv env("UExBQ0VIT0xERVI=");
    EXPECT_EQ(updater_pubkey(generated_context({}).config.plugins), "UExBQ0VIT0xERVI=");
  }
  {
    // A text that is not a key still replaces the built-in one, so updates count as not configured
    // instead of quietly using the built-in key.
    PubkeyEnv env("TODO: set the release key");
    EXPECT_FALSE(updates_configured(generated_context({}).config.plugins));
  }
  {
    PubkeyEnv env("");
    EXPECT_FALSE(updates_configured(generated_context({}).config.plugins));
  }
  {
    PubkeyEnv env(nullptr);
    EXPECT_EQ(updater_pubkey(generated_context({}).config.plugins), std::string(kBuiltinUpdaterPubkey));
  }
  PluginConfig odd;
  // A key of the wrong JSON type is treated as absent and must not throw.
  odd["updater"] = {{"pubkey", 42}};
  EXPECT_FALSE(updater_pubkey(odd).has_value());
  EXPECT_FALSE(updates_configured(PluginConfig{}));
}

TEST(WindowIcon, DefaultIconIsTheApplicationsPngAsRgba) {
  auto icon = load_default_window_icon();
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->width, 128u);
  EXPECT_EQ(icon->height, 128u);
  ASSERT_EQ(icon->pixels.size(), 128u * 128u * 4u);
  // the rounded corner is transparent, the middle of the tile opaque
  EXPECT_EQ(icon->pixels[3], 0);
  // Row 64, column 20: (8192 + 20) * 4 = 32848 is the offset of the red byte, and alpha is three
  // bytes further on.
  const std::size_t centre = (64 * 128 + 20) * 4;
  EXPECT_EQ(icon->pixels[centre + 3], 255);
}

TEST(WindowIcon, ImagesWithoutAlphaBecomeOpaqueAndKeepTheirColours) {
  // Three RGB pixels take 9 bytes, and gdk-pixbuf pads its rows to a multiple of four, so a
  // decoder that ignored the row stride would read padding into the second row.
  GdkPixbuf* rgb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 3, 2);
  ASSERT_NE(rgb, nullptr);
  // The fill value is read as RGBA; its last byte, 00, has no effect because this pixbuf has no
  // alpha channel.
  gdk_pixbuf_fill(rgb, 0x10203000);
  gchar* png = nullptr;
  gsize size = 0;
  ASSERT_TRUE(gdk_pixbuf_save_to_buffer(rgb, &png, &size, "png", nullptr, nullptr));
  g_object_unref(rgb);
  auto image = decode_icon_image(std::span(reinterpret_cast<const std::uint8_t*>(png), size));
  // The PNG buffer is released before the checks, so the decoded image has to own its pixels.
  g_free(png);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->width, 3u);
  EXPECT_EQ(image->height, 2u);
  ASSERT_EQ(image->pixels.size(), 24u);
  for (std::size_t i = 0; i < 24; i += 4) {
    EXPECT_EQ(image->pixels[i], 0x10);
    EXPECT_EQ(image->pixels[i + 1], 0x20);
    EXPECT_EQ(image->pixels[i + 2], 0x30);
    EXPECT_EQ(image->pixels[i + 3], 0xff);
  }
}

TEST(WindowIcon, UndecodableBytesGiveNothingWithAReason) {
  // Starts with the valid eight-byte PNG signature, so the format is recognised and the failure
  // comes from the content after it.
  const std::uint8_t garbage[] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3};
  for (std::span<const std::uint8_t> bytes : {std::span<const std::uint8_t>(garbage), std::span<const std::uint8_t>()}) {
    // Declared inside the loop so that the message of the first input cannot satisfy the check for
    // the second.
    std::string error;
    EXPECT_FALSE(decode_icon_image(bytes, &error).has_value());
    EXPECT_FALSE(error.empty());
  }
}

TEST(BigStack, BuildsTheRecordOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  bool other_thread = false;
  const pthread_t caller = pthread_self();
  // The lambda writes stack and other_thread from the new thread; they can be read below because
  // the call returns its result after the lambda has finished.
  AppContext ctx = run_on_big_stack([&] {
    pthread_attr_t attr;
    // Asks for the attributes of the running thread. If the call fails, stack stays 0 and the size
    // check below reports it.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    other_thread = !pthread_equal(caller, pthread_self());
    AppContext c;
    c.config.product_name = "built";
    return c;
  });
  EXPECT_EQ(ctx.config.product_name, "built");
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, 8u * 1024 * 1024);

  AppContext full = build_context_on_big_stack(embedded_asset_table());
  EXPECT_EQ(full.version_text(), "1.2.4");
  EXPECT_EQ(full.assets.list_assets().size(), 5u);
}

TEST(BigStackDeathTest, AFailureWhileBuildingEndsTheProgramWithCode101) {
  // The threadsafe style runs the test program anew for the child process instead of continuing
  // after a bare fork, which matters for code that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exception must not reach the caller: the process ends with code 101 and the exception text
  // follows the fixed message on standard error.
  EXPECT_EXIT(run_on_big_stack([]() -> AppContext { throw std::runtime_error("icon table broken"); }),
              ::testing::ExitedWithCode(101), "generated context failed during creation: icon table broken");
}

}  // namespace
}  // namespace tessmerel::config
