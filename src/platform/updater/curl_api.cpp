#include "platform/updater/curl_api.h"

#include <dlfcn.h>

#include <mutex>
#include <optional>

namespace tessmerel::platform::updater {
namespace {

constexpr const char* kLibrary = "libcurl.so.4";

struct Loaded {
  std::optional<CurlApi> api;
  std::string why;
};

template <class F>
bool resolve(void* lib, const char* name, F& out, std::string& why) {
  out = reinterpret_cast<F>(::dlsym(lib, name));
  if (!out && why.empty()) why = std::string(kLibrary) + " has no " + name;
  return out != nullptr;
}

Loaded load() {
  Loaded l;
  // Kept for the life of the process: transfers may run on any thread until the end.
  void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* e = ::dlerror();
    l.why = e ? e : std::string(kLibrary) + " cannot be loaded";
    return l;
  }
  CurlApi a{};
  bool ok = resolve(lib, "curl_global_init", a.global_init, l.why) &&
            resolve(lib, "curl_easy_init", a.easy_init, l.why) &&
            resolve(lib, "curl_easy_cleanup", a.easy_cleanup, l.why) &&
            resolve(lib, "curl_easy_setopt", a.easy_setopt, l.why) &&
            resolve(lib, "curl_easy_getinfo", a.easy_getinfo, l.why) &&
            resolve(lib, "curl_easy_perform", a.easy_perform, l.why) &&
            resolve(lib, "curl_easy_strerror", a.easy_strerror, l.why) &&
            resolve(lib, "curl_slist_append", a.slist_append, l.why) &&
            resolve(lib, "curl_slist_free_all", a.slist_free_all, l.why) &&
            resolve(lib, "curl_url", a.url, l.why) && resolve(lib, "curl_url_cleanup", a.url_cleanup, l.why) &&
            resolve(lib, "curl_url_set", a.url_set, l.why) && resolve(lib, "curl_url_get", a.url_get, l.why) &&
            resolve(lib, "curl_url_strerror", a.url_strerror, l.why) && resolve(lib, "curl_free", a.free, l.why);
  if (!ok) return l;
  if (CURLcode rc = a.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    l.why = std::string(kLibrary) + " could not start (" + a.easy_strerror(rc) + ")";
    return l;
  }
  l.api = a;
  return l;
}

}  // namespace

const CurlApi* curl_api(std::string* why) {
  static std::once_flag once;
  static Loaded loaded;
  std::call_once(once, [] { loaded = load(); });
  if (!loaded.api && why) *why = loaded.why;
  return loaded.api ? &*loaded.api : nullptr;
}

}  // namespace tessmerel::platform::updater
