/*
 * Loads libsodium at run time and offers its functions as a table, with helpers for hex text and
 * random names. The table is published after every symbol is found and sodium_init has succeeded,
 * so callers never see a partly filled one.
 */
#include "platform/updater/sodium_api.h"

#include <vector>

#include "platform/updater/loaded_library.h"

namespace tessmerel::platform::updater {
namespace {

constexpr const char* kLibrary = "libsodium.so.23";

LoadedApi<SodiumApi> load() {
  LoadedApi<SodiumApi> l;
  void* lib = open_library(kLibrary, l.why);
  if (!lib) return l;
  int (*init)() = nullptr;
  SodiumApi a{};
  // The chain stops at the first missing symbol, and its name ends up in the reason.
  bool ok = resolve(lib, kLibrary, "sodium_init", init, l.why) && resolve(lib, kLibrary, "sodium_base642bin", a.base642bin, l.why) &&
            resolve(lib, kLibrary, "sodium_bin2hex", a.bin2hex, l.why) &&
            resolve(lib, kLibrary, "randombytes_buf", a.randombytes_buf, l.why) &&
            resolve(lib, kLibrary, "crypto_generichash_init", a.generichash_init, l.why) &&
            resolve(lib, kLibrary, "crypto_generichash_update", a.generichash_update, l.why) &&
            resolve(lib, kLibrary, "crypto_generichash_final", a.generichash_final, l.why) &&
            resolve(lib, kLibrary, "crypto_sign_verify_detached", a.sign_verify_detached, l.why);
  if (!ok) return l;
  // sodium_init returns 1 when the library was already initialised, so just negative values are
  // failures.
  if (init() < 0) {
    l.why = std::string(kLibrary) + " could not start";
    return l;
  }
  l.api = a;
  return l;
}

}  // namespace

// The outcome is kept, so a failed load isn't retried within the process.
const SodiumApi* sodium_api(std::string* why) { return load_once(&load, why); }

std::string sodium_hex(const SodiumApi& api, const unsigned char* p, std::size_t n) {
  // bin2hex also writes a terminating zero: 32 bytes need 65 characters, and the last is dropped.
  std::string out(n * 2 + 1, '\0');
  api.bin2hex(out.data(), out.size(), p, n);
  out.pop_back();
  return out;
}

std::string sodium_random_hex(const SodiumApi& api, std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  api.randombytes_buf(raw.data(), raw.size());
  return sodium_hex(api, raw.data(), raw.size());
}

}  // namespace tessmerel::platform::updater
