#pragma once
// Plug-in signature verification: whether a package is what its maker signed. Callers read the
// package's `.tessivar-sig` (sig_records.h), decode its base64 signature into 64 bytes (refusing
// any other length themselves), and embed the SigError text in their own refusals.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/security/canonical_json.h"
#include "src/security/sig_records.h"
#include "src/security/trust_keys.h"

namespace tessivar::security::sig {

// ---- digests, base64, Ed25519 ---------------------------------------------------------------------

// Streaming SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  std::string hex();  // 64 lower-case hexadecimal characters; ends the stream

 private:
  void* ctx_;
};

// SHA-256 of the bytes as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// Equal length and equal bytes after folding ASCII upper-case letters to lower case.
bool hex_digest_equals(std::string_view declared, std::string_view computed);

// Standard base64 (RFC 4648, "+" and "/") with exact padding and zero spare bits; the decoder's
// message on failure ("Invalid padding", "Invalid symbol 33, offset 4.", ...).
std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text);

// Whether 32 bytes decode to a point of the Ed25519 curve (RFC 8032, 5.1.3); the reason when not.
std::expected<void, std::string> check_public_key(const PublicKey& key);

// RFC 8032 Ed25519 over `message` itself (no prehash, no context); S must be below the group order.
bool ed25519_verify(const PublicKey& key, std::span<const std::uint8_t, 64> signature, std::string_view message);

// ---- plug-in signature verification ---------------------------------------------------------------

struct SigError {
  enum class Kind {
    NoPublicKey,
    MissingField,
    ManifestV1,
    UnsupportedManifestVersion,
    EmptyFiles,
    Canonicalize,
    VerificationFailed,
    HashMismatch,
    MissingFile,
    SubprocessEntryNotListed,
    FetchEntryNotString,
    PluginIdMismatch,
    UnsupportedKeyId,
  };
  Kind kind = Kind::VerificationFailed;
  std::string text;  // what the refusal says, exactly
};

struct VerifiedManifest {
  std::vector<std::string> fetch;
  std::optional<std::string> subprocess_entry;
  std::uint32_t manifest_version = 2;
};

// One file of the package as the caller found it.
struct PackageFile {
  std::string path;
  std::string bytes;
};

// Checks, first failure wins: trust list, manifest format, required members, plug-in id, every
// listed file's hash, host entry listed, fetch patterns, key id, then the signature over the
// canonical JSON of the payload.
std::expected<VerifiedManifest, SigError> verify_plugin_signature(const SignaturePayload& payload,
                                                                  std::span<const std::uint8_t, 64> signature,
                                                                  std::span<const PackageFile> files,
                                                                  std::string_view expected_plugin_id);

// The checks that need no file of the package, in the same order: trust list, manifest format,
// required members, key id, then the signature over the canonical JSON of the payload. What the
// payload lists may be fetched only once this holds.
std::expected<void, SigError> verify_signed_payload(const SignaturePayload& payload,
                                                    std::span<const std::uint8_t, 64> signature);

}  // namespace tessivar::security::sig
