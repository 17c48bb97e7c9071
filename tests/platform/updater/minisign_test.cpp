// Minisign verification: our verifier against Debian's minisign in both directions, and the
// ways a signature can be forged or damaged.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/updater/feed_fixture.h"
#include "platform/updater/minisign.h"
#include "platform/updater/signer.h"

namespace tessmerel::platform::updater {
namespace {

using testing::base64;
using testing::TestSigner;

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

int sh(const std::string& command) { return std::system(command.c_str()); }

// The folder is made anew for each test and removed after it, so key and signature files do not
// carry over.
class MinisignTest : public ::testing::Test {
 protected:
  std::filesystem::path dir = testing::make_temp_dir("minisign");
  ~MinisignTest() override { std::filesystem::remove_all(dir); }
};

TEST_F(MinisignTest, SignaturesOfTheMinisignToolVerify) {
  const std::string d = dir.string();
  write(dir / "build", std::string(300000, 'x') + "tail");
  // -W makes a key without a password; otherwise the tool would ask for one and the test would
  // hang or fail.
  ASSERT_EQ(sh("cd " + d + " && minisign -G -W -p key.pub -s key.sec >/dev/null 2>&1"), 0);
  // The parser takes the base64 of the whole key file, so the tool's text is encoded once more
  // here.
  auto key = parse_public_key(base64(read(dir / "key.pub")));
  ASSERT_TRUE(key) << key.error().message;
  // The default (prehashed) form and the legacy one, each with a version in the trusted comment.
  for (const std::string& legacy : std::vector<std::string>{"", "-l"}) {
    // The empty string leaves the tool at its prehashed default, and the same emptiness is what
    // the prehashed check below compares with.
    SCOPED_TRACE(legacy);
    // The shell's printf turns \t into a real tab, which signed_version needs to tell the version
    // field from the timestamp.
    ASSERT_EQ(sh("cd " + d + " && minisign -S " + legacy +
                 " -s key.sec -m build -x build.sig -t \"$(printf 'timestamp:5\\tversion:1.3.0')\" >/dev/null 2>&1"),
              0);
    auto sig = parse_signature(base64(read(dir / "build.sig")));
    ASSERT_TRUE(sig) << sig.error().message;
    EXPECT_EQ(sig->prehashed, legacy.empty());
    auto verified = verify_file(*key, *sig, dir / "build");
    ASSERT_TRUE(verified) << verified.error().message;
    EXPECT_EQ(signed_version(verified->trusted_comment), "1.3.0");
    // Verification hands back the digest of the bytes it checked; it must equal an independent
    // digest of the same file, since the install compares against it later.
    EXPECT_EQ(verified->digest, *file_digest(dir / "build"));
  }
}

TEST_F(MinisignTest, TheMinisignToolAcceptsOurSignatures) {
  TestSigner signer;
  const std::string bytes = "a build of some size\n" + std::string(5000, 'b');
  write(dir / "build", bytes);
  write(dir / "key.pub", signer.public_key_file());
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed);
    write(dir / "build.sig", signer.sign_file_text(bytes, {prehashed, "version:2.0.0", "test"}));
    EXPECT_EQ(sh("cd " + dir.string() + " && minisign -V -p key.pub -m build -x build.sig >/dev/null 2>&1"), 0);
    // One byte more must make the tool refuse, which shows that the success above depended on the
    // content. The original bytes are put back for the next form.
    write(dir / "build", bytes + "!");
    EXPECT_NE(sh("cd " + dir.string() + " && minisign -V -p key.pub -m build -x build.sig >/dev/null 2>&1"), 0);
    write(dir / "build", bytes);
  }
}

TEST(MinisignKey, ConfiguredKeyForms) {
  TestSigner signer;
  auto from_file = parse_public_key(signer.public_key_config());
  ASSERT_TRUE(from_file);
  EXPECT_EQ(from_file->key_id, signer.key_id());
  // The key file's second line alone.
  const std::string file = signer.public_key_file();
  // Takes what lies between the first and the last line break. With "c\nk\n" these are at 1 and 3,
  // so the substring starts at 2 and has 3 - 1 - 1 = 1 character, "k".
  const auto second = file.substr(file.find('\n') + 1, file.rfind('\n') - file.find('\n') - 1);
  auto bare = parse_public_key(second);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->key, from_file->key);

  // The last entry decodes to 2 + 40 = 42 bytes, the length of a real key record (2 letters, 8 id
  // bytes, 32 key bytes), so its wrong letters are what must refuse it.
  for (const std::string& bad : std::vector<std::string>{"", "!!!!", base64("untrusted comment: x\nnot base64 at all\n"),
                                base64("untrusted comment: x\n" + base64("Xy" + std::string(40, 'k')) + "\n")}) {
    EXPECT_FALSE(parse_public_key(bad)) << bad;
  }
}

// Every way a signature must fail, with the failure kind the application reports.
TEST(MinisignTampering, EachForgeryIsRefused) {
  TestSigner signer;
  TestSigner other;
  auto key = *parse_public_key(signer.public_key_config());
  const std::string bytes = "the signed build";
  const TestSigner::Options opts{true, "timestamp:1\tversion:1.3.0", "c"};
  const std::string good = signer.sign_file_text(bytes, opts);

  // The index counts from 0: untrusted comment, signature, trusted comment, global signature.
  auto replace_line = [](std::string text, int index, const std::string& line) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    lines[static_cast<std::size_t>(index)] = line;
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return out;
  };
  // The trusted comment changed without a new global signature: the version a feed names
  // could otherwise be swapped.
  const std::string forged_comment = replace_line(good, 2, "trusted comment: timestamp:1\tversion:9.9.9");
  // Same key id as ours, another secret key.
  TestSigner impostor;
  // With the same id a comparison of key ids finds nothing wrong, so the signature check itself
  // has to refuse.
  impostor.set_key_id(signer.key_id());
  // Wrong algorithm letters.
  const auto lines_of = [](const std::string& t) {
    std::vector<std::string> v;
    std::istringstream in(t);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  };
  // The decoded line starts with the two algorithm letters, so changing index 1 turns "ED" into
  // "EX" and leaves the key id and signature bytes as they were.
  std::string raw_sig = testing::unbase64(lines_of(good)[1]);
  raw_sig[1] = 'X';
  const std::string bad_algorithm = replace_line(good, 1, base64(raw_sig));

  struct Case {
    const char* name;
    std::string signature_file;
    std::string bytes;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"changed byte", good, "the signed bui1d", ErrorKind::SignatureRejected},
      {"truncated build", good, "the signed", ErrorKind::SignatureRejected},
      {"another key", other.sign_file_text(bytes, opts), bytes, ErrorKind::SignatureRejected},
      {"same key id, another key", impostor.sign_file_text(bytes, opts), bytes, ErrorKind::SignatureRejected},
      {"forged trusted comment", forged_comment, bytes, ErrorKind::SignatureRejected},
      {"unknown algorithm", bad_algorithm, bytes, ErrorKind::SignatureRejected},
      {"signature line not base64", replace_line(good, 1, "@@@@"), bytes, ErrorKind::SignatureUndecodable},
      {"three lines", "untrusted comment: a\nx\ntrusted comment: b\n", bytes, ErrorKind::SignatureUndecodable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case may fail while parsing or while verifying; either place is accepted as long as the
    // error kind matches.
    auto sig = parse_signature(base64(c.signature_file));
    if (!sig) {
      EXPECT_EQ(sig.error().kind, c.kind) << sig.error().message;
      continue;
    }
    auto verified = verify_bytes(key, *sig, c.bytes);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().kind, c.kind) << verified.error().message;
  }
  // A foreign key id has its own message, more exact than the shared SignatureRejected kind.
  EXPECT_EQ(verify_bytes(key, *parse_signature(base64(other.sign_file_text(bytes, opts))), bytes).error().message,
            "The signature was created with a different key than the one provided");
  EXPECT_EQ(parse_signature("not base64!").error().kind, ErrorKind::SignatureUndecodable);
  // The untouched signature must pass, or the refusals above could come from a broken setup.
  EXPECT_TRUE(verify_bytes(key, *parse_signature(base64(good)), bytes));
}

TEST(MinisignTrustedComment, VersionField) {
  EXPECT_EQ(signed_version("timestamp:1\tfile:x\tversion:1.3.0"), "1.3.0");
  EXPECT_EQ(signed_version("version:2.0.0-beta.1\tfile:x"), "2.0.0-beta.1");
  // The field has to start with "version:"; the same text inside another field's value does not
  // count.
  EXPECT_EQ(signed_version("timestamp:1\tfile:version:1.0.0"), std::nullopt);
  EXPECT_EQ(signed_version(""), std::nullopt);
}

}  // namespace
}  // namespace tessmerel::platform::updater
