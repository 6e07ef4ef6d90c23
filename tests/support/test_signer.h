/*
 * Each object generates its own key pair and keeps it in memory until it is destroyed. Tests hand
 * the public half to the code that verifies, raw or as hex. Signing runs from a JSON value through
 * its canonical text to a 64-byte signature, with base64 as an optional last step. OpenSSL
 * failures in key generation or signing surface as exceptions.
 */
#pragma once
// A signer for tests only: an Ed25519 key drawn per run, signing the canonical JSON of a value as
// the maker's signing tool does. No private key is ever stored.
#include <openssl/evp.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/security/canonical_json.h"
#include "src/security/trust_keys.h"

namespace test_sig {

class Signer {
 public:
  Signer() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key_) != 1)
      throw std::runtime_error("ed25519 keygen");
    EVP_PKEY_CTX_free(ctx);
    // In: the room in the buffer; out: the bytes written.
    std::size_t len = public_key_.size();
    EVP_PKEY_get_raw_public_key(key_, public_key_.data(), &len);
  }
  ~Signer() { EVP_PKEY_free(key_); }
  // The object owns key_; a copy would free the same key twice.
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  const tessivar::security::sig::PublicKey& public_key() const { return public_key_; }
  std::string public_hex() const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (auto b : public_key_) {
      // High half first: 0xa7 gives 'a', then '7'.
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
    return out;
  }

  std::array<std::uint8_t, 64> sign_bytes(std::string_view message) const {
    std::array<std::uint8_t, 64> sig{};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t len = sig.size();
    // No digest is named because Ed25519 does its own hashing and takes the whole message in one
    // call.
    if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_) != 1 ||
        EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
      throw std::runtime_error("ed25519 sign");
    EVP_MD_CTX_free(ctx);
    return sig;
  }

  // The signature over the canonical JSON of `value`.
  std::array<std::uint8_t, 64> sign(const nlohmann::json& value) const {
    return sign_bytes(tessivar::security::sig::canonical_json(value).value());
  }
  std::string sign_base64(const nlohmann::json& value) const { return base64(sign(value)); }

  static std::string base64(std::span<const std::uint8_t> bytes) {
    // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock
    // writes. A 64-byte signature needs 4 * 22 + 1 = 89; the call returns 88, and the resize drops
    // the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
  }

 private:
  EVP_PKEY* key_ = nullptr;
  tessivar::security::sig::PublicKey public_key_{};
};

}  // namespace test_sig
