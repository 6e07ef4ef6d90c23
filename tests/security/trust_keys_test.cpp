/*
 * Checks where the list of trusted signing keys comes from: the embedded key, a test key taken
 * from an environment variable, or a table in a settings file. The environment is passed in as a
 * function, so no real variable is touched. The list is process-wide state that builds up over
 * calls, hence the fixture's reset on both sides of a test, and the log is captured to check the
 * warnings.
 */
#include "src/security/trust_keys.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/folder_sync_probe.h"
#include "ymradb/util/log.h"

namespace tessivar::security::sig {
namespace {

// The lambda keeps its own copy of the value, so it stays valid after this function returns. Other
// variable names get no value.
EnvLookup env_with(std::optional<std::string> value) {
  return [value](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "TESSIVAR_TEST_PUBLIC_KEY") return value;
    return std::nullopt;
  };
}

class TrustKeys : public ::testing::Test {
 protected:
  TrustKeys() { reset_trust_keys_for_testing(); }
  ~TrustKeys() override { reset_trust_keys_for_testing(); }
};

TEST_F(TrustKeys, WithoutTheVariableTheListIsTheMakersKey) {
  auto keys = trust_keys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].key_id, "ymra-202605132323");
  EXPECT_EQ(keys[0].key, kEmbeddedKey);
}

TEST_F(TrustKeys, TestKeyOnlyWithDevModeAndAfterTheMakersKey) {
  const std::string hex(64, 'a');
  ymradb::log::Capture logs;
  // The value itself is well-formed, so the false flag alone keeps the key out, and it does so
  // without a log line.
  register_test_key(false, env_with("off:" + hex));
  EXPECT_EQ(trust_keys().size(), 1u);
  EXPECT_TRUE(logs.records().empty());

  register_test_key(true, env_with("test-key:" + hex));
  auto keys = trust_keys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[1].key_id, "test-key");
  EXPECT_EQ(keys[1].key[0], 0xaa);
  EXPECT_TRUE(logs.contains("TESSIVAR_TEST_PUBLIC_KEY: registered loopback trust key test-key — DO NOT USE IN PRODUCTION",
                            "tessivar::update"));
  // The same id again replaces the key; the maker's id never takes effect through a test key.
  register_test_key(true, env_with("test-key:" + std::string(64, 'B')));
  register_test_key(true, env_with(std::string(kEmbeddedKeyId) + ":" + hex));
  keys = trust_keys();
  // The three entries are the embedded key, the test key and a second entry under the embedded
  // key's id. find_key returns the earlier match, so the embedded key has to stay at the front of
  // the list.
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[1].key[0], 0xbb);
  EXPECT_EQ(find_key(keys, kEmbeddedKeyId)->key, kEmbeddedKey);
  // An empty key id is accepted.
  register_test_key(true, env_with(":" + hex));
  EXPECT_NE(find_key(trust_keys(), ""), nullptr);
}

TEST_F(TrustKeys, MalformedValuesAreIgnoredWithOneWarning) {
  // The value is split at its first colon. In the k2 row the rest is "ab:" and more digits, so the
  // second colon is reported at position 2 of the hex part. 62 digits decode without error but
  // give 31 bytes, one short.
  const std::pair<std::string, std::string> cases[] = {
      {"nocolon", "TESSIVAR_TEST_PUBLIC_KEY: expected <key-id>:<hex32>, got \"nocolon\" — ignoring"},
      {"k1:abc", "TESSIVAR_TEST_PUBLIC_KEY: hex decode failed: Odd number of digits — ignoring"},
      {"k2:ab:" + std::string(62, 'a') + "a", "TESSIVAR_TEST_PUBLIC_KEY: hex decode failed: Invalid character ':' at position 2 — ignoring"},
      {"k3: " + std::string(63, 'a'), "TESSIVAR_TEST_PUBLIC_KEY: hex decode failed: Invalid character ' ' at position 0 — ignoring"},
      {"k4:" + std::string(62, 'A'), "TESSIVAR_TEST_PUBLIC_KEY: expected 32 bytes, got 31 — ignoring"},
  };
  for (const auto& [value, line] : cases) {
    // A new capture for each value makes the count of one apply to that value alone.
    ymradb::log::Capture logs;
    register_test_key(true, env_with(value));
    ASSERT_EQ(logs.records().size(), 1u) << value;
    EXPECT_EQ(logs.records()[0].message, line);
    EXPECT_EQ(logs.records()[0].level, spdlog::level::warn);
  }
  ymradb::log::Capture logs;
  register_test_key(true, env_with(""));
  EXPECT_TRUE(logs.records().empty());
  register_test_key(true, env_with("k5:" + std::string(64, 'F')));  // upper case is accepted
  // The embedded key and k5 make two, so none of the malformed values above left an entry behind.
  EXPECT_EQ(trust_keys().size(), 2u);
}

TEST_F(TrustKeys, TheSettingIsSeededOnceAndReadAtEachCall) {
  const auto dir = std::filesystem::temp_directory_path() / ("tessivar-trust-" + std::to_string(::getpid()));
  // Clears what an earlier run with the same process id may have left, as an existing table would
  // not be seeded again.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  tessivar::testing::forget_folder_syncs();
  ASSERT_TRUE(use_trust_key_setting(dir));
  const auto file = dir / kTrustKeyFileName;
  // The new name lasts through a power cut only with its folder.
  EXPECT_EQ(tessivar::testing::times_synced(dir), 1);
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto keys = trust_keys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].key, kEmbeddedKey);

  // The user's own table is kept at the next start and read at the next verification; a row whose
  // key is not 32 bytes is skipped.
  {
    // The inner scope closes the stream, so the new table is on disk before it is read. "abcd" is
    // only 2 bytes long.
    std::ofstream f(file, std::ios::trunc);
    f << R"({"keys":[{"keyId":"short","publicKey":"abcd"},{"keyId":"mine","publicKey":")" << std::string(64, '1')
      << R"("}]})";
  }
  ASSERT_TRUE(use_trust_key_setting(dir));
  keys = trust_keys();
  // The embedded key is gone from the list: once a table is in use, its rows take the place of the
  // built-in entry.
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].key_id, "mine");

  // A table that cannot be read refuses every signature (no keys), and says so.
  {
    std::ofstream f(file, std::ios::trunc);
    f << "not json";
  }
  ymradb::log::Capture logs;
  EXPECT_TRUE(trust_keys().empty());
  EXPECT_TRUE(logs.contains("trust keys unavailable", "tessivar::update"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tessivar::security::sig
