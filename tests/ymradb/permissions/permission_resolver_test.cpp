/*
 * Runs permission checks against an in-memory set of documents and pins down how a yes or no is
 * reached. A check loads the user's document, works out which groups match it, then consults the
 * permission documents of the directories on the path, where the deepest one naming the operation
 * decides. The fixture keeps the documents and the caches for the length of one test, while a
 * resolver is built anew for each check, so what was cached by one check is seen by the next. A
 * damaged document makes the check itself fail, which differs from a refusal. The later tests
 * exercise the path, group and API key rules directly.
 */
#include "ymradb/tree/permission_resolver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/ymradb/permissions/memory_source.h"
#include "ymradb/util/log.h"

namespace {

using namespace ymradb::engine;
using ymradb::engine::testing::MemorySource;
namespace pr = ymradb::engine::permission_resolver;

const std::string kAlice = "11111111-1111-1111-1111-111111111111";  // tags red, blue; username alice
const std::string kBob = "22222222-2222-2222-2222-222222222222";    // tag red
const std::string kCarol = "33333333-3333-3333-3333-333333333333";  // no user document
const std::string kNil = "00000000-0000-0000-0000-000000000000";

// tags is spliced in as raw JSON, so callers pass a whole array such as ["red"]. The other values
// are quoted but not escaped.
std::string user_doc(const std::string& id, const std::string& name, const std::string& tags) {
  return R"({"user_id":")" + id + R"(","username":")" + name + R"(","is_active":true,"created_at":1,"updated_at":2,"tags":)" +
         tags + "}";
}

// Groups get default_allow "crudlify", yet the decision table still refuses Bob Create on /x: the
// links decide there, not these defaults.
std::string group_doc(const std::string& name, const std::string& field, const std::string& op, const std::string& value) {
  return R"({"name":")" + name + R"(","default_allow":"crudlify","default_deny":"","query_field":")" + field +
         R"(","query_operator":")" + op + R"(","query_value":")" + value + R"(","created_at":1,"updated_at":2})";
}

// One link: group, allow, deny, then optional others_allow, others_deny, path_pattern ("" = null).
std::string link(const std::string& group, const std::string& allow, const std::string& deny, const std::string& oa = "",
                 const std::string& od = "", const std::string& pattern = "") {
  auto opt = [](const std::string& s) { return s.empty() ? std::string("null") : "\"" + s + "\""; };
  return R"({"group":")" + group + R"(","allow":")" + allow + R"(","deny":")" + deny + R"(","others_allow":)" + opt(oa) +
         R"(,"others_deny":)" + opt(od) + R"(,"path_pattern":)" + opt(pattern) + "}";
}

std::string perms(const std::vector<std::string>& links) {
  std::string out = R"({"links":[)";
  for (std::size_t k = 0; k < links.size(); ++k) out += (k ? "," : "") + links[k];
  return out + "]}";
}

// Keep the difference between check(...) and *check(...) in mind: the first asks whether the check
// could be carried out, the second whether access was granted. Dereferencing a failed check is not
// allowed, so expected errors are tested on the result itself.
class PermissionResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src.files["/.ymradb-system/users/" + kAlice] = user_doc(kAlice, "alice", R"(["red","blue"])");
    src.files["/.ymradb-system/users/" + kBob] = user_doc(kBob, "bob", R"(["red"])");
    src.files["/.ymradb-system/groups/reds"] = group_doc("reds", "tags", "has", "red");
    // has_any takes a comma-separated list, so Alice matches through blue and Bob, who has only
    // red, does not.
    src.files["/.ymradb-system/groups/blues"] = group_doc("blues", "tags", "has_any", "blue, green");
    src.files["/.ymradb-system/groups/admins"] = group_doc("admins", "username", "eq", "alice");
    src.files["/.ymradb-permissions"] = perms({link("reds", "-r--l---", "--------"), link("admins", "crudl---", "")});
    src.files["/a/.ymradb-permissions"] = perms({link("reds", "", "-r------")});
    // Allows admins the update that the root denies them, to show a deeper directory overruling
    // the root.
    src.files["/up/.ymradb-permissions"] = perms({link("admins", "--u-----", "")});
    src.files["/.ymradb-permissions"] =
        perms({link("reds", "-r--l---", "--------"), link("admins", "crudl---", "--u-----")});
    // No group document named nobody exists, so its links reach users through the others flags
    // alone.
    src.files["/docs/.ymradb-permissions"] = perms({link("nobody", "", "", "-r------", "", "report.txt")});
    // Bob is red but not blue: the first link allows him delete and the second, through
    // others_deny, denies it, so he is refused. Alice is in both groups, so the others flags of
    // the blues link pass her by and the allow stands.
    src.files["/d/.ymradb-permissions"] = perms({link("reds", "---d----", ""), link("blues", "", "", "", "---d----")});
    src.files["/s/sub/.ymradb-permissions"] = perms({link("nobody", "", "", "----l---")});
  }

  // user must be a valid UUID text, because the parsed value is dereferenced unchecked.
  Result<bool> check(const std::string& user, const std::string& path, Operation op) {
    PermissionResolver resolver(src, caches);
    return resolver.check_permission(*parse_uuid(user), path, op);
  }

  MemorySource src;
  PermissionCaches caches;
};

TEST_F(PermissionResolverTest, DecisionTable) {
  using Op = Operation;
  struct Case {
    std::string user, path;
    Op op;
    bool allowed;
  };
  // Two traces. Bob lists /a/x: /a names only read, so the question goes up to the root, where
  // reds have l, and the answer is yes. Alice reads /a/x: /a denies r to reds and she is one, so
  // the root's allow is not reached. Carol has no user document, which puts her in no group but is
  // not an error. The report.txt pattern must match the whole name of an entry directly in /docs,
  // so report.txt.bak and sub/report.txt miss, and a path without its leading slash is treated as
  // if it had one.
  const std::vector<Case> cases = {
      // Root grants reds read and list; admins everything but update (denied at the root).
      {kBob, "/x", Op::Read, true},
      {kBob, "/x", Op::List, true},
      {kBob, "/x", Op::Create, false},
      {kAlice, "/x", Op::Create, true},
      {kAlice, "/x", Op::Update, false},
      // The deepest directory that names an operation decides it.
      {kAlice, "/up/x", Op::Update, true},
      {kAlice, "/b/x", Op::Update, false},
      {kBob, "/a/x", Op::Read, false},
      {kAlice, "/a/x", Op::Read, false},
      {kBob, "/a/x", Op::List, true},
      // Nobody's links give users outside their group only the others flags.
      {kCarol, "/x", Op::Read, false},
      {kCarol, "/docs/report.txt", Op::Read, true},
      {kCarol, "docs/report.txt", Op::Read, true},
      {kCarol, "/docs/report.txt.bak", Op::Read, false},
      {kCarol, "/docs/sub/report.txt", Op::Read, false},
      {kCarol, "/docs/other.txt", Op::Read, false},
      // Within a directory deny beats allow, membership judged per link.
      {kBob, "/d/x", Op::Delete, false},
      {kAlice, "/d/x", Op::Delete, true},
      // A directory's own document counts on the second pass (as a directory).
      {kCarol, "/s/sub", Op::List, true},
      {kCarol, "/s/sub/", Op::List, true},
      {kCarol, "/s/other", Op::List, false},
      // The all-zero id is an ordinary user: root access belongs to the host's system context.
      {kNil, "/x", Op::Read, false},
      {kNil, "/x", Op::Delete, false},
  };
  for (const auto& c : cases) {
    auto r = check(c.user, c.path, c.op);
    // A failed check must stop the test here, since the next line reads the value.
    ASSERT_TRUE(r) << c.user << " " << c.path << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.allowed) << c.user << " " << c.path << " op " << static_cast<int>(c.op);
  }
}

// With no documents at all the check still succeeds and answers no; missing permissions are not an
// error.
TEST_F(PermissionResolverTest, EmptyDatabaseRefusesEveryone) {
  MemorySource empty;
  PermissionCaches fresh;
  PermissionResolver resolver(empty, fresh);
  for (const auto& user : {kAlice, kNil})
    for (auto op : {Operation::Create, Operation::Read, Operation::List}) {
      auto r = resolver.check_permission(*parse_uuid(user), "/any/path", op);
      ASSERT_TRUE(r);
      EXPECT_FALSE(*r);
    }
}

TEST_F(PermissionResolverTest, UnreadableDocumentsFailTheCheckEachTime) {
  src.files["/.ymradb-system/users/" + kBob] = "{not json";
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The count is taken afresh on each attempt, so the second pass proves that the failure was
    // not remembered and the document was read again.
    int before = src.reads;
    auto r = check(kBob, "/x", Operation::Read);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(EngineError::Kind::JsonParseError));
    EXPECT_GT(src.reads, before);  // nothing cached
  }

  // A group document that cannot be read fails closed, and says so in the log.
  ymradb::log::Capture capture;
  // No link mentions this group, yet the check fails, because membership is worked out from the
  // stored group documents as a whole. Column 12 is the closing brace of the short document.
  src.files["/.ymradb-system/groups/broken"] = R"({"name":"x"})";
  auto g = check(kAlice, "/x", Operation::Read);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().to_string(),
            "JSON parse error: Failed to deserialize Group: missing field `default_allow` at line 1 column 12");
  EXPECT_TRUE(capture.contains("path=/.ymradb-system/groups/broken", "ymradb::engine::permission_resolver"));
  src.files.erase("/.ymradb-system/groups/broken");
  // A source that cannot deliver a group document counts like a damaged one. The failed check
  // before left no group list behind, so this one reads the documents again.
  src.failing.insert("/.ymradb-system/groups/reds");
  EXPECT_FALSE(check(kAlice, "/x", Operation::Read));

  // A subfolder among the groups is not a group.
  src.failing.clear();
  src.files["/.ymradb-system/groups/archive/old"] = "garbage";
  EXPECT_TRUE(*check(kAlice, "/x", Operation::Read));

  // A broken permissions document on the walk fails the check.
  src.files["/q/.ymradb-permissions"] = R"({"links":[{"group":"g"}]})";
  // The link lacks allow and deny. The walk does not fall back to the root, which would have
  // allowed the read.
  EXPECT_FALSE(check(kAlice, "/q/x", Operation::Read));
}

TEST_F(PermissionResolverTest, UserDocumentsSpeakOnlyForTheirOwnId) {
  // Bob's file holding Alice's id would make Bob an admin: refused.
  src.files["/.ymradb-system/users/" + kBob] = user_doc(kAlice, "alice", R"(["red","blue"])");
  // Create is asked because at the root admins hold it and reds do not, so trusting the document's
  // contents would turn this into a yes.
  auto r = check(kBob, "/x", Operation::Create);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::InvalidInput);
}

TEST_F(PermissionResolverTest, StoredChangesTakeEffectOnceReported) {
  EXPECT_TRUE(*check(kBob, "/n/x", Operation::Read));
  // A new deny for /n is not seen while its absence is cached...
  src.files["/n/.ymradb-permissions"] = perms({link("reds", "", "-r------")});
  EXPECT_TRUE(*check(kBob, "/n/x", Operation::Read));
  // ...and is seen as soon as the tree reports the store.
  caches.document_changed("/n/.ymradb-permissions");
  EXPECT_FALSE(*check(kBob, "/n/x", Operation::Read));

  // Revoking a membership: Bob loses his red tag.
  src.files["/.ymradb-system/users/" + kBob] = user_doc(kBob, "bob", "[]");
  // Bob's old document, with its red tag, is still cached by the checks above, so the edit has no
  // effect until it is reported.
  EXPECT_TRUE(*check(kBob, "/x", Operation::Read));
  caches.document_changed("/.ymradb-system/users/" + kBob);
  EXPECT_FALSE(*check(kBob, "/x", Operation::Read));

  // Deleting a group document is reported the same way.
  EXPECT_TRUE(*check(kAlice, "/x", Operation::Create));
  // The check just above has the groups cached, so the deletion goes unnoticed at first. Once it
  // is reported, Alice is left with the reds' read and list, and Create is refused.
  src.files.erase("/.ymradb-system/groups/admins");
  EXPECT_TRUE(*check(kAlice, "/x", Operation::Create));
  caches.document_changed("/.ymradb-system/groups/admins");
  EXPECT_FALSE(*check(kAlice, "/x", Operation::Create));
}

TEST(PermissionRulesTest, PathDirectories) {
  auto dirs = [](std::string_view p) {
    std::string out;
    for (const auto& d : pr::path_directories(p)) out += d + " ";
    return out;
  };
  // The path is cut at each slash and the text before the cut is a directory, with the first cut
  // giving the root. A last name without a slash after it is therefore left out, while "/a/b/"
  // includes /a/b. Doubled slashes are not merged: "/a//b/" yields "/a/" as an entry of its own.
  EXPECT_EQ(dirs("/a/b/c.txt"), "/ /a /a/b ");
  EXPECT_EQ(dirs("/a/b/"), "/ /a /a/b ");
  EXPECT_EQ(dirs("/"), "/ ");
  EXPECT_EQ(dirs("/x"), "/ ");
  EXPECT_EQ(dirs("/a//b/"), "/ /a /a/ /a//b ");
  // Exactly one slash is put before the document name whether or not the directory ends in one,
  // and an empty directory means the root.
  EXPECT_EQ(pr::permissions_document_path("/"), "/.ymradb-permissions");
  EXPECT_EQ(pr::permissions_document_path("/docs"), "/docs/.ymradb-permissions");
  EXPECT_EQ(pr::permissions_document_path("/docs/"), "/docs/.ymradb-permissions");
  EXPECT_EQ(pr::permissions_document_path(""), "/.ymradb-permissions");
}

TEST(PermissionRulesTest, GroupRules) {
  User u;
  u.user_id = *parse_uuid(kAlice);
  u.username = "";
  u.created_at = 9;
  // u is shared by the calls and its tags are replaced each time, while username stays empty and
  // created_at stays 9.
  auto matches = [&](std::vector<std::string> tags, std::string field, std::string op, std::string value) {
    u.tags = std::move(tags);
    Group g;
    g.query_field = std::move(field);
    g.query_operator = std::move(op);
    g.query_value = std::move(value);
    return pr::group_matches_user(g, u);
  };
  EXPECT_TRUE(matches({"blue"}, "tags", "has_any", "red, blue"));
  EXPECT_TRUE(matches({"red", "blue"}, "tags", "has_all", "red,blue"));
  EXPECT_FALSE(matches({"red"}, "tags", "has_all", "red,blue"));
  // An empty value names no tag, and has_all does not treat that as met.
  EXPECT_FALSE(matches({}, "tags", "has_all", ""));
  // Blanks are trimmed from the entries of a list value, not from the user's own tags, so " red"
  // is a different tag.
  EXPECT_FALSE(matches({" red"}, "tags", "has", "red"));
  // For plain text operators the tags are joined with commas, giving "a,b".
  EXPECT_TRUE(matches({"a", "b"}, "tags", "eq", "a,b"));
  EXPECT_TRUE(matches({"x"}, "tags", "has_any", "\xe3\x80\x80x\xc2\xa0"));  // Unicode blanks trimmed
  // A missing email compares as empty text.
  EXPECT_TRUE(matches({}, "email", "eq", ""));
  EXPECT_FALSE(matches({}, "username", "neq", "bob"));
  EXPECT_TRUE(matches({}, "created_at", "gt", "10"));  // text order: "9" > "10"
  EXPECT_FALSE(matches({}, "created_at", "lt", "10"));
  EXPECT_TRUE(matches({}, "user_id", "starts_with", "1111"));
  // Either state of is_active is in the list, so the result does not depend on the default of a
  // fresh User.
  EXPECT_TRUE(matches({}, "is_active", "in", "true , false"));
  EXPECT_TRUE(matches({}, "user_id", "contains", ""));
  // An unknown operator matches nobody, and so does an unknown field, even when compared with
  // empty text.
  EXPECT_FALSE(matches({}, "user_id", "like", "1"));
  EXPECT_FALSE(matches({}, "nickname", "eq", ""));
}

TEST(PermissionRulesTest, ApiKeysAreFoundByIdAndDamagedOnesAreNone) {
  MemorySource src;
  const std::string id = "44444444-4444-4444-4444-444444444444";
  // The damaged document is passed over instead of failing the lookup, unlike a damaged group.
  src.files["/.ymradb-system/api-keys/a"] = "damaged";
  // The file is called b, so the key can only be found through the key_id inside it.
  src.files["/.ymradb-system/api-keys/b"] =
      R"({"key_id":")" + id + R"(","key_hash":"h","created_at":1,"is_revoked":false,"expires_at":2})";
  auto k = pr::load_api_key(src, id);
  ASSERT_TRUE(k);
  ASSERT_TRUE(*k);
  EXPECT_EQ((*k)->key_hash, "h");
  // No match is a successful lookup with an empty value, hence the dereference before the test.
  EXPECT_FALSE(*pr::load_api_key(src, "55555555-4444-4444-4444-444444444444"));
  int reads = src.reads;
  EXPECT_FALSE(*pr::load_api_key(src, "not-a-uuid"));
  // Text that is no UUID is turned away before any document is read.
  EXPECT_EQ(src.reads, reads);
  MemorySource none;
  EXPECT_FALSE(*pr::load_api_key(none, id));
}

}  // namespace
