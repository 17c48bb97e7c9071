#pragma once
// The built-in configuration record of the application.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/assets.h"
#include "config/csp.h"
#include "config/paths.h"
#include "config/permissions.h"
#include "config/semver.h"

namespace tessmerel::config {

inline constexpr std::string_view kVersion = "1.2.4";
inline constexpr std::string_view kLinkScheme = "tessmerel";
inline constexpr std::string_view kReleasesHost = "releases.tessmerel.dev";
inline constexpr std::string_view kUpdaterEndpoint = "https://releases.tessmerel.dev/desktop/stable/latest.json";
// Replaces the built-in update-signing public key at run time; a test-only switch (see
// config/test_switches.h): other builds verify updates against the built-in key only.
inline constexpr std::string_view kUpdaterPubkeyEnv = "TESSMEREL_UPDATER_PUBKEY";
// The built-in minisign public key (base64 of the two-line public key file).
extern const std::string_view kBuiltinUpdaterPubkey;

// An image as 4 bytes a pixel (red, green, blue, alpha), rows from top to bottom.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4
};

// Service name → that service's settings ("deep-link", "updater").
using PluginConfig = std::map<std::string, nlohmann::json>;

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<std::string> windows;  // empty: every window is created by code
  ContentSecurityPolicy csp;
  ContentSecurityPolicy dev_csp;  // kept for completeness; never used by this build
  std::vector<std::string> capabilities;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  PluginConfig plugins;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  AppConfig config;
  PackageInfo package_info;
  std::optional<RgbaImage> default_window_icon;
  EmbeddedAssetTable assets;
  RuntimeAuthority runtime_authority;

  // "1.2.4": the running application's version as text.
  std::string version_text() const { return package_info.version.to_string(); }
};

// The link-scheme and update service blocks. `pubkey` is the updater key to record.
PluginConfig build_plugin_config(std::string_view pubkey);

// The updater key the record carries: $TESSMEREL_UPDATER_PUBKEY when set (even when empty) in
// a build with test switches, else the built-in key.
std::string updater_pubkey_from_environment();

// The update-signing key of a record: "updater" → "pubkey" when it is a text, else nothing.
std::optional<std::string> updater_pubkey(const PluginConfig& plugins);

// True when the updater key is usable: a non-empty text not beginning with "TODO".
bool updates_configured(const PluginConfig& plugins);

// Builds the whole record; reads nothing from disk and cannot fail (a failed icon leaves
// `default_window_icon` absent).
AppContext generated_context(EmbeddedAssetTable assets);

// Runs `build` on a new thread with an 8 MiB (8,388,608-byte) stack and waits for it.
// The thread cannot be created → "unable to create thread with 8MiB stack: <error>" on
// standard error and abort. `build` throws → a one-line message on standard error saying
// the generated context failed during creation, and exit code 101.
AppContext run_on_big_stack(const std::function<AppContext()>& build);

// run_on_big_stack(generated_context(assets)): what start-up calls.
AppContext build_context_on_big_stack(EmbeddedAssetTable assets);

// The window icon at the size this program uses on Linux (the 128×128 PNG as is, so the
// window manager scales down from a sharp image); nothing on failure, with a warning only
// when the log target "tessmerel_desktop_lib::config" already exists.
std::optional<RgbaImage> load_default_window_icon();

// Decodes a PNG (or any image gdk-pixbuf reads) into RGBA; an image without an alpha
// channel becomes fully opaque. On failure returns nothing and sets `error` when given.
std::optional<RgbaImage> decode_icon_image(std::span<const std::uint8_t> bytes, std::string* error = nullptr);

}  // namespace tessmerel::config
