/*
 * Exercises token minting, the token registry and the launch secret file through their public
 * functions. The registry expiry test hands in a manual clock, so it steps past a lifetime without
 * waiting, while the file test writes to a directory named after the process id and removes it at
 * the end. Order matters inside these tests: a verify that meets an expired token also removes it,
 * and the folder sync counter has to be cleared before the write it measures.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "src/security/launch_secret.h"
#include "src/security/token.h"
#include "support/folder_sync_probe.h"

using namespace tessivar::security;
using std::nullopt;
using std::optional;
using std::string_view;

namespace {

TEST(TokenMac, MatchesHmacSha256OverSubjectZeroNonce) {
  token::Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  auto t = token::hmac_sha256(key, "ui-page", "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(t, "3yhzruRwGZGrkb6i7IKsGpKa77-RR0NYZBvBPMinfHU");
  // A 32-byte HMAC-SHA256 result in Base64 without padding takes 43 characters, since 256 bits at
  // 6 bits each come to 42.67.
  EXPECT_EQ(t.size(), 43u);
}

TEST(TokenMac, MintingTwiceGivesTwoTokens) {
  token::Key key{};
  auto a = token::mint(key, "ui-page").value();
  auto b = token::mint(key, "ui-page").value();
  EXPECT_NE(a.token, b.token);
  EXPECT_EQ(a.nonce.size(), 32u);
  EXPECT_EQ(a.nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(TokenRegistry, PluginTokensExpireAfterTheirLifetimeAndAreRemoved) {
  auto clock = std::make_shared<ymradb::util::ManualClock>();
  PluginTokenRegistry reg(clock);
  reg.issue_plugin_token("p", "plugin/x", "n", kPluginTokenTtl);
  reg.issue_session_token("s", "ui-page", "n");
  // One second short of 24 hours the token still verifies. One more second reaches 86,400,000 ms
  // exactly, and the token is already refused at that moment.
  clock->advance_ms(86'399'000);
  ASSERT_TRUE(reg.verify("p"));
  EXPECT_EQ(reg.verify("p")->subject, "plugin/x");
  clock->advance_ms(1'000);
  EXPECT_FALSE(reg.verify("p"));
  EXPECT_EQ(reg.size(), 1u);  // removed when presented
  clock->advance_ms(1'000'000'000);
  EXPECT_TRUE(reg.verify("s"));  // session tokens never expire
  EXPECT_FALSE(reg.verify("unknown"));
}

TEST(TokenRegistry, RevokesByExactSubject) {
  PluginTokenRegistry reg;
  reg.issue_plugin_token("a", "plugin/x", "n", kPluginTokenTtl);
  reg.issue_plugin_token("b", "plugin/x", "n", kPluginTokenTtl);
  reg.issue_session_token("c", "plugin/x", "n");
  reg.issue_session_token("d", "plugin:x", "n");
  reg.issue_session_token("e", "plugin/X", "n");
  // The count of 3 covers both kinds of token: a and b from plugins, and c from a session. The
  // subjects of d and e differ in one character or its case, so they stay.
  EXPECT_EQ(reg.revoke_plugin("plugin/x"), 3u);
  EXPECT_EQ(reg.revoke_plugin("plugin/x"), 0u);
  EXPECT_EQ(reg.revoke_plugin("plugin/never"), 0u);
  EXPECT_TRUE(reg.verify("d"));
  EXPECT_TRUE(reg.verify("e"));
}

TEST(LaunchSecret, FileIsPrivateAndReadsBack) {
  auto dir = std::filesystem::temp_directory_path() / ("tessivar-secret-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  tessivar::security::launch_secret::Secret secret{};
  secret[0] = 0xAB;
  secret[31] = 0x01;
  ::umask(0);  // the file must be private whatever the umask
  auto path = launch_secret::write_file(dir, secret);
  ::umask(022);
  ASSERT_TRUE(path) << path.error();
  struct stat st{};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // st_mode also carries the file type, so it is cut down to the permission bits first.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = launch_secret::read_file(dir).value();
  EXPECT_EQ(text, launch_secret::to_hex(secret));
  EXPECT_TRUE(launch_secret::matches(text, secret));
  EXPECT_FALSE(launch_secret::matches(text.substr(1), secret));
  EXPECT_FALSE(launch_secret::matches(std::string(64, '0'), secret));
  EXPECT_FALSE(launch_secret::matches(nullopt, secret));
  // A second start replaces the file, by a rename that lasts through a power cut only with the
  // folder.
  secret[5] = 7;
  tessivar::testing::forget_folder_syncs();
  ASSERT_TRUE(launch_secret::write_file(dir, secret));
  EXPECT_EQ(launch_secret::read_file(dir).value(), launch_secret::to_hex(secret));
  EXPECT_EQ(tessivar::testing::times_synced(dir), 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
