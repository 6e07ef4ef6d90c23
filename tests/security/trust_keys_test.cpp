#include "src/security/trust_keys.h"

#include <gtest/gtest.h>

#include "ymradb/util/log.h"

namespace tessivar::security::sig {
namespace {

app::EnvLookup env_with(std::optional<std::string> value) {
  return [value](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "TESSIVAR_TEST_PUBLIC_KEY") return value;
    return std::nullopt;
  };
}

TEST(RegisterTestKey, OnlyWithDevModeOnTheCommandLine) {
  const std::string hex(64, 'a');
  ymradb::log::Capture logs;
  register_test_key(false, env_with("off:" + hex));
  EXPECT_FALSE(trusted_key("off"));
  EXPECT_TRUE(logs.records().empty());

  register_test_key(true, env_with("test-key:" + hex));
  auto key = trusted_key("test-key");
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)[0], 0xaa);
  EXPECT_TRUE(logs.contains("TESSIVAR_TEST_PUBLIC_KEY: registered loopback trust key test-key — DO NOT USE IN PRODUCTION",
                            "tessivar::update"));
}

TEST(RegisterTestKey, MalformedValuesAreIgnoredWithOneWarning) {
  const std::pair<std::string, std::string> cases[] = {
      {"nocolon", "TESSIVAR_TEST_PUBLIC_KEY: expected <key-id>:<hex32>, got nocolon — ignoring"},
      {"k1:zz", "TESSIVAR_TEST_PUBLIC_KEY: hex decode failed: "},
      {"k2:abcd", "TESSIVAR_TEST_PUBLIC_KEY: expected 32 bytes, got 2 — ignoring"},
  };
  for (const auto& [value, line] : cases) {
    ymradb::log::Capture logs;
    register_test_key(true, env_with(value));
    EXPECT_EQ(logs.records().size(), 1u) << value;
    EXPECT_TRUE(logs.contains(line)) << value;
  }
  EXPECT_FALSE(trusted_key("k1"));
  EXPECT_FALSE(trusted_key("k2"));
}

}  // namespace
}  // namespace tessivar::security::sig
