/*
 * Checks which paths a plug-in call may touch, given the caller's identity, the API key and the
 * stored permissions. The fixture stores a user, a group, a permission link at the root and one
 * key record; as() then sets the caller and check() asks for the decision. Tests rewrite the key
 * record as they go, so an expectation holds for the latest key() call above it. The last test
 * meets the same decisions through the host calls of a module.
 */
#include <gtest/gtest.h>

#include "plugin_fixture.h"

namespace ymradb::plugins {
namespace {

const std::string kAlice = "11111111-1111-1111-1111-111111111111";  // reads and lists everywhere
const std::string kKey = "44444444-4444-4444-4444-444444444444";
// Expiry times are set around this value: a key that expires at kNow + 1 still passes, one that
// expires at kNow is refused.
constexpr std::int64_t kNow = 1'700'000'000'000;

class Access : public testing::HostCallTest {
 protected:
  void SetUp() override {
    HostCallTest::SetUp();
    // The tag "red" is what makes this user a member: the group below selects by a query on tags,
    // not by a list of names.
    store("/.ymradb-system/users/" + kAlice,
          R"({"user_id":")" + kAlice + R"(","username":"alice","is_active":true,"created_at":1,"updated_at":2,"tags":["red"]})");
    store("/.ymradb-system/groups/reds",
          R"({"name":"reds","default_allow":"","default_deny":"","query_field":"tags","query_operator":"has","query_value":"red","created_at":1,"updated_at":2})");
    // The link sits at the root, so its read and list grant reaches paths such as /docs/a.txt.
    store("/.ymradb-permissions", R"({"links":[{"group":"reds","allow":"-r--l---","deny":""}]})");
    key(false, kNow + 1, R"([{"glob":"/docs/**","permitted":"-r------"}])");
  }
  // Overwrites the same record k1, so one key exists in its latest state. The rules are pasted in
  // as raw JSON and must be a complete array.
  void key(bool revoked, std::int64_t expires_at, const std::string& rules) {
    store("/.ymradb-system/api-keys/k1", R"({"key_id":")" + kKey + R"(","key_hash":"unused","created_at":1,"is_revoked":)" +
                                             (revoked ? "true" : "false") + R"(,"expires_at":)" +
                                             std::to_string(expires_at) + R"(,"rules":)" + rules + "}");
  }
  // Folds both outcomes into one string, so a single comparison covers the decision and the
  // normalised path: "docs/a.txt" comes back as "ok /docs/a.txt".
  std::string check(const std::string& path, AccessOperation op) {
    auto r = wasm_runtime::check_path_access(context_, path, op);
    return r ? "ok " + *r : r.error();
  }
};

TEST_F(Access, UsersKeysAndRules) {
  using Op = AccessOperation;
  // The system context passes everything, reserved folders included.
  EXPECT_EQ(check("/.ymradb-system/api-keys/k1", Op::Delete), "ok /.ymradb-system/api-keys/k1");
  // The key's rule permits reading alone, yet the create passes: a key does not narrow the system
  // identity.
  as("system", kKey);
  EXPECT_EQ(check("docs/a.txt", Op::Create), "ok /docs/a.txt");

  as(kAlice);
  EXPECT_EQ(check("docs/a.txt", Op::Read), "ok /docs/a.txt");
  EXPECT_EQ(check("", Op::List), "ok /");
  EXPECT_EQ(check("docs/a.txt", Op::Create), "Permission denied: /docs/a.txt");
  // The root grant lets alice read everywhere else, but it does not open the configuration folder.
  EXPECT_EQ(check("/.ymradb-config/indexes.json", Op::Read), "Permission denied: /.ymradb-config/indexes.json");
  // The path is judged as the operation will use it.
  EXPECT_EQ(check("/docs/../.ymradb-system/users/x", Op::Read), "Permission denied: /.ymradb-system/users/x");

  // This identity is not a UUID, so it is refused by itself; with a key, the key's rules decide
  // alone.
  as("share:x");
  EXPECT_EQ(check("/docs/a.txt", Op::Read), "Invalid user identity");
  as("share:x", kKey);
  EXPECT_EQ(check("/docs/a.txt", Op::Read), "ok /docs/a.txt");
  EXPECT_EQ(check("/docs/a.txt", Op::Create), "Permission denied: /docs/a.txt");
  EXPECT_EQ(check("/other/a.txt", Op::Read), "Permission denied: /other/a.txt");
  // Ancestors of what a rule reaches may be read and listed; the glob sees the normalised path.
  EXPECT_EQ(check("/docs", Op::List), "ok /docs");
  EXPECT_EQ(check("/", Op::List), "ok /");
  EXPECT_EQ(check("/docs/../private/x", Op::Read), "Permission denied: /private/x");
  as("share:x", "not-a-uuid");
  EXPECT_EQ(check("/docs/a.txt", Op::Read), "API key not found");
  as("share:x", "55555555-5555-5555-5555-555555555555");
  EXPECT_EQ(check("/docs/a.txt", Op::Read), "API key not found");

  // A key with rules narrows a UUID user, who must pass both.
  as(kAlice, kKey);
  EXPECT_EQ(check("/docs/a.txt", Op::Read), "ok /docs/a.txt");
  // Without the key alice could read this path through her group; the key's rule covers /docs
  // alone.
  EXPECT_EQ(check("/other/a.txt", Op::Read), "Permission denied: /other/a.txt");
}

TEST_F(Access, KeyExpiryRevocationAndRuleOrder) {
  using Op = AccessOperation;
  as("share:x", kKey);
  // Key writes reach the engine's caches at once: revocation is never served stale.
  key(false, kNow, "[]");
  EXPECT_EQ(check("/docs/a.txt", Op::Read), "API key expired");
  // This key is both revoked and past its expiry, and revocation is the answer given.
  key(true, kNow - 5, "[]");
  EXPECT_EQ(check("/docs/a.txt", Op::Read), "API key has been revoked");
  key(false, kNow + 1, "[]");
  EXPECT_EQ(check("/anything", Op::Delete), "ok /anything");  // no rules: the share user is admitted

  key(false, kNow + 1, R"([{"glob":"/docs/**","permitted":"--------"}])");
  // "/docs/" becomes "/docs", an ancestor of the glob, so it may be read although the rule permits
  // nothing. The file below it falls under the rule itself.
  EXPECT_EQ(check("/docs/", Op::Read), "ok /docs");
  EXPECT_EQ(check("/docs/a.txt", Op::Read), "Permission denied: /docs/a.txt");
  EXPECT_EQ(check("/docs", Op::Create), "Permission denied: /docs");
  // Both globs match, but the first matching rule decides, so the wider second one does not add
  // the create.
  key(false, kNow + 1, R"([{"glob":"/docs/**","permitted":"-r------"},{"glob":"/docs/**","permitted":"crudl---"}])");
  EXPECT_EQ(check("/docs/a", Op::Create), "Permission denied: /docs/a");
  key(false, kNow + 1, R"([{"glob":"/d/{a,b}/[x-z]*.txt","permitted":"cr"}])");
  EXPECT_EQ(check("/d/b/yes.txt", Op::Create), "ok /d/b/yes.txt");
  EXPECT_EQ(check("/d/b/yes.txt", Op::Read), "ok /d/b/yes.txt");
  EXPECT_EQ(check("/d/b/yes.txt", Op::List), "Permission denied: /d/b/yes.txt");
  EXPECT_EQ(check("/d/c/yes.txt", Op::Read), "Permission denied: /d/c/yes.txt");
  // The part after /d/a/ begins with "s", outside [x-z], so no rule matches.
  EXPECT_EQ(check("/d/a/sub/yes.txt", Op::Read), "Permission denied: /d/a/sub/yes.txt");
}

TEST_F(Access, MissingContextParts) {
  PluginContext empty;
  EXPECT_EQ(wasm_runtime::check_path_access(empty, "/a", AccessOperation::Read).error(),
            "Database access not available in this plugin context");
  context_.request.reset();
  EXPECT_EQ(check("/a", AccessOperation::Read), "Request context not available in this plugin context");
  // Setting the caller again restores the request, so the check gets as far as the missing key
  // cache. The later call without a key does not need that cache and stops at the group cache.
  as("share:x", kKey);
  context_.api_key_cache.reset();
  EXPECT_EQ(check("/a", AccessOperation::Read), "API key cache not available in this plugin context");
  as(kAlice);
  context_.group_cache.reset();
  EXPECT_EQ(check("/a", AccessOperation::Read), "Group cache not available in this plugin context");
  // Without a request context a write runs as the system, with no bus.
  context_.request.reset();
  auto target = wasm_runtime::request_context_for_write(context_);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->request.user_id, "system");
  EXPECT_FALSE(target->request.event_bus);
  as(kAlice, kKey);
  target = wasm_runtime::request_context_for_write(context_);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->request.user_id, kAlice);
  // The write target carries the user but not the key.
  EXPECT_FALSE(target->request.api_key_id);
  EXPECT_TRUE(target->request.event_bus);
}

TEST_F(Access, HostCallsAnswerRefusals) {
  as("share:x", kKey);
  EXPECT_EQ(call(testing::Write, R"({"path":"/docs/a.txt","data":"aGk="})"), R"({"error":"Permission denied: /docs/a.txt"})");
  EXPECT_EQ(call(testing::Read, R"({"path":"/private/a.txt"})"), R"({"error":"Permission denied: /private/a.txt"})");
  // Stored through the fixture, because this key may not create files.
  store("/docs/a.txt", "hi", "text/plain");
  EXPECT_EQ(call(testing::Read, R"({"path":"/docs/a.txt"})"), R"({"content_type":"text/plain","data":"aGk=","size":2})");
  EXPECT_EQ(call(testing::Delete, R"({"path":"/docs/a.txt"})"), R"({"error":"Permission denied: /docs/a.txt"})");
  EXPECT_TRUE(engine::directory_ops::read_file(*engine_, "/docs/a.txt"));
}

}  // namespace
}  // namespace ymradb::plugins
