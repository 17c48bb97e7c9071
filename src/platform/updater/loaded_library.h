#pragma once
// A library the updater loads when it first needs it rather than with the program, kept for the
// life of the process (transfers and checks may run on any thread until the end).
#include <dlfcn.h>

#include <mutex>
#include <optional>
#include <string>

namespace tessmerel::platform::updater {

// The library by its stable name (e.g. "libcurl.so.4"), or nullptr with `why` set to the
// loader's words.
inline void* open_library(const char* name, std::string& why) {
  void* lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* e = ::dlerror();
    why = e ? e : std::string(name) + " cannot be loaded";
  }
  return lib;
}

// `out` set to the function `symbol` of `lib` (named `name`); false, with `why` set if it is
// still empty, when the library has no such function.
template <class F>
bool resolve(void* lib, const char* name, const char* symbol, F& out, std::string& why) {
  out = reinterpret_cast<F>(::dlsym(lib, symbol));
  if (!out && why.empty()) why = std::string(name) + " has no " + symbol;
  return out != nullptr;
}

// A library's functions once loaded, or why they are not.
template <class Api>
struct LoadedApi {
  std::optional<Api> api;
  std::string why;
};

// The functions `load` finds, loaded on the first call for the life of the process (from any
// thread); nullptr with `why` set when they could not be.
template <class Api>
const Api* load_once(LoadedApi<Api> (*load)(), std::string* why) {
  static std::once_flag once;
  static LoadedApi<Api> loaded;
  std::call_once(once, [load] { loaded = load(); });
  if (!loaded.api && why) *why = loaded.why;
  return loaded.api ? &*loaded.api : nullptr;
}

}  // namespace tessmerel::platform::updater
