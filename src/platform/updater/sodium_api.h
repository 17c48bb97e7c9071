#pragma once
// libsodium, loaded when the updater first checks a signature or hashes a download rather than
// with the program: every start would otherwise map it and look every symbol of the start up
// past it, while the updater needs it seconds after the start at the earliest. The functions
// the updater uses, resolved from "libsodium.so.23" (the library's stable name); the header
// gives the types and sizes only.
#include <sodium.h>

#include <string>

namespace tessmerel::platform::updater {

struct SodiumApi {
  int (*base642bin)(unsigned char*, std::size_t, const char*, std::size_t, const char*, std::size_t*, const char**,
                    int);
  char* (*bin2hex)(char*, std::size_t, const unsigned char*, std::size_t);
  void (*randombytes_buf)(void*, std::size_t);
  int (*generichash_init)(crypto_generichash_state*, const unsigned char*, std::size_t, std::size_t);
  int (*generichash_update)(crypto_generichash_state*, const unsigned char*, unsigned long long);
  int (*generichash_final)(crypto_generichash_state*, unsigned char*, std::size_t);
  int (*sign_verify_detached)(const unsigned char*, const unsigned char*, unsigned long long, const unsigned char*);
};

// The library, loaded and initialised on the first call (once per process; thread-safe), or
// nullptr when it cannot be loaded or started; `why` then says why (the loader's words).
const SodiumApi* sodium_api(std::string* why = nullptr);

// `n` bytes as lower-case hex digits.
std::string sodium_hex(const SodiumApi& api, const unsigned char* p, std::size_t n);

// `bytes` random bytes as hex digits: a name for a temporary file no other run picks.
std::string sodium_random_hex(const SodiumApi& api, std::size_t bytes);

}  // namespace tessmerel::platform::updater
