/*
 * Checks plugin signature verification from end to end, together with the Ed25519 point check and
 * the Base64 decoder beside it. The fixture builds a valid payload, the matching package files and
 * a signer whose public key is registered as trusted; a test then changes one part and compares
 * the refusal text. The trusted keys are state shared by the whole process, so the fixture resets
 * them before and after each test. Signatures are made over the value a record produces, not over
 * the text it was read from, and several tests depend on that.
 */
#include "src/security/sig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/test_signer.h"

namespace tessivar::security::sig {
namespace {

const std::string kMain = "print('hello')\n";
const std::string kIndex = "export default {}\n";

class Verify : public ::testing::Test {
 protected:
  Verify() {
    reset_trust_keys_for_testing();
    // The lambda ignores the variable's name and answers with the id and the public key in hex. It
    // reads signer_, which is ready because members are constructed before the constructor body
    // runs. The id must equal payload_.key_id, or the payload is refused for its key.
    register_test_key(true, [this](const char*) -> std::optional<std::string> { return "test-key:" + signer_.public_hex(); });
    payload_.manifest_version = 2;
    payload_.plugin_id = "org.example.plug";
    payload_.issued_at = "2026-05-13T23:23:00Z";
    payload_.key_id = "test-key";
    payload_.files = std::vector<FileEntry>{{"main.lua", sha256_hex(kMain)}, {"index.mjs", sha256_hex(kIndex)}};
    payload_.subprocess_entry = "main.lua";
    payload_.permissions = Permissions{{"https://api.example.com/*", "wss://*.example.com"}};
    // package.json is in the package but not in payload_.files, and the unchanged payload is still
    // accepted, so an undeclared file is no reason for refusal.
    files_ = {{"package.json", "{}"}, {"main.lua", kMain}, {"index.mjs", kIndex}};
  }
  ~Verify() override { reset_trust_keys_for_testing(); }

  std::array<std::uint8_t, 64> sign(const SignaturePayload& p) const { return signer_.sign(p.signed_value()); }
  // Record and signature are passed separately so that a test can pair a record with a signature
  // made for another one.
  std::expected<VerifiedManifest, SigError> verify(const SignaturePayload& p, const std::array<std::uint8_t, 64>& sig) const {
    return verify_plugin_signature(p, sig, files_, "org.example.plug");
  }
  // Signs the changed record itself, so the signature always fits and a refusal comes from one of
  // the other checks.
  std::string refusal(const SignaturePayload& p) const {
    auto r = verify(p, sign(p));
    return r ? std::string("ok") : r.error().text;
  }

  test_sig::Signer signer_;
  SignaturePayload payload_;
  std::vector<PackageFile> files_;
};

TEST_F(Verify, AcceptsASignedPackageAndGrantsWhatItSigned) {
  auto r = verify(payload_, sign(payload_));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->fetch, payload_.permissions->fetch);
  EXPECT_EQ(r->subprocess_entry, "main.lua");
  EXPECT_EQ(r->manifest_version, 2u);
  // Upper-case hashes match the lower-case digests.
  auto upper = payload_;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF. Digits pass through unchanged.
  for (auto& f : *upper.files)
    for (auto& c : f.hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(refusal(upper), "ok");
}

TEST_F(Verify, RefusalsInCheckOrder) {
  struct Case {
    const char* name;
    std::function<void(SignaturePayload&)> change;
    std::string text;
  };
  // Several rows carry two faults, and the expected text names the check that runs first. Version
  // 3 with an emptied list reports the version, an empty issuedAt beats an empty keyId, a foreign
  // id beats a missing file, and a missing file beats an unknown key. The row with patterns "a",
  // "b", "", "" reports index 2, the first empty one. Moving a check in the verifier will
  // therefore change some of these texts.
  const Case cases[] = {
      {"first format", [](auto& p) { p.manifest_version.reset(); p.content_hash = "x"; },
       "manifest v1 no longer supported; reinstall plugin to upgrade to a v2-signed release"},
      {"no version", [](auto& p) { p.manifest_version.reset(); }, "signature payload missing field: manifestVersion"},
      {"version 1", [](auto& p) { p.manifest_version = 1; }, "unsupported manifest_version: 1 (expected 2)"},
      {"version 3", [](auto& p) { p.manifest_version = 3; p.files->clear(); }, "unsupported manifest_version: 3 (expected 2)"},
      {"empty id", [](auto& p) { p.plugin_id.clear(); p.files->clear(); }, "signature payload missing field: pluginId"},
      {"empty time", [](auto& p) { p.issued_at.clear(); p.key_id.clear(); }, "signature payload missing field: issuedAt"},
      {"empty key", [](auto& p) { p.key_id.clear(); }, "signature payload missing field: keyId"},
      {"no files", [](auto& p) { p.files.reset(); }, "signature payload missing field: files"},
      {"empty files", [](auto& p) { p.files->clear(); },
       "manifest files[] is empty — v2 manifests must declare at least one file"},
      {"other id", [](auto& p) { p.plugin_id = "org.example.Plug"; p.files->push_back({"gone.lua", "00"}); },
       "plugin ID mismatch: signed payload says org.example.Plug, package.json says org.example.plug"},
      {"missing file", [](auto& p) { p.files->push_back({"gone.lua", "00"}); p.key_id = "nobody"; },
       "file declared in manifest is missing on disk: gone.lua"},
      {"hash with space", [](auto& p) { (*p.files)[1].hash += " "; },
       "file content hash mismatch for index.mjs: manifest expected " + sha256_hex(kIndex) + " , on-disk got " + sha256_hex(kIndex)},
      {"entry not listed", [](auto& p) { p.subprocess_entry = "./main.lua"; },
       "subprocess_entry \"./main.lua\" is not listed in manifest files[]"},
      {"empty pattern", [](auto& p) { p.permissions->fetch = {"a", "b", "", ""}; }, "permissions.fetch entry is not a string at index 2"},
      {"unknown key", [](auto& p) { p.key_id = "nobody"; }, "unsupported key id: nobody"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row keeps one row's changes out of the next.
    auto p = payload_;
    c.change(p);
    EXPECT_EQ(refusal(p), c.text) << c.name;
  }
}

TEST_F(Verify, TheSignatureCoversExactlyTheRecord) {
  auto sig = sign(payload_);
  // A changed member, an absent versus empty permission list, a bad signature.
  auto other = payload_;
  other.version = "2.0.0";
  EXPECT_EQ(verify(other, sig).error().text, "ed25519 verification failed");
  auto no_perms = payload_;
  no_perms.permissions.reset();
  auto empty_perms = payload_;
  empty_perms.permissions = Permissions{};
  // The signature was made without a permissions member and the record now has an empty one. Both
  // grant nothing, yet they give different signed bytes, so the two must not be folded together.
  EXPECT_EQ(verify(empty_perms, sign(no_perms)).error().text, "ed25519 verification failed");
  EXPECT_TRUE(verify(empty_perms, sign(empty_perms)));
  auto flipped = sig;
  flipped[10] ^= 1;
  EXPECT_EQ(verify(payload_, flipped).error().text, "ed25519 verification failed");
  // S + L (the group order) verifies the same equation but is not canonical: refused.
  static constexpr std::uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  auto malleable = sig;
  unsigned carry = 0;
  // Adds two little-endian 32-byte numbers, the second half of the signature and kL, byte by byte.
  // If the sum of a byte is 0x50 + 0xed = 0x13d, then 0x3d is stored and 1 is carried. The final
  // carry is zero, because S is below L and L is just above 2^252, so the sum stays below 2^254.
  for (int i = 0; i < 32; ++i) {
    unsigned v = malleable[32 + i] + kL[i] + carry;
    malleable[32 + i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  EXPECT_EQ(verify(payload_, malleable).error().text, "ed25519 verification failed");
  // A damaged file is reported as such even when the signature is also wrong.
  files_[1].bytes = "tampered";
  EXPECT_TRUE(verify(payload_, flipped).error().text.starts_with("file content hash mismatch for main.lua"));
}

TEST_F(Verify, ASignedForeignMemberFailsAndMemberOrderDoesNot) {
  // The signer signed a member the record does not hold: reading drops it, so verification fails.
  auto with_extra = payload_.signed_value();
  with_extra["channel"] = "beta";
  auto text = with_extra.dump();
  auto read = SignaturePayload::parse(text).value();
  EXPECT_EQ(verify(read, signer_.sign(with_extra)).error().text, "ed25519 verification failed");
  // The same payload in other member order, spacing and escapes verifies.
  const std::string reordered = R"({ "version" : null, "keyId":"test-key", "files":[{"hash":")" + sha256_hex(kMain) +
                                R"(","path":"main.lua"}], "pluginId":"org.example.plug", "issuedAt":"2026\u002d05", "manifestVersion":2})";
  auto p = SignaturePayload::parse(reordered).value();
  SignaturePayload expected;
  expected.manifest_version = 2;
  expected.plugin_id = "org.example.plug";
  expected.issued_at = "2026-05";
  expected.key_id = "test-key";
  expected.files = std::vector<FileEntry>{{"main.lua", sha256_hex(kMain)}};
  EXPECT_TRUE(verify(p, sign(expected))) << verify(p, sign(expected)).error().text;
}

TEST_F(Verify, KeysThatCannotVerify) {
  // No key at all.
  reset_trust_keys_for_testing();
  auto dir = std::filesystem::temp_directory_path() / ("tessivar-nokeys-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read.
    std::ofstream(dir / kTrustKeyFileName) << R"({"keys":[]})";
  }
  ASSERT_TRUE(use_trust_key_setting(dir));
  EXPECT_EQ(refusal(payload_), "no Ymra public key embedded in this build");
  // A key whose bytes are no curve point is refused by our own check.
  {
    // The key bytes are 02 followed by 31 zero bytes, which is y = 2 in little-endian order; the
    // point check below refuses the same value. The table is rewritten without another call to
    // use_trust_key_setting, and the refusal names the key id just as for an unknown key.
    std::ofstream(dir / kTrustKeyFileName) << R"({"keys":[{"keyId":"test-key","publicKey":"02)" << std::string(62, '0') << "\"}]}";
  }
  EXPECT_EQ(refusal(payload_), "unsupported key id: test-key");
  std::filesystem::remove_all(dir);
}

TEST(Ed25519, PointCheck) {
  // An encoded point is y in little-endian order, with the sign of x in the top bit of byte 31.
  // That is why byte 0 sets small values of y and 0x80 in the last byte touches only the sign.
  PublicKey key{};
  key[0] = 1;  // y = 1: the neutral point, x = 0
  EXPECT_TRUE(check_public_key(key));
  key[31] = 0x80;  // x = 0 with the sign bit set
  EXPECT_FALSE(check_public_key(key));
  // The field prime p is 2^255 - 19, in bytes ed, thirty times ff, then 7f; one less turns the
  // first byte into ec.
  PublicKey p_minus_1{};
  p_minus_1.fill(0xff);
  p_minus_1[0] = 0xec;
  p_minus_1[31] = 0x7f;  // y = p - 1: x = 0 again, a valid point
  EXPECT_TRUE(check_public_key(p_minus_1));
  PublicKey p_itself = p_minus_1;
  p_itself[0] = 0xed;  // y = p: not reduced
  EXPECT_EQ(check_public_key(p_itself).error(), "Cannot decompress Edwards point");
  PublicKey two{};
  two[0] = 2;  // y = 2 has no x on the curve
  EXPECT_FALSE(check_public_key(two));
  test_sig::Signer signer;
  EXPECT_TRUE(check_public_key(signer.public_key()));
  EXPECT_TRUE(check_public_key(kEmbeddedKey));
}

TEST(Base64, StrictDecoding) {
  EXPECT_EQ(decode_base64("aGk=").value(), (std::vector<std::uint8_t>{'h', 'i'}));
  EXPECT_EQ(decode_base64("").value().size(), 0u);
  EXPECT_EQ(decode_base64("aGk").error(), "Invalid padding");
  EXPECT_EQ(decode_base64("aGk==").error(), "Invalid padding");
  // Three symbols hold 18 bits for two bytes, so the last two bits must be zero. The symbol k is
  // 36, binary 100100, and passes; l is 37, binary 100101, and leaves a bit set. The message gives
  // the character code, 108, and an offset counted from zero.
  EXPECT_EQ(decode_base64("aGl=").error(), "Invalid last symbol 108, offset 2.");
  EXPECT_EQ(decode_base64("aG!=").error(), "Invalid symbol 33, offset 2.");
  // The fifth symbol stands alone in its group, and its 6 bits cannot make up a byte.
  EXPECT_EQ(decode_base64("aGlhb").error(), "Invalid input length.");
  // 84 symbols give 63 bytes and the padded group gives one more, which is the length of a
  // signature.
  EXPECT_EQ(decode_base64(std::string(84, 'A') + "AA==").value().size(), 64u);
}

}  // namespace
}  // namespace tessivar::security::sig
