/*
 * Assembles the application's configuration record from constants, the updater key, the window
 * icon and the embedded assets, on a thread with its own stack size. build_context_on_big_stack
 * hands generated_context to run_on_big_stack; the new thread leaves either a context or an
 * exception in a job record, which the caller reads after joining. updater_pubkey and
 * updates_configured read the key back out of the plugin settings that build_plugin_config wrote.
 */
#include "config/context.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "config/test_switches.h"

namespace tessmerel::config {

#ifdef TESSMEREL_PROJECT_VERSION
// Checked only when the build defines the project version; raising one number without the other
// then stops compilation.
static_assert(std::string_view(TESSMEREL_PROJECT_VERSION) == kVersion,
              "kVersion must match the project version in CMakeLists.txt");
#endif

// Development signing key of the release feed (minisign public key file, base64). Its
// secret half is not kept in this repository; tests make their own key pairs and replace
// this one through TESSMEREL_UPDATER_PUBKEY (honoured only in builds with test switches).
const std::string_view kBuiltinUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IEEyQzVENjhFQjNCMTMxQkUKUldTK01iR3pqdGJGb2ptSWRjYjN4S085"
    "VllHU2liVWd3SEpTU2grdnlJZWRtdStNQllhR3lJTkMK";

namespace {

constexpr std::size_t kConfigStackSize = 8 * 1024 * 1024;

AppConfig build_app_config() {
  AppConfig c;
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.identifier = std::string(kIdentifier);
  c.csp = production_csp();
  c.dev_csp = development_csp();
  c.capabilities = {"shell-pages"};
  c.dev_url = "http://localhost:1420/";
  c.frontend_dist = "../dist";
  // The Linux build packages only the PNG icons; the .icns and .ico forms belong to other
  // platforms and are not produced.
  c.bundle_icons = {"icons/32x32.png", "icons/64x64.png", "icons/128x128.png", "icons/128x128@2x.png"};
  c.plugins = build_plugin_config(updater_pubkey_from_environment());
  return c;
}

PackageInfo build_package_info() {
  PackageInfo p;
  p.name = std::string(kProductName);
  // The version is a constant of the build and always parses.
  p.version = *SemVer::parse(kVersion);
  p.authors = "Tessmerel";
  p.description = "A thin desktop window over the local Tessmerel workbench and the hosted Tessmerel web workspace.";
  p.package_name = "tessmerel-desktop";
  return p;
}

// Lives on the stack of run_on_big_stack and points at its caller's function, so it stays valid
// only because that function joins the thread before returning. There is no lock: the creating
// thread does not touch the fields until after the join.
struct BigStackJob {
  const std::function<AppContext()>* build = nullptr;
  std::optional<AppContext> result;
  std::exception_ptr error;
};

void* big_stack_main(void* arg) {
  auto* job = static_cast<BigStackJob*>(arg);
  // An exception leaving a thread's start function would terminate the program, so it is stored
  // here and rethrown on the waiting thread, which can report its text.
  try {
    job->result.emplace((*job->build)());
  } catch (...) {
    job->error = std::current_exception();
  }
  return nullptr;
}

}  // namespace

// nlohmann::json turns a brace list made up entirely of name and value pairs into an object, which
// is the shape updater_pubkey looks for; an entry that is not such a pair would turn the block
// into an array.
PluginConfig build_plugin_config(std::string_view pubkey) {
  PluginConfig plugins;
  plugins["deep-link"] = {{"desktop", {{"schemes", {std::string(kLinkScheme)}}}}};
  plugins["updater"] = {
      {"endpoints", {std::string(kUpdaterEndpoint)}},
      {"pubkey", std::string(pubkey)},
      {"requireSignedVersion", true},
  };
  return plugins;
}

std::string updater_pubkey_from_environment() {
  // A replacement that is present but empty is returned as it is, not swapped for the built-in
  // key; updates_configured then gives false.
  if (auto replaced = test_switch(kUpdaterPubkeyEnv)) return *replaced;
  return std::string(kBuiltinUpdaterPubkey);
}

std::optional<std::string> updater_pubkey(const PluginConfig& plugins) {
  auto it = plugins.find("updater");
  if (it == plugins.end() || !it->second.is_object()) return std::nullopt;
  auto key = it->second.find("pubkey");
  // The type test must come before get, which throws when the value is not a string.
  if (key == it->second.end() || !key->is_string()) return std::nullopt;
  return key->get<std::string>();
}

bool updates_configured(const PluginConfig& plugins) {
  auto key = updater_pubkey(plugins);
  return key && !key->empty() && !key->starts_with("TODO");
}

AppContext generated_context(EmbeddedAssetTable assets) {
  AppContext ctx;
  ctx.config = build_app_config();
  ctx.package_info = build_package_info();
  ctx.default_window_icon = load_default_window_icon();
  ctx.assets = std::move(assets);
  ctx.runtime_authority = build_runtime_authority();
  return ctx;
}

AppContext run_on_big_stack(const std::function<AppContext()>& build) {
  BigStackJob job;
  job.build = &build;

  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  // Each step runs only if the one before it succeeded, so rc keeps the first error. The pthread
  // calls return the error number instead of setting errno, which is why strerror is given rc.
  if (rc == 0) rc = pthread_attr_setstacksize(&attr, kConfigStackSize);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, &big_stack_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s (os error %d)\n", std::strerror(rc), rc);
    std::fflush(stderr);
    std::abort();
  }
  pthread_join(thread, nullptr);

  if (job.error || !job.result) {
    std::string why = "unknown error";
    // Rethrowing is the way to reach the stored exception's message; one not derived from
    // std::exception keeps "unknown error".
    try {
      if (job.error) std::rethrow_exception(job.error);
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
    }
    std::fprintf(stderr, "the generated context failed during creation: %s\n", why.c_str());
    std::fflush(stderr);
    std::exit(101);
  }
  return std::move(*job.result);
}

AppContext build_context_on_big_stack(EmbeddedAssetTable assets) {
  // Capturing by reference is sound because the call waits for the thread. The lambda moves the
  // table out, so it must run only once, as big_stack_main does.
  return run_on_big_stack([&assets] { return generated_context(std::move(assets)); });
}

}  // namespace tessmerel::config
