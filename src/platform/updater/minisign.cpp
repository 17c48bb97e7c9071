/*
 * Parses minisign keys and signatures and checks files or memory against them, using the libsodium
 * functions loaded on first use. Text is base64-decoded, split into lines where it holds a whole
 * file, and cut into fixed-size fields by exact length. Verification hashes the content, then
 * passes either the content or its BLAKE2b-512 hash to one shared check of both signatures.
 * Success also yields a BLAKE2b-256 digest, which a later copy can be compared with.
 */
#include "platform/updater/minisign.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/updater/fd.h"
#include "platform/updater/sodium_api.h"

namespace tessmerel::platform::updater {
namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";

// Used when the text decodes but its content is unacceptable: wrong length, algorithm or key, or a
// signature that doesn't verify. Its sibling below is for text that isn't base64 or lacks the
// four-line signature layout.
Error rejected(std::string text) { return {ErrorKind::SignatureRejected, std::move(text), false}; }
Error undecodable(std::string text) { return {ErrorKind::SignatureUndecodable, std::move(text), false}; }

// The library, loaded on first use, or the error the caller answers with.
Outcome<const SodiumApi*> library() {
  std::string why;
  if (const SodiumApi* api = sodium_api(&why)) return api;
  return Err{Error{ErrorKind::Other, "The signature library could not start: " + why, false}};
}

// Accepts base64 with or without padding. The decoder stops at the first character it doesn't know
// and can still report success, so the end pointer must reach the end of the text; a trailing
// newline therefore makes decoding fail.
std::optional<std::vector<std::uint8_t>> base64_decode(const SodiumApi& lib, std::string_view text) {
  // Room for the full groups of four plus a partial one: 56 characters get 45 bytes, of which 42
  // are used.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  for (int variant : {sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING}) {
    std::size_t len = 0;
    const char* end = nullptr;
    if (lib.base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end, variant) == 0 &&
        end == text.data() + text.size()) {
      out.resize(len);
      return out;
    }
  }
  return std::nullopt;
}

// The views point into the caller's text, which must outlive them. A final newline adds no empty
// line: "a\r\nb\n" gives "a" and "b", while "a\n\n" gives "a" and an empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

Outcome<PublicKey> key_from_line(const SodiumApi& lib, std::string_view line) {
  auto raw = base64_decode(lib, line);
  if (!raw) return Err{undecodable("The public key is not valid base64.")};
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key. The exact length is what keeps the
  // copies below within bounds.
  if (raw->size() != 42) return Err{rejected("Invalid encoding in the minisign public key.")};
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return Err{rejected("Unsupported signature algorithm in the public key.")};
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

// Checks the two signatures given the signed message (the bytes, or their BLAKE2b-512 hash).
Outcome<Verified> check(const SodiumApi& lib, const PublicKey& key, const Signature& sig, const std::uint8_t* message, std::size_t length,
                        std::string digest) {
  // The key id is just a label, so a match proves nothing. Comparing it first gives a clearer
  // message than a failed verification would.
  if (sig.key_id != key.key_id)
    return Err{rejected("The signature was created with a different key than the one provided")};
  if (lib.sign_verify_detached(sig.signature.data(), message, length, key.key.data()) != 0)
    return Err{rejected("The signature does not match the update’s contents.")};
  // The global signature covers the 64 signature bytes followed by the comment without its prefix,
  // so a 20-byte comment makes an 84-byte message. This ties the comment to this one signature.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (lib.sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return Err{rejected("The signature’s trusted comment does not verify.")};
  return Verified{sig.trusted_comment, std::move(digest)};
}

// Computes both hashes in one pass over the data. Two states are needed because BLAKE2b mixes the
// output length into its start, so the 256-bit hash isn't a shortened 512-bit one. Call each
// output method once, after the last update, since it finalises its state.
struct Hashes {
  const SodiumApi& lib;
  crypto_generichash_state prehash;  // BLAKE2b-512 of the message ("ED")
  crypto_generichash_state digest;   // BLAKE2b-256 for the copy check
  explicit Hashes(const SodiumApi& l) : lib(l) {
    lib.generichash_init(&prehash, nullptr, 0, crypto_generichash_BYTES_MAX);
    lib.generichash_init(&digest, nullptr, 0, crypto_generichash_BYTES);
  }
  void update(const std::uint8_t* p, std::size_t n) {
    lib.generichash_update(&prehash, p, n);
    lib.generichash_update(&digest, p, n);
  }
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> prehash_out() {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> out{};
    lib.generichash_final(&prehash, out.data(), out.size());
    return out;
  }
  std::string digest_out() {
    std::array<std::uint8_t, crypto_generichash_BYTES> out{};
    lib.generichash_final(&digest, out.data(), out.size());
    return sodium_hex(lib, out.data(), out.size());
  }
};

// Reads the open file to its end in 1 MiB pieces, handing each to `take`.
template <class Take>
Outcome<bool> read_chunks(int fd, const std::filesystem::path& file, Take take) {
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err{io_error(errno, file.string())};
    if (n == 0) return true;
    take(buf.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace

// Tells the two accepted forms apart after decoding. A valid key file can't be taken for a bare
// key, as its key line alone has 56 characters, more than the 42 bytes tested for. In the bare
// case the original text is handed on and decoded again.
Outcome<PublicKey> parse_public_key(std::string_view text) {
  auto lib = library();
  if (!lib) return Err{lib.error()};
  auto raw = base64_decode(**lib, text);
  if (!raw) return Err{undecodable("The public key is not valid base64.")};
  std::string_view decoded(reinterpret_cast<const char*>(raw->data()), raw->size());
  // The bare key line decodes to the 42 key bytes themselves (which may hold any byte, a
  // newline too); a key file decodes to text lines.
  if (raw->size() == 42 || decoded.find('\n') == std::string_view::npos) return key_from_line(**lib, text);
  auto lines = split_lines(decoded);
  // The key is taken from the second line; later lines are ignored.
  if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix))
    return Err{rejected("Invalid encoding in the minisign public key.")};
  return key_from_line(**lib, lines[1]);
}

Outcome<Signature> parse_signature(std::string_view base64_text) {
  auto lib = library();
  if (!lib) return Err{lib.error()};
  auto raw = base64_decode(**lib, base64_text);
  if (!raw) return Err{undecodable("The update signature is not valid base64.")};
  // This view points into the decoded buffer, which lives until the return. The parsed Signature
  // holds copies, so nothing refers to the buffer afterwards.
  std::string_view text(reinterpret_cast<const char*>(raw->data()), raw->size());
  return parse_signature_file(text);
}

Outcome<Signature> parse_signature_file(std::string_view text) {
  auto lib = library();
  if (!lib) return Err{lib.error()};
  auto lines = split_lines(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  // Trailing blank lines were dropped above, so extra newlines at the end don't spoil the count of
  // four.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
    return Err{undecodable("The update signature is not a minisign signature.")};
  auto sig_raw = base64_decode(**lib, lines[1]);
  auto global_raw = base64_decode(**lib, lines[3]);
  if (!sig_raw || !global_raw) return Err{undecodable("The update signature is not valid base64.")};
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the global signature is 64 bytes
  // with no header.
  if (sig_raw->size() != 74 || global_raw->size() != 64)
    return Err{rejected("Invalid encoding in the minisign signature.")};
  Signature sig;
  const std::uint8_t a = (*sig_raw)[0], b = (*sig_raw)[1];
  if (a == 'E' && b == 'd')
    sig.prehashed = false;
  else if (a == 'E' && b == 'D')
    sig.prehashed = true;
  else
    return Err{rejected("Unsupported signature algorithm.")};
  std::memcpy(sig.key_id.data(), sig_raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), sig_raw->data() + 10, 64);
  // The prefix is cut off because the global signature doesn't cover it; leaving it in would make
  // that check fail.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::memcpy(sig.global_signature.data(), global_raw->data(), 64);
  return sig;
}

// Both hashes are computed whichever form was signed, because the digest is part of the result.
// The 512-bit one goes unused when the signature covers the bytes themselves.
Outcome<Verified> verify_bytes(const PublicKey& key, const Signature& sig, std::string_view bytes) {
  auto lib = library();
  if (!lib) return Err{lib.error()};
  Hashes h(**lib);
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  h.update(p, bytes.size());
  auto pre = h.prehash_out();
  std::string digest = h.digest_out();
  if (sig.prehashed) return check(**lib, key, sig, pre.data(), pre.size(), std::move(digest));
  return check(**lib, key, sig, p, bytes.size(), std::move(digest));
}

Outcome<Verified> verify_file(const PublicKey& key, const Signature& sig, const std::filesystem::path& file) {
  auto lib = library();
  if (!lib) return Err{lib.error()};
  Fd in{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return Err{io_error(errno, file.string())};
  struct stat st {};
  // The size comes from the open descriptor, so it belongs to the file being read even if the path
  // is replaced meanwhile.
  if (::fstat(in.fd, &st) != 0) return Err{io_error(errno, file.string())};
  if (!sig.prehashed) {
    // The legacy form signs the bytes themselves: map the file (its size is capped by the
    // download) instead of copying it.
    if (st.st_size == 0) return verify_bytes(key, sig, {});
    // mmap refuses a length of zero, which is why an empty file is handled before this.
    void* map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, in.fd, 0);
    if (map == MAP_FAILED) return Err{io_error(errno, file.string())};
    // The result owns its strings, so it stays valid once the mapping is gone.
    auto result = verify_bytes(key, sig, std::string_view(static_cast<const char*>(map), static_cast<std::size_t>(st.st_size)));
    ::munmap(map, static_cast<std::size_t>(st.st_size));
    return result;
  }
  Hashes h(**lib);
  if (auto st = read_chunks(in.fd, file, [&](const std::uint8_t* d, std::size_t n) { h.update(d, n); }); !st)
    return Err{st.error()};
  auto pre = h.prehash_out();
  return check(**lib, key, sig, pre.data(), pre.size(), h.digest_out());
}

// Returns the first matching field: "timestamp:1\tversion:2.0" gives "2.0". An empty field
// "version:" gives an empty string, not nullopt. Nothing is verified here, so the comment should
// come from a Verified result.
std::optional<std::string> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view kField = "version:";
  while (true) {
    auto tab = trusted_comment.find('\t');
    std::string_view field = trusted_comment.substr(0, tab);
    if (field.starts_with(kField)) return std::string(field.substr(kField.size()));
    if (tab == std::string_view::npos) return std::nullopt;
    trusted_comment.remove_prefix(tab + 1);
  }
}

// Uses the same hash, length and hex form as Verified::digest, so the two strings can be compared
// directly.
Outcome<std::string> file_digest(const std::filesystem::path& file) {
  auto lib = library();
  if (!lib) return Err{lib.error()};
  Fd in{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return Err{io_error(errno, file.string())};
  const SodiumApi& api = **lib;
  crypto_generichash_state st;
  api.generichash_init(&st, nullptr, 0, crypto_generichash_BYTES);
  if (auto read = read_chunks(in.fd, file,
                              [&](const std::uint8_t* d, std::size_t n) { api.generichash_update(&st, d, n); });
      !read)
    return Err{read.error()};
  std::array<std::uint8_t, crypto_generichash_BYTES> out{};
  api.generichash_final(&st, out.data(), out.size());
  return sodium_hex(api, out.data(), out.size());
}


}  // namespace tessmerel::platform::updater
