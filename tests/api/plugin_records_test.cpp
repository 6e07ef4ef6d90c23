// The strict readers of the plug-in and process request records: what each accepts, and the exact
// refusal of a body that does not fit.
#include <gtest/gtest.h>

#include "src/api/plugin_records.h"
#include "src/server/json_body.h"

namespace api = tessivar::api;
using tessivar::json::decode;

namespace {

// Broken syntax gives a 400 and valid JSON of the wrong shape a 422. Surplus array elements fall
// on the 400 side too: `["a","b"]` for a one-field record gets this prefix.
constexpr std::string_view k400 = "Failed to parse the request body as JSON: ";
constexpr std::string_view k422 = "Failed to deserialize the JSON body into the target type: ";

// For a 400 case `text` is left empty and is not read, since only the k400 prefix is compared.
struct Refusal {
  std::string body;
  int status;
  std::string text;  // the whole text for 422, the prefix for 400
};

template <class T>
void expect_refusals(const std::vector<Refusal>& cases) {
  // ASSERT_FALSE returns from this helper alone, so one wrongly accepted body skips the remaining
  // cases in its list while the calling test carries on.
  for (const auto& c : cases) {
    auto r = decode<T>(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().status, static_cast<unsigned>(c.status)) << c.body;
    // A 422 must match to the last character, including field path and column, so any rewording of
    // a decoder message breaks these cases.
    if (c.status == 422)
      EXPECT_EQ(r.error().body, std::string(k422) + c.text) << c.body;
    else
      EXPECT_TRUE(r.error().body.starts_with(k400)) << c.body << " -> " << r.error().body;
  }
}

TEST(PluginRecords, InstallRequest) {
  // The unknown key `x` appears twice with different values, yet the body passes: unknown keys are
  // skipped whatever they hold, and the duplicate check covers known fields only.
  auto ok = decode<api::PluginInstallRequest>(R"({"x":[1,{"y":[null]}],"name":"pkg","x":null})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->name, "pkg");
  // A record may also arrive as an array, its elements filling the fields by position.
  EXPECT_EQ(decode<api::PluginInstallRequest>(R"(["pkg"])")->name, "pkg");
  EXPECT_TRUE(decode<api::PluginInstallRequest>("{\"name\":\"a\"} \r\n\t"));
  // Columns count from 1 and point at the last character consumed. In the duplicate case the
  // second `"name"` key spans columns 13 to 18, so the refusal comes at its closing quote, before
  // the value is read.
  expect_refusals<api::PluginInstallRequest>({
      {"{}", 422, "missing field `name` at line 1 column 2"},
      {R"({"name":"a","name":"a"})", 422, "duplicate field `name` at line 1 column 18"},
      {R"({"name":null,"name":"a"})", 422, "name: invalid type: null, expected a string at line 1 column 12"},
      {"[]", 422, "invalid length 0, expected struct PluginInstallRequest with 1 element at line 1 column 2"},
      {"null", 422, "invalid type: null, expected struct PluginInstallRequest at line 1 column 4"},
      {R"(["a","b"])", 400, ""},
      {"", 400, ""},
      {R"({"name":"a"}x)", 400, ""},
  });
}

TEST(PluginRecords, SpawnSendAndOverlayRequests) {
  // Keys match by exact case, so `pluginID` counts as unknown and leaves plugin_id empty.
  auto only_argv = decode<api::ProcessSpawnRequest>(R"({"argv":["claude"],"pluginID":"x"})");
  ASSERT_TRUE(only_argv);
  EXPECT_FALSE(only_argv->mode);
  EXPECT_FALSE(only_argv->plugin_id);
  EXPECT_EQ(only_argv->argv, std::vector<std::string>{"claude"});
  EXPECT_TRUE(only_argv->env_allow.empty());
  // By position argv is the third element, after two that may be null; the fourth may be left off.
  auto arr = decode<api::ProcessSpawnRequest>(R"([null,null,["a","b"]])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->argv.size(), 2u);
  EXPECT_TRUE(decode<api::ProcessSpawnRequest>(R"({"argv":[]})"));
  EXPECT_FALSE(decode<api::HideOverlayRequest>("{}")->restore_prompt);
  EXPECT_EQ(decode<api::ProcessSendRequest>(R"(["hi"])")->data, "hi");
  // An absent `envAllow` yields an empty list, but an explicit null is refused. For `[]` the
  // reported length is 2, not 0, because the two leading elements may be missing and argv is the
  // first that may not.
  expect_refusals<api::ProcessSpawnRequest>({
      {R"({"argv":["a"],"envAllow":null})", 422, "envAllow: invalid type: null, expected a sequence at line 1 column 29"},
      {R"({"mode":"m"})", 422, "missing field `argv` at line 1 column 12"},
      {"[]", 422, "invalid length 2, expected struct ProcessSpawnRequest with 4 elements at line 1 column 2"},
  });
  expect_refusals<api::HideOverlayRequest>({{R"({"restorePrompt":null})", 422,
                                             "restorePrompt: invalid type: null, expected a boolean at line 1 column 21"}});
}

TEST(PluginRecords, SourceInstallRequest) {
  // `files` is a map, so a repeated key inside it is no error and the later value wins, unlike a
  // repeated record field.
  auto r = decode<api::PluginInstallFromSourceRequest>(R"({"name":"p","files":{"a.js":"1","a.js":"2"},"package":null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->files->at("a.js"), "2");
  EXPECT_FALSE(r->package);
  EXPECT_FALSE(r->source);
  EXPECT_FALSE(decode<api::PluginInstallFromSourceRequest>(R"({"name":"p","files":null})")->files);
  expect_refusals<api::PluginInstallFromSourceRequest>(
      {{R"({"name":"p","files":{"a":1}})", 422, "files.a: invalid type: integer `1`, expected a string at line 1 column 26"}});
}

TEST(PluginRecords, IssueTokenRequestWithPayload) {
  auto r = decode<api::PluginIssueTokenRequest>(
      R"({"plugin_id":"p","manifest_payload":{"pluginId":"p","issuedAt":"t","keyId":"k","extra":1}})");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->manifest_payload);
  EXPECT_EQ(r->manifest_payload->key_id, "k");
  EXPECT_FALSE(r->manifest_payload->files);
  EXPECT_FALSE(r->manifest_signature);
  // Four of nine elements suffice here, as the trailing ones may be omitted; the leading 2 lands
  // in manifest_version.
  auto arr = decode<api::PluginIssueTokenRequest>(R"({"plugin_id":"p","manifest_payload":[2,"p","t","k"]})");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->manifest_payload->manifest_version, 2u);
  EXPECT_FALSE(decode<api::PluginIssueTokenRequest>(
                   R"({"plugin_id":"p","manifest_payload":{"manifestVersion":null,"pluginId":"p","issuedAt":"t","keyId":"k"}})")
                   ->manifest_payload->manifest_version);

  // The wrapper puts 36 characters before the payload, so the 31-character payload below ends at
  // column 67. On unexpected acceptance it returns an empty string, which makes the caller's
  // comparison fail as well instead of reading an error that does not exist.
  auto refused = [](std::string payload) {
    auto r = decode<api::PluginIssueTokenRequest>(R"({"plugin_id":"p","manifest_payload":)" + payload + "}");
    EXPECT_FALSE(r) << payload;
    return r ? std::string() : r.error().body;
  };
  EXPECT_EQ(refused(R"({"pluginId":"p","issuedAt":"t"})"),
            std::string(k422) + "manifest_payload: missing field `keyId` at line 1 column 67");
  // 4294967296 is 2^32, one past the largest unsigned 32-bit number. Like -1 it is an integer out
  // of range, hence an invalid value, whereas 2.0 is refused by type even though it is whole.
  EXPECT_NE(refused(R"({"manifestVersion":4294967296,"pluginId":"p","issuedAt":"t","keyId":"k"})").find("invalid value"),
            std::string::npos);
  EXPECT_NE(refused(R"({"manifestVersion":-1,"pluginId":"p","issuedAt":"t","keyId":"k"})").find("invalid value"),
            std::string::npos);
  EXPECT_NE(refused(R"({"manifestVersion":2.0,"pluginId":"p","issuedAt":"t","keyId":"k"})").find("invalid type: floating point"),
            std::string::npos);
  // An object may omit `manifestVersion`, but an array may not drop its slot, so the length
  // reported is 0.
  EXPECT_NE(refused("[]").find("invalid length 0, expected struct SignaturePayload with 9 elements"), std::string::npos);
  // The path index counts from zero, so `files[1]` names the second entry, the one lacking `hash`.
  EXPECT_NE(refused(R"({"pluginId":"p","issuedAt":"t","keyId":"k","files":[{"path":"a","hash":"h"},{"path":"b"}]})")
                .find("manifest_payload.files[1]: missing field `hash`"),
            std::string::npos);
  // Inside `permissions` a missing `fetch` is fine, but a null one is refused.
  EXPECT_NE(refused(R"({"pluginId":"p","issuedAt":"t","keyId":"k","permissions":{"fetch":null}})").find("invalid type: null"),
            std::string::npos);
  EXPECT_TRUE(decode<api::PluginIssueTokenRequest>(
      R"({"plugin_id":"p","manifest_payload":{"pluginId":"p","issuedAt":"t","keyId":"k","permissions":{}}})"));
}

TEST(PluginRecords, SearchQuery) {
  auto query = [](std::string target) {
    tessivar::server::Request r;
    r.target = std::move(target);
    return api::read_search_query(r);
  };
  // No `q` leaves the field unset, while `q=` sets it to an empty string; callers can tell the two
  // apart.
  EXPECT_FALSE(query("/api/v1/plugins/search")->q);
  EXPECT_FALSE(query("/api/v1/plugins/search?x=1")->q);
  EXPECT_EQ(query("/api/v1/plugins/search?q=")->q, "");
  EXPECT_EQ(query("/api/v1/plugins/search?q=a+b%2Fc")->q, "a b/c");
  // A repeated `q` is refused with 400, not the 422 that a duplicate JSON field gets, and the
  // message carries no line or column.
  auto twice = query("/api/v1/plugins/search?q=a&q=b");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().status, 400u);
  EXPECT_EQ(twice.error().body, "Failed to deserialize query string: duplicate field `q`");
}

}  // namespace
