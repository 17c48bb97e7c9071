/*
 * Loads libcurl at run time and fills a table with pointers to its functions. curl_api passes
 * `load` to load_once; `load` opens the library, looks up each function and then initialises
 * libcurl. The table goes into the result only when all three steps have worked, so callers get
 * either a complete, started library or none.
 */
#include "platform/updater/curl_api.h"

#include "platform/updater/loaded_library.h"

namespace tessmerel::platform::updater {
namespace {

constexpr const char* kLibrary = "libcurl.so.4";

LoadedApi<CurlApi> load() {
  LoadedApi<CurlApi> l;
  void* lib = open_library(kLibrary, l.why);
  if (!lib) return l;
  CurlApi a{};
  // The chain stops at the first function that cannot be found, so a partly filled table is never
  // used.
  bool ok = resolve(lib, kLibrary, "curl_global_init", a.global_init, l.why) &&
            resolve(lib, kLibrary, "curl_easy_init", a.easy_init, l.why) &&
            resolve(lib, kLibrary, "curl_easy_cleanup", a.easy_cleanup, l.why) &&
            resolve(lib, kLibrary, "curl_easy_setopt", a.easy_setopt, l.why) &&
            resolve(lib, kLibrary, "curl_easy_getinfo", a.easy_getinfo, l.why) &&
            resolve(lib, kLibrary, "curl_easy_perform", a.easy_perform, l.why) &&
            resolve(lib, kLibrary, "curl_easy_strerror", a.easy_strerror, l.why) &&
            resolve(lib, kLibrary, "curl_slist_append", a.slist_append, l.why) &&
            resolve(lib, kLibrary, "curl_slist_free_all", a.slist_free_all, l.why) &&
            resolve(lib, kLibrary, "curl_url", a.url, l.why) && resolve(lib, kLibrary, "curl_url_cleanup", a.url_cleanup, l.why) &&
            resolve(lib, kLibrary, "curl_url_set", a.url_set, l.why) && resolve(lib, kLibrary, "curl_url_get", a.url_get, l.why) &&
            resolve(lib, kLibrary, "curl_url_strerror", a.url_strerror, l.why) && resolve(lib, kLibrary, "curl_free", a.free, l.why);
  if (!ok) return l;
  // Has to succeed before other libcurl calls are made; easy_strerror is already resolved and can
  // word the failure.
  if (CURLcode rc = a.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    l.why = std::string(kLibrary) + " could not start (" + a.easy_strerror(rc) + ")";
    return l;
  }
  l.api = a;
  return l;
}

}  // namespace

const CurlApi* curl_api(std::string* why) { return load_once(&load, why); }

}  // namespace tessmerel::platform::updater
