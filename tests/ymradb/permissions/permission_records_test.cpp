/*
 * Feeds literal JSON documents to the from_document readers of users, groups, path permissions and
 * API keys, and checks either the fields that come out or the exact text of the fault. Records are
 * accepted as an object or as an array in field order, so both shapes are tried. The remaining
 * cases cover the helpers those records lean on: matching a secret against its stored digest,
 * reading flag text by position, and parsing UUIDs. Fault texts are compared whole, so a change in
 * wording or in a column number breaks these checks.
 */
#include "ymradb/tree/permission_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ymradb/util/hash.h"

namespace {

using namespace ymradb::engine;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kAlice = "11111111-1111-1111-1111-111111111111";

// Reduces a result to one string, so a document that is wrongly accepted shows up as "ok" beside
// the expected fault instead of having its missing error read.
template <class R>
std::string fault(const R& r) {
  return r ? "ok" : r.error().to_string();
}

TEST(PermissionRecordsTest, UsersReadInObjectAndArrayForms) {
  // The unknown key x is skipped, a null email becomes an empty optional, and the absent tags
  // become an empty list. The negative created_at shows that times are signed.
  auto u = User::from_document(R"({"$v":0,"user_id":")" + kAlice +
                               R"(","username":"alice","email":null,"is_active":true,"created_at":-5,"updated_at":2,"x":[1]})");
  ASSERT_TRUE(u) << u.error().to_string();
  EXPECT_EQ(uuid_to_string(u->user_id), kAlice);
  EXPECT_EQ(u->username, "alice");
  EXPECT_FALSE(u->email);
  EXPECT_EQ(u->created_at, -5);
  EXPECT_TRUE(u->tags.empty());

  // Array order is user_id, username, email, is_active, created_at, updated_at, tags. Six elements
  // are enough because the trailing tags may be left out.
  auto arr = User::from_document(R"([")" + kAlice + R"(","a","a@x",false,1,2])");
  ASSERT_TRUE(arr) << arr.error().to_string();
  EXPECT_EQ(arr->email, "a@x");
  EXPECT_TRUE(arr->tags.empty());
  auto tagged = User::from_document(R"([")" + kAlice + R"(","a",null,false,1,2,["t"]])");
  ASSERT_TRUE(tagged);
  EXPECT_EQ(tagged->tags, std::vector<std::string>{"t"});

  // Other UUID forms name the same user.
  auto braced = User::from_document(R"({"user_id":"{)" + kAlice + R"(}","username":"a","is_active":true,"created_at":1,"updated_at":2})");
  ASSERT_TRUE(braced) << braced.error().to_string();
  EXPECT_EQ(uuid_to_string(braced->user_id), kAlice);
  auto simple = User::from_document(R"({"user_id":"11111111111111111111111111111111","username":"a","is_active":true,"created_at":1,"updated_at":2})");
  ASSERT_TRUE(simple);
  EXPECT_EQ(uuid_to_string(simple->user_id), kAlice);
}

TEST(PermissionRecordsTest, MalformedDocumentsAreRefusedWithTheirFault) {
  // The faults for a missing field and for a short array are reported at the closing bracket, so
  // the expected column is simply the length of the payload.
  const std::string no_active = R"({"user_id":")" + kAlice + R"(","username":"a","created_at":1,"updated_at":2})";
  const std::string short_array = R"([")" + kAlice + R"(","a",null,true,1])";
  struct Case {
    std::string payload, expected;
  };
  // Columns count from 1 and point at the last character of the offending token. In the duplicate
  // case the second "username" fills columns 17 to 26, hence 26; in the bad UUID the closing quote
  // of "x" is column 14. Trailing characters are reported at the stray character itself, x at 17.
  // The version is judged before the shape, so $v 1 is refused although other fields are missing
  // too, and 256 is reported as 255. Five elements are too few, yet the message names the full
  // count of 7.
  const std::vector<Case> cases = {
      {no_active, "JSON parse error: Failed to deserialize User: missing field `is_active` at line 1 column " +
                      std::to_string(no_active.size())},
      {R"({"username":"a","username":"b"})", "JSON parse error: Failed to deserialize User: duplicate field `username` at line 1 column 26"},
      {short_array, "JSON parse error: Failed to deserialize User: invalid length 5, expected struct User with 7 elements at line 1 column " +
                        std::to_string(short_array.size())},
      {R"({"user_id":"x","username":"a","is_active":true,"created_at":1,"updated_at":2})",
       "JSON parse error: Failed to deserialize User: UUID parsing failed: invalid character: expected an optional prefix of "
       "`urn:uuid:` followed by [0-9a-fA-F-], found `x` at 1 at line 1 column 14"},
      {R"({"$v":1,"username":"a"})", "Invalid entry version: 1"},
      {R"({"$v":256})", "Invalid entry version: 255"},
      {"{\"username\":\"a\"}x", "JSON parse error: schema_version: payload is not valid JSON: trailing characters at line 1 column 17"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault(User::from_document(c.payload)), c.expected) << c.payload;

  const std::string wrong_type =
      R"({"user_id":")" + kAlice + R"(","username":"a","is_active":"yes","created_at":1,"updated_at":2})";
  // find gives a zero-based index and "yes" is five characters long with its quotes, so index plus
  // 5 is the one-based column of the closing quote.
  EXPECT_EQ(fault(User::from_document(wrong_type)),
            "JSON parse error: Failed to deserialize User: invalid type: string \"yes\", expected a boolean at line 1 column " +
                std::to_string(wrong_type.find("\"yes\"") + 5));
}

TEST(PermissionRecordsTest, GroupsLinksAndKeys) {
  // The line break between fields is plain JSON whitespace, and the unknown owner key is ignored.
  auto g = Group::from_document(R"({"name":"reds","default_allow":"crudlify","default_deny":"--------","query_field":"tags",
      "query_operator":"has","query_value":"red","created_at":1,"updated_at":2,"owner":"me"})");
  ASSERT_TRUE(g) << g.error().to_string();
  EXPECT_EQ(g->name, "reds");

  // Links of both shapes may be mixed in one list, and blanks or line ends after the document are
  // allowed. The second link spells out the array order: group, allow, deny, others_allow,
  // others_deny, path_pattern.
  auto p = PathPermissions::from_document("{\"links\":[{\"group\":\"g\",\"allow\":\"r\",\"deny\":\"-\"},"
                                          "[\"h\",\"-r\",\"\",\"-r\",null,\"x.txt\"]]}\n  \r\n");
  ASSERT_TRUE(p) << p.error().to_string();
  ASSERT_EQ(p->links.size(), 2u);
  EXPECT_FALSE(p->links[0].others_allow);
  EXPECT_FALSE(p->links[0].path_pattern);
  EXPECT_EQ(p->links[1].others_allow, "-r");
  EXPECT_EQ(p->links[1].path_pattern, "x.txt");
  // Column 35 is the closing brace of the link, not of the document: the fault is placed where the
  // incomplete record ends.
  EXPECT_EQ(fault(PathPermissions::from_document(R"({"links":[{"group":"g","allow":"r"}]})")),
            "JSON parse error: Failed to deserialize PathPermissions: missing field `deny` at line 1 column 35");
  EXPECT_EQ(fault(PathPermissions::from_document(R"({"links":[]}x)")),
            "JSON parse error: schema_version: payload is not valid JSON: trailing characters at line 1 column 13");
  // The outer array is taken as the record itself, so its first element stands for links and "g"
  // is found where a list should be.
  EXPECT_EQ(fault(PathPermissions::from_document(R"(["g"])")),
            "JSON parse error: Failed to deserialize PathPermissions: invalid type: string \"g\", expected a sequence at line 1 column 4");

  const std::string key = "22222222-2222-2222-2222-222222222222";
  // Array order is key_id, key_hash, user_id, created_at, is_revoked, expires_at, label. A null
  // user_id is accepted, and label and rules may be left off the end.
  auto k = ApiKeyRecord::from_document(R"([")" + key + R"(","h",null,5,false,100])");
  ASSERT_TRUE(k) << k.error().to_string();
  EXPECT_FALSE(k->label);
  EXPECT_TRUE(k->rules.empty());
  auto k2 = ApiKeyRecord::from_document(R"([")" + key + R"(","h",")" + kAlice + R"(",5,true,100,"lbl"])");
  ASSERT_TRUE(k2) << k2.error().to_string();
  EXPECT_EQ(k2->label, "lbl");
  EXPECT_EQ(uuid_to_string(*k2->user_id), kAlice);
  auto k3 = ApiKeyRecord::from_document(R"({"key_id":")" + key +
                                        R"(","key_hash":"h","created_at":5,"is_revoked":false,"expires_at":100,"rules":[{"glob":"/docs/**","permitted":"-r"}]})");
  ASSERT_TRUE(k3) << k3.error().to_string();
  ASSERT_EQ(k3->rules.size(), 1u);
  EXPECT_EQ(k3->rules[0].glob, "/docs/**");
}

TEST(PermissionRecordsTest, ApiKeySecretsAreCheckedAgainstTheirDigest) {
  ApiKeyRecord k;
  k.key_hash = ymradb::util::to_hex(ymradb::util::blake3(std::string_view("s3cret")));
  EXPECT_TRUE(k.secret_matches("s3cret"));
  EXPECT_FALSE(k.secret_matches("s3creT"));
  EXPECT_FALSE(k.secret_matches(""));
  // A record without a stored digest must match no secret.
  k.key_hash.clear();
  EXPECT_FALSE(k.secret_matches("s3cret"));
  // Here the stored digest really is that of the empty text, so comparing digests alone would let
  // it through.
  k.key_hash = ymradb::util::to_hex(ymradb::util::blake3(std::string_view("")));
  EXPECT_FALSE(k.secret_matches(""));  // an empty secret never opens a key
}

TEST(PermissionRecordsTest, OneStrictFlagParser) {
  struct Case {
    std::string text;
    std::string named;  // the positions named, as letters
  };
  // A letter counts only in its own place in "crudlify". "-r" names r because r is the second
  // place, while "r" and "rc" name nothing. Any other character just fills a place, so " r" works
  // like "-r". Places are counted in characters, not bytes: the two-byte letter before r takes one
  // place. Short text leaves the rest unnamed and a ninth character is ignored.
  const std::vector<Case> cases = {
      {"crudlify", "crudlify"}, {"CRUDLIFY", ""},     {"r", ""},          {"-r", "r"},
      {"--------", ""},         {"cr", "cr"},         {"-r--l---", "rl"}, {"\xc3\xa9r", "r"},
      {"crudlifyc", "crudlify"}, {" r", "r"},         {"rc", ""},         {"", ""},
  };
  for (const auto& c : cases) {
    auto f = PermissionFlags::parse(c.text);
    std::string named;
    for (std::size_t i = 0; i < 8; ++i)
      if (f.names(i)) named += kFlagLetters[i];
    EXPECT_EQ(named, c.named) << c.text;
  }
}

TEST(PermissionRecordsTest, UuidTexts) {
  // The urn:uuid: prefix and capitals are accepted on input, but the text written back is lower
  // case without the prefix. The refused text below is one digit short.
  auto id = parse_uuid("urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8");
  ASSERT_TRUE(id);
  EXPECT_EQ(uuid_to_string(*id), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_FALSE(parse_uuid("67e55044-10b1-426f-9247-bb680e5fe0c"));
  EXPECT_FALSE(parse_uuid("share:x"));
}

}  // namespace
