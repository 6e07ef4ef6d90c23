/*
 * Builds the list of public keys that signatures are checked against, from a JSON file or a
 * built-in default plus test keys held in memory. One process-wide store, guarded by its mutex,
 * remembers the file's path and the test keys, but not the file's rows. Start-up calls one of the
 * two setting functions to choose the file; trust_keys then reads it on each call, so an edit
 * takes effect without a restart. Once a path is set, the built-in key counts only if the file
 * lists it.
 */
#include "src/security/trust_keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ymradb/util/hash.h"
#include "ymradb/util/folder_sync.h"
#include "ymradb/util/json_reader.h"
#include "ymradb/util/log.h"
#include "ymradb/util/text.h"

namespace tessivar::security::sig {

// Serves twice: as the row written into a newly seeded file, and as the whole setting while no
// file has been chosen.
const PublicKey kEmbeddedKey = {0xa0, 0xad, 0xff, 0x63, 0x3d, 0xb0, 0x2e, 0xf4, 0x00, 0xe7, 0x13,
                                0xa6, 0x52, 0xfc, 0x7f, 0x36, 0xd7, 0x3a, 0x83, 0xb7, 0x60, 0xf4,
                                0x8c, 0xce, 0x5b, 0x52, 0x6a, 0x91, 0xd3, 0xa3, 0x74, 0x20};

namespace {

// `mu` guards both other members.
struct Store {
  std::mutex mu;
  std::optional<std::filesystem::path> setting_file;
  std::vector<TrustKey> test_keys;  // registration order, one per id
};
Store& store() {
  static Store s;
  return s;
}

std::shared_ptr<spdlog::logger> update_log() {
  static auto l = ymradb::log::get("tessivar::update");
  return l;
}

using ymradb::util::hex_value;

// The decoder's messages for a hexadecimal text.
std::expected<std::vector<std::uint8_t>, std::string> decode_hex(std::string_view hex) {
  // The length is checked before the characters, so "xyz" is reported as odd and not as an invalid
  // character. Empty text decodes to no bytes; callers check the size.
  if (hex.size() % 2 != 0) return std::unexpected("Odd number of digits");
  std::vector<std::uint8_t> out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (hex_value(hex[i]) >= 0) continue;
    auto b = static_cast<unsigned char>(hex[i]);
    std::string shown;
    if (b == '\'' || b == '\\') shown = std::string("\\") + static_cast<char>(b);
    else if (b >= 0x20 && b < 0x7F) shown = std::string(1, static_cast<char>(b));
    else if (b == '\t') shown = "\\t";
    else if (b == '\n') shown = "\\n";
    else if (b == '\r') shown = "\\r";
    else if (b == 0) shown = "\\0";
    else if (b >= 0xA0) shown = {static_cast<char>(0xC0 | (b >> 6)), static_cast<char>(0x80 | (b & 0x3F))};
    else shown = fmt::format("\\u{{{:x}}}", b);
    return std::unexpected(fmt::format("Invalid character '{}' at position {}", shown, i));
  }
  // Each digit was checked above, so hex_value cannot be negative here.
  for (std::size_t i = 0; i < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(hex_value(hex[i]) << 4 | hex_value(hex[i + 1])));
  return out;
}

std::string default_setting_text() {
  // ordered_json keeps keyId ahead of publicKey in the file; the plain json type would sort the
  // names.
  nlohmann::ordered_json row;
  row["keyId"] = kEmbeddedKeyId;
  row["publicKey"] = ymradb::util::to_hex(kEmbeddedKey);
  nlohmann::ordered_json doc;
  doc["keys"] = nlohmann::ordered_json::array({row});
  return doc.dump(2) + "\n";
}

// The table as the file holds it. A symbolic link at the file's name is not followed: the table
// decides which signatures are trusted, so it is read only from the data directory itself.
std::expected<std::vector<TrustKey>, std::string> read_setting(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected("cannot open " + file.string() + ": " + std::strerror(errno));
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return std::unexpected("cannot read " + file.string() + ": " + std::strerror(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // With exceptions off, malformed text gives a discarded value, which the next check turns into
  // an error.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("keys") || !doc["keys"].is_array())
    return std::unexpected(file.string() + " is not a trust-key table");
  std::vector<TrustKey> out;
  for (const auto& row : doc["keys"]) {
    // Each contains must come before its [] access: `row` is const, and looking up an absent name
    // in a const object is undefined. A malformed row is skipped without losing the others.
    if (!row.is_object() || !row.contains("keyId") || !row["keyId"].is_string() || !row.contains("publicKey") ||
        !row["publicKey"].is_string())
      continue;
    auto bytes = decode_hex(row["publicKey"].get<std::string>());
    if (!bytes || bytes->size() != 32) continue;  // a row whose key is not 32 bytes is skipped
    TrustKey k;
    k.key_id = row["keyId"].get<std::string>();
    std::copy(bytes->begin(), bytes->end(), k.key.begin());
    out.push_back(std::move(k));
  }
  return out;
}

}  // namespace

std::expected<void, std::string> use_trust_key_setting(const std::filesystem::path& data_dir) {
  const auto file = data_dir / kTrustKeyFileName;
  {
    // The path is set before the file is written, so a failed seeding does not bring the built-in
    // default back into use.
    std::lock_guard lock(store().mu);
    store().setting_file = file;
  }
  // O_EXCL: an existing table (perhaps edited by the user) is never overwritten.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return std::unexpected("failed to seed " + file.string() + ": " + std::strerror(errno));
  }
  const std::string text = default_setting_text();
  // A short write counts as failure, and fsync runs only after a complete one.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    // A half-written table left behind would be taken for an existing one at the next start and
    // never seeded again.
    std::filesystem::remove(file);
    return std::unexpected("failed to seed " + file.string());
  }
  // The new name lasts through a power cut only once the folder is synced.
  if (auto e = ymradb::util::sync_folder(data_dir))
    return std::unexpected("failed to seed " + file.string() + ": " + e.message());
  return {};
}

void read_trust_key_setting(const std::filesystem::path& data_dir) {
  const auto file = data_dir / kTrustKeyFileName;
  struct stat st{};
  // lstat looks at the name itself, so a symbolic link counts as an existing table even if its
  // target is missing; read_setting then refuses to open it.
  if (::lstat(file.c_str(), &st) != 0) return;  // never seeded: the default table
  std::lock_guard lock(store().mu);
  store().setting_file = file;
}

std::vector<TrustKey> trust_keys() {
  std::optional<std::filesystem::path> file;
  std::vector<TrustKey> tests;
  {
    // Copied under the lock and used after it, so that reading the file does not hold up other
    // threads.
    std::lock_guard lock(store().mu);
    file = store().setting_file;
    tests = store().test_keys;
  }
  std::vector<TrustKey> out;
  if (file) {
    auto rows = read_setting(*file);
    if (rows) out = std::move(*rows);
    else update_log()->warn("trust keys unavailable, refusing every signature: {}", rows.error());
  } else {
    out.push_back({std::string(kEmbeddedKeyId), kEmbeddedKey});
  }
  // Test keys come last, and find_key takes the first match: a test key cannot displace a setting
  // row with the same id.
  out.insert(out.end(), tests.begin(), tests.end());
  return out;
}

// The result points into `keys` and is valid only while that vector lives unchanged, so the list
// from trust_keys must be kept in a variable.
const TrustKey* find_key(const std::vector<TrustKey>& keys, std::string_view key_id) {
  for (const auto& k : keys)
    if (k.key_id == key_id) return &k;
  return nullptr;
}

void register_test_key(bool dev_mode, const EnvLookup& env) {
  if (!dev_mode) return;
  auto value = env("TESSIVAR_TEST_PUBLIC_KEY");
  if (!value || value->empty() || !ymradb::util::valid_utf8(*value)) return;
  auto log = update_log();
  auto colon = value->find(':');
  if (colon == std::string::npos) {
    log->warn("TESSIVAR_TEST_PUBLIC_KEY: expected <key-id>:<hex32>, got {} — ignoring",
              ymradb::json::debug_quote(*value));
    return;
  }
  // The first colon divides the value, so an id cannot contain one; a later colon fails as an
  // invalid hexadecimal character.
  std::string id = value->substr(0, colon);
  auto bytes = decode_hex(std::string_view(*value).substr(colon + 1));
  if (!bytes) {
    log->warn("TESSIVAR_TEST_PUBLIC_KEY: hex decode failed: {} — ignoring", bytes.error());
    return;
  }
  if (bytes->size() != 32) {
    log->warn("TESSIVAR_TEST_PUBLIC_KEY: expected 32 bytes, got {} — ignoring", bytes->size());
    return;
  }
  // `id` is copied, not moved: the search and the final log line still need it after `key` has
  // been moved away.
  TrustKey key{id, {}};
  std::copy(bytes->begin(), bytes->end(), key.key.begin());
  {
    std::lock_guard lock(store().mu);
    auto& keys = store().test_keys;
    auto it = std::find_if(keys.begin(), keys.end(), [&](const TrustKey& k) { return k.key_id == id; });
    // Replacing in place keeps the key's position in the registration order.
    if (it != keys.end()) it->key = key.key;
    else keys.push_back(std::move(key));
  }
  log->warn("TESSIVAR_TEST_PUBLIC_KEY: registered loopback trust key {} — DO NOT USE IN PRODUCTION", id);
}

void reset_trust_keys_for_testing() {
  std::lock_guard lock(store().mu);
  store().setting_file.reset();
  store().test_keys.clear();
}

}  // namespace tessivar::security::sig
