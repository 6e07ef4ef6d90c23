/*
 * Checks who may do what to which path, with users, groups, permission links and API keys held as
 * JSON documents in memory. The fixture stores one small set of rules, and its access helper turns
 * each decision into a string: the normalised path when allowed, the error message otherwise.
 * Source, caches and clock outlive a single call within a test, so a later request can meet cached
 * documents and a moved clock. The last test calls the rule helpers directly, without any stored
 * documents.
 */
#include "ymradb/tree/permission_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/ymradb/permissions/memory_source.h"
#include "ymradb/util/hash.h"

namespace {

using namespace ymradb::engine;
using ymradb::engine::testing::MemorySource;
namespace gate = ymradb::engine::permission_gate;

const std::string kAlice = "11111111-1111-1111-1111-111111111111";  // admins, reds
const std::string kBob = "22222222-2222-2222-2222-222222222222";    // reds
const std::string kKey = "44444444-4444-4444-4444-444444444444";
// Milliseconds, the unit of the key's expiry as well; the manual clock starts here and moves only
// when a test advances it.
constexpr std::int64_t kNow = 1'700'000'000'000;

// The tags argument is pasted in as raw JSON, so it must be a complete array such as ["red"].
std::string user_doc(const std::string& id, const std::string& name, const std::string& tags) {
  return R"({"user_id":")" + id + R"(","username":")" + name + R"(","is_active":true,"created_at":1,"updated_at":2,"tags":)" +
         tags + "}";
}

std::string key_doc(bool revoked, std::int64_t expires_at) {
  // The document holds only the hex BLAKE3 hash of the secret; callers present the secret itself.
  std::string hash = ymradb::util::to_hex(ymradb::util::blake3(std::string_view("s3cret")));
  return R"({"key_id":")" + kKey + R"(","key_hash":")" + hash + R"(","created_at":1,"is_revoked":)" +
         (revoked ? "true" : "false") + R"(,"expires_at":)" + std::to_string(expires_at) +
         R"(,"rules":[{"glob":"/docs/**","permitted":"-r------"}]})";
}

// Enough of a glob matcher for these rules: "<dir>/**" covers everything below <dir>.
bool simple_glob(std::string_view glob, std::string_view path) {
  if (glob.ends_with("/**")) return path.starts_with(glob.substr(0, glob.size() - 2));
  return glob == path;
}

class PermissionGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src.files["/.ymradb-system/users/" + kAlice] = user_doc(kAlice, "alice", R"(["red"])");
    src.files["/.ymradb-system/users/" + kBob] = user_doc(kBob, "bob", R"(["red"])");
    // Membership is a query on the user document: both users carry the tag "red", so both are in
    // reds, while admins below matches only the username "alice".
    src.files["/.ymradb-system/groups/reds"] =
        R"({"name":"reds","default_allow":"","default_deny":"","query_field":"tags","query_operator":"has","query_value":"red","created_at":1,"updated_at":2})";
    src.files["/.ymradb-system/groups/admins"] =
        R"({"name":"admins","default_allow":"","default_deny":"","query_field":"username","query_operator":"eq","query_value":"alice","created_at":1,"updated_at":2})";
    // Links at the root reach down the tree: reds may read and list, admins may also create,
    // update and delete.
    src.files["/.ymradb-permissions"] =
        R"({"links":[{"group":"reds","allow":"-r--l---","deny":""},{"group":"admins","allow":"crudl---","deny":""}]})";
    // A per-file deny inside /docs.
    src.files["/docs/.ymradb-permissions"] =
        R"({"links":[{"group":"reds","allow":"","deny":"-r------","path_pattern":"secret.txt"}]})";
    // Stored under the name k1 although its key_id is kKey, so the tests can tell the two apart.
    // It expires one millisecond after the clock's start.
    src.files["/.ymradb-system/api-keys/k1"] = key_doc(false, kNow + 1);
  }

  // The Gate is built anew for each call but refers to the fixture's caches, so documents cached
  // by one call are still there for the next.
  std::string access(const RequestContext& ctx, std::string_view path, Operation op,
                     std::optional<std::string_view> secret = std::nullopt) {
    gate::Gate g{src, caches, clock, simple_glob};
    auto r = gate::check_path_access(g, &ctx, path, op, secret);
    return r ? "allowed " + *r : r.error();
  }

  static RequestContext user(const std::string& id, std::optional<std::string> key = std::nullopt) {
    return RequestContext{id, std::move(key), nullptr};
  }

  MemorySource src;
  PermissionCaches caches;
  ymradb::util::ManualClock clock{kNow};
};

TEST_F(PermissionGateTest, OneNormalisedPathForEveryTestAndTheOperation) {
  struct Case {
    std::string user, path;
    Operation op;
    std::string expected;
  };
  // Bob's denials show that path spellings are reduced before the per-file rule is matched. Alice,
  // with full rights from the root, shows which places stay closed to users all the same: the
  // system folders for reading and listing, and permission documents for writing but not for
  // reading.
  const std::vector<Case> cases = {
      {kBob, "docs/a.txt", Operation::Read, "allowed /docs/a.txt"},
      {kBob, "", Operation::List, "allowed /"},
      {kBob, "/docs/secret.txt", Operation::Read, "Permission denied: /docs/secret.txt"},
      // Spellings of the same file may not slip past its per-file deny.
      {kBob, "/docs/secret.txt/.", Operation::Read, "Permission denied: /docs/secret.txt"},
      {kBob, "/docs/./secret.txt", Operation::Read, "Permission denied: /docs/secret.txt"},
      {kBob, "//docs//secret.txt//", Operation::Read, "Permission denied: /docs/secret.txt"},
      {kBob, "/docs/x/../secret.txt", Operation::Read, "Permission denied: /docs/secret.txt"},
      {kBob, " /docs/secret.txt ", Operation::Read, "Permission denied: /docs/secret.txt"},
      // The system folders, however they are written.
      {kAlice, "/.ymradb-config/indexes.json", Operation::Read, "Permission denied: /.ymradb-config/indexes.json"},
      {kAlice, "/a/../.ymradb-system/users", Operation::List, "Permission denied: /.ymradb-system/users"},
      // Permission documents are the system's to write.
      {kAlice, "/docs/.ymradb-permissions", Operation::Create, "Permission denied: /docs/.ymradb-permissions"},
      {kAlice, "/docs/.ymradb-permissions/", Operation::Delete, "Permission denied: /docs/.ymradb-permissions"},
      {kAlice, "/.ymradb-permissions", Operation::Update, "Permission denied: /.ymradb-permissions"},
      {kAlice, "/docs/.ymradb-permissions", Operation::Read, "allowed /docs/.ymradb-permissions"},
      {kAlice, "/docs/new.txt", Operation::Create, "allowed /docs/new.txt"},
      // A caller-supplied all-zero id is no root.
      {"00000000-0000-0000-0000-000000000000", "/x", Operation::Read, "Permission denied: /x"},
      {"share:x", "/docs/a", Operation::Read, "Invalid user identity"},
      {"alice", "/docs/a", Operation::Read, "Invalid user identity"},
  };
  for (const auto& c : cases) EXPECT_EQ(access(user(c.user), c.path, c.op), c.expected) << c.user << " " << c.path;

  // The host's own context passes everything, reserved places included.
  EXPECT_EQ(access(RequestContext::system(), "/.ymradb-system/api-keys/../users/", Operation::Delete),
            "allowed /.ymradb-system/users");
  EXPECT_EQ(access(RequestContext::system(), "/docs/.ymradb-permissions", Operation::Create),
            "allowed /docs/.ymradb-permissions");
}

TEST_F(PermissionGateTest, ApiKeysCountOnlyWithTheirSecret) {
  auto share = user("share:x", kKey);
  // A missing secret, a wrong one and an unknown key all give the same message, so a caller can't
  // learn from it whether a key exists.
  EXPECT_EQ(access(share, "/docs/a", Operation::Read), "API key not found");
  EXPECT_EQ(access(share, "/docs/a", Operation::Read, "guess"), "API key not found");
  EXPECT_EQ(access(share, "/docs/a", Operation::Read, "s3cret"), "allowed /docs/a");
  // The key's rule grants only reading, and only below /docs, hence this denial and the next.
  EXPECT_EQ(access(share, "/docs/a", Operation::Create, "s3cret"), "Permission denied: /docs/a");
  EXPECT_EQ(access(share, "/other", Operation::Read, "s3cret"), "Permission denied: /other");
  EXPECT_EQ(access(share, "/", Operation::List, "s3cret"), "allowed /");  // on the way to /docs
  EXPECT_EQ(access(user("share:x", "55555555-4444-4444-4444-444444444444"), "/docs/a", Operation::Read, "s3cret"),
            "API key not found");
  // A key is looked up by its key_id, not by the name of the document that stores it.
  EXPECT_EQ(access(user("share:x", "k1"), "/docs/a", Operation::Read, "s3cret"), "API key not found");
  // A UUID user must pass both the key's rules and the stored permissions.
  EXPECT_EQ(access(user(kBob, kKey), "/docs/secret.txt", Operation::Read, "s3cret"),
            "Permission denied: /docs/secret.txt");
  // Both sides agree here: the key's rule covers the file, and Bob's group may read it. For
  // secret.txt above, the key would allow the read but the stored deny wins.
  EXPECT_EQ(access(user(kBob, kKey), "/docs/a", Operation::Read, "s3cret"), "allowed /docs/a");

  // Expiry at the current millisecond, and revocation seen as soon as the tree reports it.
  clock.advance_ms(1);
  EXPECT_EQ(access(share, "/docs/a", Operation::Read, "s3cret"), "API key expired");
  src.files["/.ymradb-system/api-keys/k1"] = key_doc(true, kNow - 5);
  // The stored document has changed but the cached copy still answers, so the revocation isn't
  // seen until document_changed is called.
  EXPECT_EQ(access(share, "/docs/a", Operation::Read, "s3cret"), "API key expired");
  caches.document_changed("/.ymradb-system/api-keys/k1");
  // The new document is both revoked and past its expiry; revocation is the one reported.
  EXPECT_EQ(access(share, "/docs/a", Operation::Read, "s3cret"), "API key has been revoked");
}

TEST(PermissionGateRulesTest, AncestorCoverAndFlags) {
  // The rule grants nothing, yet its ancestors are covered: this check looks at the glob alone,
  // not at the flags.
  std::vector<KeyRule> rules = {{"/docs/**", "--------"}};
  EXPECT_TRUE(gate::rule_covers_ancestor(rules, "/"));
  EXPECT_TRUE(gate::rule_covers_ancestor(rules, "/docs"));
  EXPECT_TRUE(gate::rule_covers_ancestor(rules, "/docs/"));
  EXPECT_FALSE(gate::rule_covers_ancestor(rules, "/docs/a.txt"));
  // Whole path segments are compared, so "/doc" is no ancestor of "/docs".
  EXPECT_FALSE(gate::rule_covers_ancestor(rules, "/doc"));
  EXPECT_FALSE(gate::rule_covers_ancestor({{"**", "crudl---"}}, "/"));
  EXPECT_TRUE(gate::rule_covers_ancestor({{"/**", "crudl---"}}, "/"));
  // Flags are read by position in the order c, r, u, d, l. A string that is too short grants
  // nothing for the positions it lacks, so "cr" gives no List.
  EXPECT_TRUE(gate::flags_grant("cr", Operation::Create));
  EXPECT_TRUE(gate::flags_grant("cr", Operation::Read));
  EXPECT_FALSE(gate::flags_grant("cr", Operation::List));
  // One strict parser: a position grants only with its own letter.
  EXPECT_FALSE(gate::flags_grant("xxxxx", Operation::Read));
  // Position 0 belongs to a lower-case "c", so another letter there doesn't grant Create.
  EXPECT_FALSE(gate::flags_grant("R", Operation::Create));
}

}  // namespace
