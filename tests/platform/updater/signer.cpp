/*
 * Makes Ed25519 keys and writes minisign key and signature files with them. The constructor sets
 * up libsodium and fills the key pair and the key id, which the other methods read at the time of
 * the call, so an id changed through set_key_id shows in whatever is written afterwards. Signing
 * builds the four-line text first, and the manifest form is the base64 of that text.
 */
#include "platform/updater/signer.h"

#include <sodium.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

namespace tessmerel::testing {

// The encoded length counts a closing NUL, which pop_back removes: 3 bytes give a length of 5 and
// a string of 4 characters.
std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

std::string unbase64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    throw std::runtime_error("bad base64 in a test");
  out.resize(len);
  return out;
}

TestSigner::TestSigner() {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium");
  crypto_sign_keypair(public_.data(), secret_.data());
  randombytes_buf(key_id_.data(), key_id_.size());
}

std::string TestSigner::public_key_file() const {
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
  raw.append(reinterpret_cast<const char*>(public_.data()), public_.size());
  char id[17];
  std::uint64_t n = 0;
  // Reads the id as a little-endian number, last byte first: bytes 01 00 00 00 00 00 00 00 print
  // as 0000000000000001.
  for (int i = 7; i >= 0; --i) n = (n << 8) | key_id_[static_cast<std::size_t>(i)];
  std::snprintf(id, sizeof id, "%016llX", static_cast<unsigned long long>(n));
  return std::string("untrusted comment: minisign public key ") + id + "\n" + base64(raw) + "\n";
}

// The padding is dropped, while other tests pass padded text, so the parser meets both forms. The
// key file has 113 bytes, which encode to 152 characters with one "=".
std::string TestSigner::public_key_config() const {
  std::string b = base64(public_key_file());
  while (!b.empty() && b.back() == '=') b.pop_back();
  return b;
}

std::string TestSigner::sign_file_text(std::string_view bytes, const Options& options) const {
  std::vector<unsigned char> message(bytes.begin(), bytes.end());
  // The prehashed form signs the 64-byte BLAKE2b hash in place of the content.
  if (options.prehashed) {
    std::vector<unsigned char> hash(crypto_generichash_BYTES_MAX);
    crypto_generichash(hash.data(), hash.size(), message.data(), message.size(), nullptr, 0);
    message = hash;
  }
  std::array<unsigned char, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  std::string sig_line = options.prehashed ? "ED" : "Ed";
  sig_line.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
  sig_line.append(reinterpret_cast<const char*>(sig.data()), sig.size());

  // The second signature covers the first one's 64 bytes followed by the comment text without its
  // "trusted comment: " prefix. This ties the comment to this very signature.
  std::vector<unsigned char> global_message(sig.begin(), sig.end());
  global_message.insert(global_message.end(), options.trusted_comment.begin(), options.trusted_comment.end());
  std::array<unsigned char, 64> global{};
  crypto_sign_detached(global.data(), nullptr, global_message.data(), global_message.size(), secret_.data());

  return "untrusted comment: " + options.untrusted_comment + "\n" + base64(sig_line) + "\ntrusted comment: " +
         options.trusted_comment + "\n" + base64(std::string_view(reinterpret_cast<const char*>(global.data()), 64)) +
         "\n";
}

std::string TestSigner::sign(std::string_view bytes, const Options& options) const {
  return base64(sign_file_text(bytes, options));
}

}  // namespace tessmerel::testing
