#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "src/security/auth_middleware.h"
#include "src/security/launch_secret.h"
#include "src/security/origin.h"
#include "src/security/token.h"

using namespace tessivar::security;
using std::nullopt;
using std::optional;
using std::string_view;

namespace {

struct OriginCase {
  optional<string_view> origin;
  optional<string_view> host;
  optional<string_view> refusal;  // nothing: accepted
};

TEST(OriginGuard, ChecksOriginFirstThenHost) {
  const OriginCase cases[] = {
      {"http://127.0.0.1:9500", nullopt, nullopt},
      {"http://localhost:9500", "evil.example", nullopt},  // Host is not looked at
      {"http://127.0.0.1:9500/", "127.0.0.1:9500", "Origin not in accept list"},
      {"HTTP://127.0.0.1:9500", nullopt, "Origin not in accept list"},
      {"http://127.0.0.1", nullopt, "Origin not in accept list"},
      {"http://[::1]:9500", nullopt, "Origin not in accept list"},
      {"http://127.0.0.1:95000", nullopt, "Origin not in accept list"},
      {"null", nullopt, "null Origin not accepted"},
      {"NULL", nullopt, "Origin not in accept list"},
      {"", "127.0.0.1:9500", "Origin not in accept list"},
      {"http://127.0.0.1:9500\x80", nullopt, "invalid Origin header encoding"},
      {"http://x\x01", nullopt, "invalid Origin header encoding"},
      {nullopt, "localhost:9500", nullopt},
      {nullopt, "127.0.0.1:9500", nullopt},
      {nullopt, "127.0.0.1", "Host not in accept list"},
      {nullopt, "127.0.0.1:9501", "Host not in accept list"},
      {nullopt, "[::1]:9500", "Host not in accept list"},
      {nullopt, "", "Host not in accept list"},
      {nullopt, "localhost:9500\x7f", "invalid Host header encoding"},
      {nullopt, nullopt, "missing Origin and Host headers"},
  };
  for (const auto& c : cases) {
    auto v = origin::check_origin(c.origin, c.host);
    EXPECT_EQ(v, c.refusal) << "origin=" << c.origin.value_or("(none)") << " host=" << c.host.value_or("(none)");
  }
}

TEST(OriginGuard, FollowsTheServersPort) {
  EXPECT_EQ(origin::check_origin("http://127.0.0.1:41234", nullopt, 41234), nullopt);
  EXPECT_EQ(origin::check_origin("http://127.0.0.1:9500", nullopt, 41234), "Origin not in accept list");
}

TEST(HostCheck, AcceptsOnlyLoopbackNamesWithThePort) {
  EXPECT_EQ(origin::check_host(nullopt), nullopt);
  for (string_view ok : {"127.0.0.1:9500", "localhost:9500", "[::1]:9500"}) EXPECT_EQ(origin::check_host(ok), nullopt) << ok;
  for (string_view bad : {"evil.example:9500", "evil.example", "127.0.0.1", "127.0.0.2:9500", "localhost:80",
                          "LOCALHOST:9500", ""})
    EXPECT_EQ(origin::check_host(bad), "Host not in accept list") << bad;
  EXPECT_EQ(origin::check_host("127.0.0.1:9500\xff"), "invalid Host header encoding");
}

TEST(BearerToken, SchemeInAnyCaseTokenTrimmed) {
  using auth_middleware::bearer_token_value;
  EXPECT_EQ(bearer_token_value("Bearer abc"), "abc");
  EXPECT_EQ(bearer_token_value("bearer abc"), "abc");
  EXPECT_EQ(bearer_token_value("BEARER  abc \t"), "abc");
  EXPECT_EQ(bearer_token_value("Bearer AbC-_"), "AbC-_");
  EXPECT_EQ(bearer_token_value("Bearer "), nullopt);
  EXPECT_EQ(bearer_token_value("Bearer"), nullopt);
  EXPECT_EQ(bearer_token_value("Bearer\tabc"), nullopt);
  EXPECT_EQ(bearer_token_value("Basic abc"), nullopt);
  EXPECT_EQ(bearer_token_value("Bearer ab\x80"), nullopt);
  EXPECT_EQ(bearer_token_value(nullopt), nullopt);
}

TEST(QueryToken, FirstTokenParameterDecides) {
  using auth_middleware::token_from_query;
  EXPECT_EQ(token_from_query("/x?token=abc"), "abc");
  EXPECT_EQ(token_from_query("/x?a=1&token=a%2Bb+c"), "a+b+c");  // "+" stays a plus
  EXPECT_EQ(token_from_query("/x?token=%41%zz%4"), "A%zz%4");
  EXPECT_EQ(token_from_query("/x?token=%20abc%20"), "abc");
  EXPECT_EQ(token_from_query("/x?token=%C2%A0abc"), "abc");  // Unicode white space trimmed
  EXPECT_EQ(token_from_query("/x?token=&token=abc"), nullopt);
  EXPECT_EQ(token_from_query("/x?token&token=abc"), nullopt);
  EXPECT_EQ(token_from_query("/x?Token=abc"), nullopt);
  EXPECT_EQ(token_from_query("/x?tok%65n=abc"), nullopt);  // keys are not decoded
  EXPECT_EQ(token_from_query("/x?token=%FF"), nullopt);    // not UTF-8
  EXPECT_EQ(token_from_query("/x"), nullopt);
  EXPECT_EQ(token_from_query("/x?"), nullopt);
}

TEST(TokenMac, MatchesHmacSha256OverSubjectZeroNonce) {
  token::Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  auto t = token::hmac_sha256(key, "ui-page", "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(t, "3yhzruRwGZGrkb6i7IKsGpKa77-RR0NYZBvBPMinfHU");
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
  EXPECT_EQ(reg.revoke_plugin("plugin/x"), 3u);
  EXPECT_EQ(reg.revoke_plugin("plugin/x"), 0u);
  EXPECT_EQ(reg.revoke_plugin("plugin/never"), 0u);
  EXPECT_TRUE(reg.verify("d"));
  EXPECT_TRUE(reg.verify("e"));
}

TEST(LaunchSecret, FileIsPrivateAndReadsBack) {
  auto dir = std::filesystem::temp_directory_path() / ("tessivar-secret-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  tessivar::server::Secret secret{};
  secret[0] = 0xAB;
  secret[31] = 0x01;
  ::umask(0);  // the file must be private whatever the umask
  auto path = launch_secret::write_file(dir, secret);
  ::umask(022);
  ASSERT_TRUE(path) << path.error();
  struct stat st{};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = launch_secret::read_file(dir).value();
  EXPECT_EQ(text, launch_secret::to_hex(secret));
  EXPECT_TRUE(launch_secret::matches(text, secret));
  EXPECT_FALSE(launch_secret::matches(text.substr(1), secret));
  EXPECT_FALSE(launch_secret::matches(std::string(64, '0'), secret));
  EXPECT_FALSE(launch_secret::matches(nullopt, secret));
  // A second start replaces the file.
  secret[5] = 7;
  ASSERT_TRUE(launch_secret::write_file(dir, secret));
  EXPECT_EQ(launch_secret::read_file(dir).value(), launch_secret::to_hex(secret));
  std::filesystem::remove_all(dir);
}

}  // namespace
