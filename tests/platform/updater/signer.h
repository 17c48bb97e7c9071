#pragma once
// A minisign signer for tests, over libsodium: makes key pairs at test time and writes key
// and signature files in minisign's format ("Ed" or the prehashed "ED" form, any trusted
// comment). No private key is ever kept in the repository.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessmerel::testing {

class TestSigner {
 public:
  TestSigner();  // a fresh key pair with a random key id

  // The key file ("untrusted comment: …\n<base64 key>\n") and the updater's form of it
  // (base64 of the whole file).
  std::string public_key_file() const;
  std::string public_key_config() const;

  struct Options {
    bool prehashed = true;                  // "ED"; false gives the legacy "Ed"
    std::string trusted_comment = "timestamp:1\tfile:build";
    std::string untrusted_comment = "signature from a test key";
  };
  // The signature file's text, and the manifest's form (base64 of it).
  std::string sign_file_text(std::string_view bytes, const Options& options) const;
  std::string sign(std::string_view bytes, const Options& options) const;

  // Overrides the key id written into key and signatures (a key id that lies).
  void set_key_id(const std::array<std::uint8_t, 8>& id) { key_id_ = id; }
  const std::array<std::uint8_t, 8>& key_id() const { return key_id_; }

 private:
  std::array<std::uint8_t, 32> public_{};
  std::array<std::uint8_t, 64> secret_{};
  std::array<std::uint8_t, 8> key_id_{};
};

std::string base64(std::string_view bytes);
std::string unbase64(std::string_view text);

}  // namespace tessmerel::testing
