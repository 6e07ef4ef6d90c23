#pragma once
// The Ed25519 public keys that signature checks trust, by key id.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/app/cli.h"

namespace tessivar::security::sig {

using PublicKey = std::array<std::uint8_t, 32>;

void add_trusted_key(std::string key_id, const PublicKey& key);
std::optional<PublicKey> trusted_key(std::string_view key_id);

// Adds the test key from TESSIVAR_TEST_PUBLIC_KEY ("<key-id>:<hex32>") when `dev_mode` was given
// on the command line; without it the variable is refused (the command-line scan has warned).
// Logs on target tessivar::update.
void register_test_key(bool dev_mode, const app::EnvLookup& env);

}  // namespace tessivar::security::sig
