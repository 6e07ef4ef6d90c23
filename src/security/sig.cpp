#include "src/security/sig.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include <memory>

#include "ymradb/util/base64.h"
#include "ymradb/util/hash.h"

namespace tessivar::security::sig {

// ---- SHA-256 --------------------------------------------------------------------------------------

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(std::span<const std::uint8_t> bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}
void Sha256::update(std::string_view bytes) { update(ymradb::util::as_bytes(bytes)); }
std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &len);
  return ymradb::util::to_hex(std::span<const std::uint8_t>(digest, len));
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex();
}
std::string sha256_hex(std::string_view bytes) { return sha256_hex(ymradb::util::as_bytes(bytes)); }

bool hex_digest_equals(std::string_view declared, std::string_view computed) {
  if (declared.size() != computed.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < declared.size(); ++i)
    if (lower(declared[i]) != lower(computed[i])) return false;
  return true;
}

// ---- base64 ---------------------------------------------------------------------------------------

std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text) {
  auto decoded = ymradb::util::base64_decode(text);
  if (decoded) return std::move(*decoded);
  // This reader's own wording for a length that no padding can complete.
  if (decoded.error().kind == ymradb::util::Base64Error::Kind::InvalidLength) return std::unexpected("Invalid input length.");
  return std::unexpected(decoded.error().to_string());
}

// ---- Ed25519 --------------------------------------------------------------------------------------

namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
Bn bn() { return Bn(BN_new()); }
Bn bn_word(unsigned long w) {
  Bn b = bn();
  BN_set_word(b.get(), w);
  return b;
}

// The field constants of edwards25519, made once.
struct Curve {
  Bn p, d, sqrt_m1, exp_p58;
  Curve() {
    BN_CTX* ctx = BN_CTX_new();
    p = bn();
    BN_set_bit(p.get(), 255);
    BN_sub_word(p.get(), 19);
    // d = -121665 / 121666
    Bn inv = Bn(BN_mod_inverse(nullptr, bn_word(121666).get(), p.get(), ctx));
    d = bn();
    BN_mod_mul(d.get(), bn_word(121665).get(), inv.get(), p.get(), ctx);
    BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx);
    // sqrt(-1) = 2^((p-1)/4)
    Bn e = bn();
    BN_copy(e.get(), p.get());
    BN_sub_word(e.get(), 1);
    BN_rshift(e.get(), e.get(), 2);
    sqrt_m1 = bn();
    BN_mod_exp(sqrt_m1.get(), bn_word(2).get(), e.get(), p.get(), ctx);
    exp_p58 = bn();  // (p-5)/8
    BN_copy(exp_p58.get(), p.get());
    BN_sub_word(exp_p58.get(), 5);
    BN_rshift(exp_p58.get(), exp_p58.get(), 3);
    BN_CTX_free(ctx);
  }
};
const Curve& curve() {
  static const Curve c;
  return c;
}

}  // namespace

std::expected<void, std::string> check_public_key(const PublicKey& key) {
  const Curve& c = curve();
  std::array<std::uint8_t, 32> le = key;
  const bool sign = (le[31] & 0x80) != 0;
  le[31] &= 0x7F;
  Bn y = Bn(BN_lebin2bn(le.data(), 32, nullptr));
  if (BN_cmp(y.get(), c.p.get()) >= 0) return std::unexpected("Cannot decompress Edwards point");
  std::unique_ptr<BN_CTX, void (*)(BN_CTX*)> ctx(BN_CTX_new(), BN_CTX_free);
  const BIGNUM* p = c.p.get();
  Bn yy = bn(), u = bn(), v = bn(), t = bn(), x = bn(), vx2 = bn(), neg_u = bn();
  BN_mod_sqr(yy.get(), y.get(), p, ctx.get());
  BN_mod_sub(u.get(), yy.get(), BN_value_one(), p, ctx.get());  // u = y^2 - 1
  BN_mod_mul(v.get(), c.d.get(), yy.get(), p, ctx.get());
  BN_mod_add(v.get(), v.get(), BN_value_one(), p, ctx.get());  // v = d y^2 + 1
  // x = u v^3 (u v^7)^((p-5)/8)
  Bn v3 = bn(), v7 = bn();
  BN_mod_sqr(t.get(), v.get(), p, ctx.get());
  BN_mod_mul(v3.get(), t.get(), v.get(), p, ctx.get());
  BN_mod_sqr(t.get(), v3.get(), p, ctx.get());
  BN_mod_mul(v7.get(), t.get(), v.get(), p, ctx.get());
  BN_mod_mul(t.get(), u.get(), v7.get(), p, ctx.get());
  BN_mod_exp(t.get(), t.get(), c.exp_p58.get(), p, ctx.get());
  BN_mod_mul(x.get(), u.get(), v3.get(), p, ctx.get());
  BN_mod_mul(x.get(), x.get(), t.get(), p, ctx.get());
  BN_mod_sqr(t.get(), x.get(), p, ctx.get());
  BN_mod_mul(vx2.get(), v.get(), t.get(), p, ctx.get());
  BN_mod_sub(neg_u.get(), p, u.get(), p, ctx.get());
  if (BN_cmp(vx2.get(), u.get()) == 0) {
    // x is a root
  } else if (BN_cmp(vx2.get(), neg_u.get()) == 0) {
    BN_mod_mul(x.get(), x.get(), c.sqrt_m1.get(), p, ctx.get());
  } else {
    return std::unexpected("Cannot decompress Edwards point");
  }
  if (BN_is_zero(x.get()) && sign) return std::unexpected("Cannot decompress Edwards point");
  return {};
}

bool ed25519_verify(const PublicKey& key, std::span<const std::uint8_t, 64> signature, std::string_view message) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

// ---- verification ---------------------------------------------------------------------------------

namespace {

SigError err(SigError::Kind kind, std::string text) { return SigError{kind, std::move(text)}; }
SigError missing(std::string_view field) {
  return err(SigError::Kind::MissingField, fmt::format("signature payload missing field: {}", field));
}

// The trust list, the manifest format and the required members; the trust list when they hold.
std::expected<std::vector<TrustKey>, SigError> check_members(const SignaturePayload& payload) {
  using K = SigError::Kind;
  auto keys = trust_keys();
  if (keys.empty()) return std::unexpected(err(K::NoPublicKey, "no Ymra public key embedded in this build"));
  if (!payload.manifest_version) {
    if (payload.content_hash)
      return std::unexpected(err(
          K::ManifestV1, "manifest v1 no longer supported; reinstall plugin to upgrade to a v2-signed release"));
    return std::unexpected(missing("manifestVersion"));
  }
  if (*payload.manifest_version != 2)
    return std::unexpected(err(K::UnsupportedManifestVersion,
                               fmt::format("unsupported manifest_version: {} (expected 2)", *payload.manifest_version)));
  if (payload.plugin_id.empty()) return std::unexpected(missing("pluginId"));
  if (payload.issued_at.empty()) return std::unexpected(missing("issuedAt"));
  if (payload.key_id.empty()) return std::unexpected(missing("keyId"));
  if (!payload.files) return std::unexpected(missing("files"));
  if (payload.files->empty())
    return std::unexpected(
        err(K::EmptyFiles, "manifest files[] is empty — v2 manifests must declare at least one file"));
  return keys;
}

// The key id, then the signature over the canonical JSON of the payload.
std::expected<void, SigError> check_signature(const std::vector<TrustKey>& keys, const SignaturePayload& payload,
                                              std::span<const std::uint8_t, 64> signature) {
  using K = SigError::Kind;
  const TrustKey* key = find_key(keys, payload.key_id);
  if (!key || !check_public_key(key->key))
    return std::unexpected(err(K::UnsupportedKeyId, fmt::format("unsupported key id: {}", payload.key_id)));
  auto bytes = canonical_json(payload.signed_value());
  if (!bytes)
    return std::unexpected(err(K::Canonicalize, fmt::format("canonical JSON serialization failed: {}", bytes.error())));
  if (!ed25519_verify(key->key, signature, *bytes))
    return std::unexpected(err(K::VerificationFailed, "ed25519 verification failed"));
  return {};
}

}  // namespace

std::expected<VerifiedManifest, SigError> verify_plugin_signature(const SignaturePayload& payload,
                                                                  std::span<const std::uint8_t, 64> signature,
                                                                  std::span<const PackageFile> files,
                                                                  std::string_view expected_plugin_id) {
  using K = SigError::Kind;
  auto keys = check_members(payload);
  if (!keys) return std::unexpected(std::move(keys.error()));
  if (payload.plugin_id != expected_plugin_id)
    return std::unexpected(err(K::PluginIdMismatch, fmt::format("plugin ID mismatch: signed payload says {}, package.json says {}",
                                                                payload.plugin_id, expected_plugin_id)));
  for (const auto& entry : *payload.files) {
    const PackageFile* found = nullptr;
    for (const auto& f : files)
      if (f.path == entry.path) {
        found = &f;
        break;
      }
    if (!found)
      return std::unexpected(
          err(K::MissingFile, fmt::format("file declared in manifest is missing on disk: {}", entry.path)));
    std::string computed = sha256_hex(found->bytes);
    if (!hex_digest_equals(entry.hash, computed))
      return std::unexpected(err(K::HashMismatch, fmt::format("file content hash mismatch for {}: manifest expected {}, on-disk got {}",
                                                              entry.path, entry.hash, computed)));
  }
  if (payload.subprocess_entry) {
    bool listed = false;
    for (const auto& entry : *payload.files) listed = listed || entry.path == *payload.subprocess_entry;
    if (!listed)
      return std::unexpected(err(K::SubprocessEntryNotListed,
                                 fmt::format("subprocess_entry {} is not listed in manifest files[]",
                                             ymradb::json::debug_quote(*payload.subprocess_entry))));
  }
  if (payload.permissions) {
    const auto& fetch = payload.permissions->fetch;
    for (std::size_t i = 0; i < fetch.size(); ++i)
      if (fetch[i].empty())
        return std::unexpected(
            err(K::FetchEntryNotString, fmt::format("permissions.fetch entry is not a string at index {}", i)));
  }
  if (auto ok = check_signature(*keys, payload, signature); !ok) return std::unexpected(std::move(ok.error()));
  VerifiedManifest out;
  if (payload.permissions) out.fetch = payload.permissions->fetch;
  out.subprocess_entry = payload.subprocess_entry;
  return out;
}

std::expected<void, SigError> verify_signed_payload(const SignaturePayload& payload,
                                                    std::span<const std::uint8_t, 64> signature) {
  auto keys = check_members(payload);
  if (!keys) return std::unexpected(std::move(keys.error()));
  return check_signature(*keys, payload, signature);
}

}  // namespace tessivar::security::sig
