#pragma once
// The Ed25519 public keys that signature checks trust, by key id: the trust-key setting (a file in
// the data directory, seeded with the maker's key on first start), then the test keys that
// TESSIVAR_TEST_PUBLIC_KEY adds under --dev-mode. No HTTP route can change either.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>


namespace tessivar::security::sig {

using PublicKey = std::array<std::uint8_t, 32>;

struct TrustKey {
  std::string key_id;
  PublicKey key{};
};

// The maker's key: the setting's default value.
inline constexpr std::string_view kEmbeddedKeyId = "ymra-202605132323";
extern const PublicKey kEmbeddedKey;

// The setting's file in the data directory: {"keys":[{"keyId":"...","publicKey":"<64 hex>"}]}.
inline constexpr std::string_view kTrustKeyFileName = "trust-keys.json";

// Start-up: writes the file with the default table when it does not exist yet (mode 0600), and
// makes it the table every later verification reads. Without this call (tests) the table is the
// default.
std::expected<void, std::string> use_trust_key_setting(const std::filesystem::path& data_dir);

// The plug-in host: makes the data directory's setting file the table when one exists there (even
// one that cannot be read, which then refuses every signature), without ever writing it; otherwise
// the table stays the default.
void read_trust_key_setting(const std::filesystem::path& data_dir);

// A new list: the setting's rows whose key is 32 bytes (in file order), then the test keys in
// registration order. The setting is read anew on each call; a file that cannot be read gives no
// rows (logged), so every signature check fails closed.
std::vector<TrustKey> trust_keys();

// The first key of `keys` whose id equals `key_id` byte for byte.
const TrustKey* find_key(const std::vector<TrustKey>& keys, std::string_view key_id);

// Adds or replaces the test key from TESSIVAR_TEST_PUBLIC_KEY ("<key-id>:<hex32>") when `dev_mode`
// was given on the command line; without it the variable is ignored (the command-line scan has
// warned). Logs on target tessivar::update.
// `env` reads one environment variable (the command line's lookup).
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
void register_test_key(bool dev_mode, const EnvLookup& env);

// Tests: forget every registered test key and return to the default setting.
void reset_trust_keys_for_testing();

}  // namespace tessivar::security::sig
