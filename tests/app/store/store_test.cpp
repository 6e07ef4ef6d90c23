/*
 * Pins down how the store helpers turn JSON and typed records into files of the state database and
 * back: the exact text, what a failed read returns and logs, listings, deletes and merges. Reads
 * answer with an empty optional and at most a log line, while writes and deletes return a result
 * whose error carries a message. Deletes of whole folders are also followed across a reopen,
 * because opening the database finishes those that were cut short.
 */
#include "src/state/store.h"
#include "src/app/store_records.h"

#include <thread>

#include "tests/app/store/store_fixture.h"
#include "ymradb/util/hash.h"
#include "ymradb/util/log.h"

namespace tessivar::store {
namespace {

using nlohmann::json;
using StoreHelpers = testing::StateDbTest;

TEST_F(StoreHelpers, PutJsonWritesSortedPrettyTextAndReadsBack) {
  auto db = open();
  ASSERT_TRUE(put_json(db, "/config/a.json", json::parse(R"({"b":1,"a":[true],"é":"ü"})")));
  EXPECT_EQ(text(db, "/config/a.json"), "{\n  \"a\": [\n    true\n  ],\n  \"b\": 1,\n  \"é\": \"ü\"\n}");
  EXPECT_EQ(read_json(db, "/config/a.json"), json::parse(R"({"a":[true],"b":1,"é":"ü"})"));
  ASSERT_TRUE(put_json(db, "/config/e.json", json::object()));
  EXPECT_EQ(text(db, "/config/e.json"), "{}");
}

TEST_F(StoreHelpers, OrderedDocumentsKeepTheirFirstWrittenOrder) {
  auto db = open();
  // ordered_json keeps the order of insertion; the sorted type would put comments first. Reading
  // back needs read_json_ordered for the same reason, or the first key would be "comments".
  nlohmann::ordered_json doc;
  doc["id"] = "s1";
  doc["created_at"] = "t";
  doc["comments"] = json::array();
  ASSERT_TRUE(put_json(db, "/sessions/s1/session.json", doc));
  EXPECT_EQ(text(db, "/sessions/s1/session.json"), "{\n  \"id\": \"s1\",\n  \"created_at\": \"t\",\n  \"comments\": []\n}");
  auto back = read_json_ordered(db, "/sessions/s1/session.json");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->begin().key(), "id");
}

TEST_F(StoreHelpers, ReadsNeverFailButSayWhy) {
  auto db = open();
  ymradb::log::Capture logs;
  put_text(db, "/config/null.json", "null");
  put_text(db, "/config/broken.json", "{");
  auto null_doc = read_json(db, "/config/null.json");
  // A stored null is a document: the optional holds a value and that value is null. Absent means
  // an empty optional, as for the broken file next.
  ASSERT_TRUE(null_doc);
  EXPECT_TRUE(null_doc->is_null());

  EXPECT_FALSE(read_json(db, "/config/broken.json"));
  auto warn = logs.find("corrupt JSON at /config/broken.json: ", "tessivar::store");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, spdlog::level::warn);

  logs.clear();
  EXPECT_FALSE(read_json(db, "/config/missing.json"));
  EXPECT_TRUE(logs.records().empty());

  EXPECT_FALSE(read_file(db, "/config"));  // a folder: exists, but cannot be read as a file
  EXPECT_TRUE(logs.contains("failed to read /config: ", "tessivar::store"));

  // A folder nothing was stored in yet lists empty, as a missing file reads absent: no word.
  logs.clear();
  EXPECT_TRUE(list_dir(db, "/nowhere").empty());
  EXPECT_TRUE(list_dir_entries(db, "/nowhere").empty());
  EXPECT_TRUE(logs.records().empty());

  // A typed read of a list whose element lacks a member is absent too.
  put_text(db, "/config/destinations.json", R"([{"id":"a"}])");
  logs.clear();
  // The text is valid JSON, so it is the conversion to destinations that fails. It gives the same
  // warning as unparsable text, and one bad element makes the whole list absent.
  EXPECT_FALSE(read_destinations(db, "/config/destinations.json"));
  EXPECT_TRUE(logs.contains("corrupt JSON at /config/destinations.json: "));
}

TEST_F(StoreHelpers, ListingsNameChildren) {
  auto db = open();
  ASSERT_TRUE(put_json(db, "/plugins/x/config.json", json::object()));
  ASSERT_TRUE(put_json(db, "/plugins/x/sub/inner.json", json::object()));
  // Only direct children are listed: "sub" appears, its inner.json does not. list_dir_entries
  // leaves out folders as well. Sorting keeps the check free of the listing order.
  auto all = list_dir(db, "/plugins/x");
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"config.json", "sub"}));
  EXPECT_EQ(list_dir_entries(db, "/plugins/x"), std::vector<std::string>{"config.json"});
}

TEST_F(StoreHelpers, DeletesWrapTheFileTreesReason) {
  auto db = open();
  ASSERT_TRUE(put_json(db, "/sessions/s1/session.json", json::object()));
  // delete_folder refuses a folder that still has a file in it; the same call succeeds below once
  // session.json is gone.
  auto busy = delete_folder(db, "/sessions/s1");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().message.starts_with("failed to delete directory /sessions/s1: ")) << busy.error().message;
  ASSERT_TRUE(delete_file(db, "/sessions/s1/session.json"));
  EXPECT_FALSE(read_json(db, "/sessions/s1/session.json"));
  ASSERT_TRUE(delete_folder(db, "/sessions/s1"));
  // The .keep marker was stored when the database was opened, so the parent folder is not empty.
  EXPECT_EQ(list_dir(db, "/sessions"), std::vector<std::string>{".keep"});
  // Deleting a missing file is an error, whereas reading one is silently absent.
  auto missing = delete_file(db, "/sessions/nothing.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("failed to delete /sessions/nothing.json: "));
}

TEST_F(StoreHelpers, TreeDeletesGoWholeAndNotedOnesAreFinishedInsideTheirFolderOnly) {
  // A note is named by the hex of its folder's path, so "/b" gives 2f62 and the slash does not
  // split the name into folders.
  auto hex = [](std::string_view s) {
    return ymradb::util::to_hex({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  };
  {
    auto db = open();
    for (auto path : {"/a/lead.json", "/a/x.json", "/a/sub/y.json", "/b/x.json", "/c/x.json", "/d/x.json",
                      "/config/settings.json"})
      ASSERT_TRUE(put_json(db, path, json::object()));
    ASSERT_TRUE(delete_tree(db, "/a", "lead.json"));
    EXPECT_TRUE(list_dir(db, "/a").empty());
    EXPECT_FALSE(read_json(db, "/a/sub/y.json"));
    EXPECT_TRUE(list_dir(db, "/deleting").empty());

    // Notes as a delete cut short leaves them, and damaged ones.
    ASSERT_TRUE(put_json(db, "/deleting/" + hex("/b"), json{{"folder", "/b"}, {"files", {"x.json"}}}));
    // A note for the root is not carried out, even though its file name matches its folder;
    // /c/x.json must survive it.
    ASSERT_TRUE(put_json(db, "/deleting/" + hex("/"), json{{"folder", "/"}, {"files", {"c/x.json"}}}));
    // The file name stands for /c but the content says /config. The two must agree for a note to
    // be acted on.
    ASSERT_TRUE(put_json(db, "/deleting/" + hex("/c"), json{{"folder", "/config"}, {"files", json::array()}}));
    // Joined to /d, this entry would lead out of the folder to /config/settings.json, which is
    // checked after the reopen.
    ASSERT_TRUE(put_json(db, "/deleting/" + hex("/d"), json{{"folder", "/d"}, {"files", {"../config/settings.json"}}}));
    put_text(db, "/deleting/" + hex("/e"), "not json");
    shutdown_state_db(db);
  }
  // Opening works through the notes. Of the five only the one for /b is carried out.
  auto db = open();
  EXPECT_FALSE(read_json(db, "/b/x.json"));
  EXPECT_TRUE(list_dir(db, "/b").empty());
  EXPECT_TRUE(read_json(db, "/c/x.json"));
  EXPECT_TRUE(read_json(db, "/d/x.json"));
  EXPECT_TRUE(read_json(db, "/config/settings.json"));
  // Rejected notes are removed too, so they do not come up again at the next open.
  EXPECT_TRUE(list_dir(db, "/deleting").empty());
}

TEST_F(StoreHelpers, MergeDocStartsFromEmptyAndDropsNulls) {
  auto db = open();
  // A null at the top level means "no such member", so "a" is not stored, while the null inside
  // the new object "b" is kept.
  ASSERT_TRUE(merge_json_doc(db, "/config/settings.json", json::parse(R"({"a":null,"b":{"c":null},"h":"x"})")));
  EXPECT_EQ(read_json(db, "/config/settings.json"), json::parse(R"({"b":{"c":null},"h":"x"})"));
  // Nested objects are merged member by member: {"c":null} and {"d":1} give both, instead of the
  // second replacing the first. The null for "h" removes the stored "x".
  ASSERT_TRUE(merge_json_doc(db, "/config/settings.json", json::parse(R"({"b":{"d":1},"h":null})")));
  EXPECT_EQ(read_json(db, "/config/settings.json"), json::parse(R"({"b":{"c":null,"d":1}})"));
}

TEST_F(StoreHelpers, ConcurrentMergesIntoOneDocumentAllSurvive) {
  auto db = open();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&db, t] {
      for (int i = 0; i < 10; ++i) {
        json patch;
        // Each thread and step has its own key, k0_0 to k7_9, so a full document has 8 * 10 = 80
        // members. If two merges read the same old document, the later write would drop the
        // other's key and the count would fall short.
        patch["k" + std::to_string(t) + "_" + std::to_string(i)] = i;
        EXPECT_TRUE(merge_json_doc(db, "/config/settings.json", std::move(patch)));
      }
    });
  }
  for (auto& t : threads) t.join();
  auto doc = read_json(db, "/config/settings.json");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->size(), 80u);
}

TEST_F(StoreHelpers, TypedRecordsRoundTripInDeclaredOrder) {
  auto db = open();
  std::vector<delivery::Destination> list{{"d1", "Folder", "org.ymra.tessivar.file", json{{"path", "/tmp"}}, true}};
  ASSERT_TRUE(put_destinations(db, "/config/destinations.json", list));
  auto stored = text(db, "/config/destinations.json");
  EXPECT_LT(stored.find("\"id\""), stored.find("\"name\""));
  // This pair tells declared order from sorted order: alphabetically "enabled" would come before
  // "pluginConfig".
  EXPECT_LT(stored.find("\"pluginConfig\""), stored.find("\"enabled\""));
  EXPECT_EQ(read_destinations(db, "/config/destinations.json"), list);
  ASSERT_TRUE(put_process_records(db, "/processes/active.json", {}));
  // An empty list is stored as an empty array, not as null or a missing file.
  EXPECT_EQ(text(db, "/processes/active.json"), "[]");
  ASSERT_TRUE(put_auto_send(db, "/config/auto-send-destinations.json", {{"d1"}, true}));
  EXPECT_EQ(read_auto_send(db, "/config/auto-send-destinations.json"), (delivery::AutoSendResponse{{"d1"}, true}));
}

}  // namespace
}  // namespace tessivar::store
