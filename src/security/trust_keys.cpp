#include "src/security/trust_keys.h"

#include <map>
#include <mutex>
#include <vector>

#include "ymradb/util/log.h"
#include "ymradb/util/text.h"

namespace tessivar::security::sig {
namespace {

struct Store {
  std::mutex mu;
  std::map<std::string, PublicKey, std::less<>> keys;
};
Store& store() {
  static Store s;
  return s;
}

using ymradb::util::hex_value;

}  // namespace

void add_trusted_key(std::string key_id, const PublicKey& key) {
  std::lock_guard lock(store().mu);
  store().keys[std::move(key_id)] = key;
}

std::optional<PublicKey> trusted_key(std::string_view key_id) {
  std::lock_guard lock(store().mu);
  auto it = store().keys.find(key_id);
  if (it == store().keys.end()) return std::nullopt;
  return it->second;
}

void register_test_key(bool dev_mode, const app::EnvLookup& env) {
  if (!dev_mode) return;
  auto value = env("TESSIVAR_TEST_PUBLIC_KEY");
  if (!value) return;
  auto log = ymradb::log::get("tessivar::update");
  auto colon = value->find(':');
  if (colon == std::string::npos || colon == 0) {
    log->warn("TESSIVAR_TEST_PUBLIC_KEY: expected <key-id>:<hex32>, got {} — ignoring", *value);
    return;
  }
  const std::string id = value->substr(0, colon);
  const std::string_view hex = std::string_view(*value).substr(colon + 1);
  std::vector<std::uint8_t> bytes;
  if (hex.size() % 2 != 0) {
    log->warn("TESSIVAR_TEST_PUBLIC_KEY: hex decode failed: {} — ignoring", "odd number of digits");
    return;
  }
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      log->warn("TESSIVAR_TEST_PUBLIC_KEY: hex decode failed: {} — ignoring",
                "invalid character " + std::string(1, hi < 0 ? hex[i] : hex[i + 1]) + " at position " +
                    std::to_string(hi < 0 ? i : i + 1));
      return;
    }
    bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  if (bytes.size() != 32) {
    log->warn("TESSIVAR_TEST_PUBLIC_KEY: expected 32 bytes, got {} — ignoring", bytes.size());
    return;
  }
  PublicKey key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  add_trusted_key(id, key);
  log->warn("TESSIVAR_TEST_PUBLIC_KEY: registered loopback trust key {} — DO NOT USE IN PRODUCTION", id);
}

}  // namespace tessivar::security::sig
