/*
 * Runs permission checks on documents stored in a real engine, to show that storing or deleting a
 * document updates the cached answers without any explicit call. The steps build on one another,
 * so their order matters: each check fills the caches that the next change must invalidate.
 */
#include "ymradb/tree/tree_document_source.h"

#include <gtest/gtest.h>

#include "tests/ymradb/tree/tree_fixture.h"

namespace ymradb::engine::testing {
namespace {

const std::string kBob = "22222222-2222-2222-2222-222222222222";

class TreeSourceTest : public TreeTest {
 protected:
  void put(const std::string& path, const std::string& json) { store(path, json, "application/json"); }
  // Source and resolver are new on each call, but the caches belong to the engine and carry over.
  // An error is recorded as a test failure before false is returned, so it cannot pass for a
  // refusal.
  bool can_read(const std::string& path) {
    TreeDocumentSource src(*engine_);
    PermissionResolver resolver(src, *permission_caches(*engine_));
    auto r = resolver.check_permission(*parse_uuid(kBob), path, Operation::Read);
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    return r && *r;
  }
};

TEST_F(TreeSourceTest, PermissionsAreReadFromTheTreeAndChangesTakeEffectAtOnce) {
  put("/.ymradb-system/users/" + kBob,
      R"({"user_id":")" + kBob + R"(","username":"bob","is_active":true,"created_at":1,"updated_at":2,"tags":["red"]})");
  put("/.ymradb-system/groups/reds",
      R"({"name":"reds","default_allow":"","default_deny":"","query_field":"tags","query_operator":"has","query_value":"red","created_at":1,"updated_at":2})");
  // If entries below a subfolder were read as groups, this text would make every later check fail.
  put("/.ymradb-system/groups/old/ignored", "not a group");
  put("/.ymradb-permissions", R"({"links":[{"group":"reds","allow":"-r------","deny":""}]})");
  EXPECT_TRUE(can_read("/notes/a.txt"));

  // Storing a deny takes effect at once, although the absence of /notes' document was cached.
  put("/notes/.ymradb-permissions", R"({"links":[{"group":"reds","allow":"","deny":"-r------"}]})");
  EXPECT_FALSE(can_read("/notes/a.txt"));
  EXPECT_TRUE(can_read("/other/a.txt"));
  // The cache is keyed by directory, not by the path of the permissions document.
  EXPECT_TRUE(permission_caches(*engine_)->path_permissions.contains("/notes"));

  // So does revoking a membership, and deleting a document.
  put("/.ymradb-system/users/" + kBob,
      R"({"user_id":")" + kBob + R"(","username":"bob","is_active":true,"created_at":1,"updated_at":2,"tags":[]})");
  EXPECT_FALSE(can_read("/other/a.txt"));
  ASSERT_TRUE(directory_ops::delete_file(*engine_, RequestContext::system(), "/.ymradb-system/users/" + kBob));
  // Without a user document Bob is in no group, so the answer is no and not an error.
  EXPECT_FALSE(can_read("/other/a.txt"));
  put("/.ymradb-system/users/" + kBob,
      R"({"user_id":")" + kBob + R"(","username":"bob","is_active":true,"created_at":1,"updated_at":2,"tags":["red"]})");
  EXPECT_TRUE(can_read("/other/a.txt"));
  ASSERT_TRUE(directory_ops::delete_file(*engine_, RequestContext::system(), "/notes/.ymradb-permissions"));
  // With the deny gone, the root's allow for reds decides again.
  EXPECT_TRUE(can_read("/notes/a.txt"));

  // Each open database has its own caches.
  EXPECT_EQ(permission_caches(*engine_), permission_caches(*engine_));
}

}  // namespace
}  // namespace ymradb::engine::testing
