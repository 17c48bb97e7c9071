#pragma once
// Minisign signatures, checked with libsodium.
//
// Public key: "Ed" + 8-byte key id + 32-byte Ed25519 key, base64 (the second line of a key
// file). The updater's configured key is the base64 of the whole key file; the bare key
// line is accepted too.
//
// Signature file, four lines: an untrusted comment; base64 of the algorithm ("Ed" signs the
// bytes themselves, "ED" their BLAKE2b-512 hash) + key id + 64-byte signature; "trusted
// comment: " and its text; base64 of the global signature over signature ‖ trusted comment.
// Both signatures must verify: without the global one a forged trusted comment (and the
// version it names) would pass.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/updater/errors.h"

namespace tessmerel::platform::updater {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// What a verified file is: its trusted comment and a BLAKE2b-256 digest (hex) of its bytes,
// for checking a copy later.
struct Verified {
  std::string trusted_comment;
  std::string digest;
};

// The configured "pubkey" text (base64 of a key file, or the bare key line).
Outcome<PublicKey> parse_public_key(std::string_view text);

// The manifest's "signature" text: base64 of the whole signature file.
Outcome<Signature> parse_signature(std::string_view base64_text);
// The signature file's own text.
Outcome<Signature> parse_signature_file(std::string_view text);

// Verifies the file against the key and the signature (both signatures), streaming it.
Outcome<Verified> verify_file(const PublicKey& key, const Signature& sig, const std::filesystem::path& file);
// The same over bytes in memory.
Outcome<Verified> verify_bytes(const PublicKey& key, const Signature& sig, std::string_view bytes);

// The `version:<v>` field of a tab-separated trusted comment, if any.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// BLAKE2b-256 of a file, hex; an Io error when it cannot be read.
Outcome<std::string> file_digest(const std::filesystem::path& file);

}  // namespace tessmerel::platform::updater
