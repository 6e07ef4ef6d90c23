// Plug-in configuration documents: masking, merging, who may write, and the re-entry rule.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "src/security/launch_secret.h"
#include "support/test_server.h"
#include "ymradb/util/log.h"

namespace {

using json = nlohmann::json;
using test_http::Answer;
using test_http::TestServer;

// Each test gets a fresh server with no configuration stored. The helpers leave out the
// Authorization header when no token is given, which makes the caller anonymous.
class PluginConfig : public ::testing::Test {
 protected:
  // Gets a real token from the issuing route, proving itself with the launch secret read from the
  // server's state. `at` throws when the answer holds no token, so a refused issue cannot pass for
  // an anonymous caller.
  std::string mint(std::string_view subject) {
    auto a = s_.post_json("/api/v1/_session/issue", json{{"subject", subject}}.dump(),
                          {{"X-Tessivar-Launch-Secret", tessivar::security::launch_secret::to_hex(*s_.state.launch_secret)}});
    return json::parse(a.body).at("token").get<std::string>();
  }
  // An empty token or referer adds no header at all, which is not the same request as one with an
  // empty header.
  Answer get(std::string_view target, const std::string& token = "", std::string referer = "") {
    std::vector<std::pair<std::string, std::string>> h{{"Origin", s_.origin()}};
    if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
    if (!referer.empty()) h.emplace_back("Referer", referer);
    return s_.get(target, h);
  }
  // Sends no Origin header, unlike `get`; writes without a token are accepted in the tests below.
  Answer put(std::string_view target, std::string_view body, const std::string& token = "") {
    std::vector<std::pair<std::string, std::string>> h;
    if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
    return s_.post_json(target, body, h, "PUT");
  }
  TestServer s_;
};

TEST_F(PluginConfig, ReadMaskedUnlessTheCallerIsThePluginOrThePages) {
  EXPECT_EQ(get("/api/v1/plugins/npm/a/config").body, "{}");
  // Written with a page's token; `apiKey` is masked by its name while `name` stays readable, so
  // both kinds of member are covered.
  ASSERT_EQ(put("/api/v1/plugins/npm/a/config", R"({"apiKey":"s3cret","name":"x"})", mint("ui-page")).status, 200);
  const std::string masked = R"({"apiKey":"--------","name":"x"})", plain = R"({"apiKey":"s3cret","name":"x"})";
  ymradb::log::Capture logs;
  // A Referer proves nothing: the sender writes it.
  EXPECT_EQ(get("/api/v1/plugins/npm/a/config", "", s_.origin() + "/api/v1/plugins/npm/a/index.mjs").body, masked);
  EXPECT_TRUE(logs.contains("[plugin config] GET npm/a from_self=false referer=" + s_.origin() +
                            "/api/v1/plugins/npm/a/index.mjs"));
  // Both spellings of a plug-in subject, with a colon and with a slash, must name the same
  // plug-in.
  EXPECT_EQ(get("/api/v1/plugins/npm/a/config", mint("plugin:a")).body, plain);
  EXPECT_EQ(get("/api/v1/plugins/npm/a/config", mint("plugin/a")).body, plain);
  EXPECT_EQ(get("/api/v1/plugins/npm/a/config", mint("ui-page")).body, plain);
  // Another plug-in's token, or a string that is no token, does not refuse the read; it gives what
  // an anonymous caller gets.
  EXPECT_EQ(get("/api/v1/plugins/npm/a/config", mint("plugin:b")).body, masked);
  EXPECT_EQ(get("/api/v1/plugins/npm/a/config", "not-a-token").body, masked);
  EXPECT_EQ(get("/api/v1/plugins/internal/a/config").body, "{}");  // the other scope is another document
  EXPECT_EQ(get("/api/v1/plugins/NPM/a/config").body, "unknown plugin scope: NPM");
  // %2E%2E decodes to "..", which must be refused as a plug-in name before it becomes part of a
  // document path.
  EXPECT_EQ(get("/api/v1/plugins/npm/%2E%2E/config").status, 400);
}

TEST_F(PluginConfig, WritesMergeAndStayInTheirOwnNamespace) {
  const std::string target = "/api/v1/plugins/npm/a/config";
  ASSERT_EQ(put(target, R"({"keep":1,"drop":2,"nested":{"x":1,"y":[1,2]}})").status, 200);
  // Null removes `drop`, objects merge member by member, so `x` stays, and the array is replaced,
  // not joined. The null inside the new object `z` is stored as it stands, where a standard JSON
  // merge patch would strip it.
  ASSERT_EQ(put(target, R"({"drop":null,"nested":{"y":[3],"z":{"deep":null}},"added":"v"})").status, 200);
  EXPECT_EQ(json::parse(get(target, mint("ui-page")).body),
            json::parse(R"({"keep":1,"nested":{"x":1,"y":[3],"z":{"deep":null}},"added":"v"})"));
  // A body that is not an object has no members to merge, so it replaces the document whole.
  ASSERT_EQ(put(target, "[1,2]").status, 200);
  EXPECT_EQ(get(target).body, "[1,2]");
  EXPECT_EQ(put(target, "not json").status, 400);
  EXPECT_EQ(put("/api/v1/plugins/other/a/config", "{}").body, "unknown plugin scope: other");

  ymradb::log::Capture logs;
  for (const char* subject : {"plugin:b", "plugin/b"}) {
    auto refused = put(target, R"({"evil":true})", mint(subject));
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "plugin b cannot write a's config — plugins are scoped to their own namespace");
  }
  // Two refused writes, one for each spelling of the subject, and one log line for each.
  EXPECT_EQ(logs.find("[plugin config] rejected cross-plugin write: caller=b target=a").size(), 2u);
  EXPECT_EQ(get(target).body, "[1,2]");
  // The check compares plug-in names: the token for a may write a's document in the internal scope
  // as well as in npm.
  EXPECT_EQ(put("/api/v1/plugins/internal/a/config", "{}", mint("plugin:a")).status, 200);
  EXPECT_EQ(put(target, "{\"k\":1}", mint("plugin/a")).status, 200);
  EXPECT_EQ(put(target, "{\"k\":2}", mint("ui-page")).status, 200);
}

// The re-entry rule holds for token holders too: a secret is kept (left out, or posted as the
// mask) only while the configuration still sends where it did.
TEST_F(PluginConfig, AMoveMustGiveTheSecretAgain) {
  const std::string target = "/api/v1/plugins/npm/a/config";
  const std::string own = mint("plugin/a");
  // `auth` is an object, yet it is masked as one value, so a caller posts the mask in place of the
  // whole object.
  ASSERT_EQ(put(target, R"({"server_url":"https://a.example","auth":{"passphrase":"p"},"n":1})", own).status, 200);
  EXPECT_EQ(put(target, R"({"n":2,"auth":"--------"})", own).status, 200);  // same place: kept
  // The new address comes without `auth`. A plain merge would keep the old passphrase and send it
  // to the new server, so the write is refused.
  auto moved = put(target, R"({"server_url":"https://b.example"})", own);
  EXPECT_EQ(moved.status, 400);
  EXPECT_EQ(moved.body, "auth must be entered again: the configuration no longer sends where it did");
  EXPECT_EQ(put(target, R"({"server_url":"https://b.example","auth":"--------"})", own).status, 400);
  // Still the first address and n = 2: neither of the two refused writes left a part of itself
  // behind.
  EXPECT_EQ(json::parse(get(target, own).body),
            json::parse(R"({"server_url":"https://a.example","auth":{"passphrase":"p"},"n":2})"));
  // The secret given again makes the move acceptable. `n` is not in the body and stays 2 through
  // this write and the next.
  ASSERT_EQ(put(target, R"({"server_url":"https://b.example","auth":{"passphrase":"q"}})", own).status, 200);
  EXPECT_EQ(put(target, R"({"server_url":"https://c.example","auth":null})", own).status, 200);  // dropped: nothing kept
  EXPECT_EQ(json::parse(get(target, own).body), json::parse(R"({"server_url":"https://c.example","n":2})"));
}

// A merge reads the document, changes it and writes it back. If two overlapped, the later write
// would drop the other's key, so 16 writers with a key of their own must leave 16 keys.
TEST_F(PluginConfig, ConcurrentWritesKeepEveryKey) {
  const std::string target = "/api/v1/plugins/npm/a/config";
  std::vector<std::thread> writers;
  for (int i = 0; i < 16; ++i)
    writers.emplace_back([&, i] { EXPECT_EQ(put(target, json{{"k" + std::to_string(i), i}}.dump()).status, 200); });
  // The writers use the target and the fixture by reference, and the count below means something
  // only when the last of them has finished.
  for (auto& t : writers) t.join();
  EXPECT_EQ(json::parse(get(target).body).size(), 16u);
}

}  // namespace
