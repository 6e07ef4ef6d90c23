// Listing, reading, downloading, deleting, OCR text, enrichment and dispatch of stored sessions.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "session_server.h"
#include "src/app/bootstrap.h"
#include "ymradb/index/index_store.h"
#include "ymradb/util/log.h"

namespace {

using namespace session_test;
using nlohmann::json;
namespace fs = std::filesystem;

// The view's length sets the size, so no closing zero byte is stored.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Writes session.json straight into the database, past the routes, so a test picks the id and
// created_at itself and can store shapes such as a bare array. ASSERT_TRUE leaves only this
// helper: after a failed write the calling test is marked as failed but runs on.
void put_doc(SessionServer& s, const std::string& id, const json& doc) {
  ASSERT_TRUE(tessivar::store::put_json(s.db, "/sessions/" + id + "/session.json", doc));
}

// Creates a session through the real route. The screenshot is the four bytes "shot", which the
// download test reads back, and the one entry in texts is what the enrich test expects to survive.
// The status check is an EXPECT because ASSERT needs a function that returns void; a refusal that
// is not JSON then throws in json::parse.
std::string create(SessionServer& s) {
  auto a = s.post_json("/api/v1/sessions", R"({"screenshot":")" + data_url("shot") +
                                               R"(","comments":[],"bubbles":[],"texts":[{"text":"hi","x":1,"y":2}]})");
  EXPECT_EQ(a.status, 200) << a.body;
  return json::parse(a.body)["session_id"].get<std::string>();
}

// Keeps the order of the answer. An entry without an id becomes "?", so it still shows up in
// comparisons and counts instead of being dropped.
std::vector<std::string> ids(const std::string& body) {
  std::vector<std::string> out;
  for (const auto& r : json::parse(body)) out.push_back(r.is_object() && r.contains("id") ? r["id"].get<std::string>() : "?");
  return out;
}

TEST(ListSessions, OrderSinceOffsetLimit) {
  SessionServer s;
  EXPECT_EQ(s.get("/api/v1/sessions/list").body, "[]");
  // Stored out of order on purpose. The newest, a, comes first; b and c share a time and fall back
  // to their ids; d has a number and e nothing as created_at, so both follow the dated ones.
  put_doc(s, "b", {{"id", "b"}, {"created_at", "2025-01-02T00:00:00+00:00"}});
  put_doc(s, "a", {{"id", "a"}, {"created_at", "2025-01-03T00:00:00+00:00"}, {"z", 1}, {"_k", 2}});
  put_doc(s, "c", {{"id", "c"}, {"created_at", "2025-01-02T00:00:00+00:00"}});
  put_doc(s, "d", {{"id", "d"}, {"created_at", 5}});
  put_doc(s, "e", {{"id", "e"}});
  // Text that does not parse must be left out of the list without failing it: only five ids are
  // expected below.
  ASSERT_TRUE(tessivar::store::put_file(s.db, "/sessions/broken/session.json", bytes_of("{nope"), "application/json"));

  auto all = s.get("/api/v1/sessions/list");
  EXPECT_EQ(all.header("content-type"), "application/json");
  EXPECT_EQ(ids(all.body), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // Keys come out sorted, whatever order they were stored in: the underscore of "_k" sorts before
  // the c of "created_at".
  EXPECT_TRUE(all.body.starts_with(R"([{"_k":2,"created_at")")) << all.body;

  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  // The bound in since is exclusive: the exact time of b and c leaves only a, while the bare date,
  // a shorter text that sorts before that time, lets them in. An empty since still drops d and e,
  // which have no text to compare. The plus sign is sent as %2B because a bare one means a space
  // in a query. An offset equal to the count gives an empty list, not an error.
  for (const auto& c : std::vector<Case>{
           {"since=2025-01-02T00:00:00%2B00:00", {"a"}},
           {"since=2025-01-02", {"a", "b", "c"}},
           {"since=", {"a", "b", "c"}},
           {"offset=1&limit=2", {"b", "c"}},
           {"offset=5", {}},
           {"limit=0", {}},
       }) {
    auto r = s.get("/api/v1/sessions/list?" + c.query);
    EXPECT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(ids(r.body), c.ids) << c.query;
  }
  auto bad = s.get("/api/v1/sessions/list?limit=ten");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Failed to deserialize query string: limit: invalid digit found in string");
}

TEST(SearchSessions, BlankQueryListsAndTextQueryFindsWithTypos) {
  SessionServer s;
  // Five more sessions than one page of 50, a second apart. The two-digit padding keeps the
  // timestamps valid and makes s54 the newest.
  for (int i = 0; i < 55; ++i)
    put_doc(s, fmt::format("s{:02}", i), {{"id", fmt::format("s{:02}", i)}, {"created_at", fmt::format("2025-01-01T00:00:{:02}+00:00", i)}});
  // A missing, an empty and a blank q ("+%20+" decodes to three spaces) all fall back to the plain
  // listing. The first three name no limit and still get 50, the same as limit=50.
  for (std::string q : {"", "?q=", "?q=+%20+", "?limit=50"}) {
    auto r = s.get("/api/v1/sessions/search" + q);
    auto list = ids(r.body);
    ASSERT_EQ(list.size(), 50u) << q;
    EXPECT_EQ(list.front(), "s54");
    EXPECT_EQ(r.body.find("_score"), std::string::npos);
  }
  // Newest first, 53 of the 55 are skipped, which leaves the two oldest.
  EXPECT_EQ(ids(s.get("/api/v1/sessions/search?offset=53").body), (std::vector<std::string>{"s01", "s00"}));


  // Sessions stored after the index configuration is in place are found by their comments.
  ASSERT_TRUE(tessivar::app::bootstrap_session_indexes(s.db));
  put_doc(s, "report", {{"id", "report"},
                        {"created_at", "2025-01-02T00:00:00+00:00"},
                        {"comments", {{{"text", "quarterly report"}}}}});
  // The plus signs decode to spaces around the word and two of its letters are swapped, so a hit
  // needs both the trimming and the tolerance for typos.
  auto r = s.get("/api/v1/sessions/search?q=+Reprot+");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(ids(r.body), (std::vector<std::string>{"report"}));
  // A score is present only on the text search path; the blank queries above must not carry one.
  EXPECT_NE(r.body.find("_score"), std::string::npos);
  EXPECT_EQ(s.get("/api/v1/sessions/search?q=zzzzqqq").body, "[]");
}

// An index that cannot be read is rebuilt from the documents and the search answers from it; one
// that no rebuild can mend makes the search answer an error, not an empty list.
TEST(SearchSessions, DamagedIndexesAreRebuiltOrAnswerAnError) {
  SessionServer s;
  ASSERT_TRUE(tessivar::app::bootstrap_session_indexes(s.db));
  put_doc(s, "report", {{"id", "report"},
                        {"created_at", "2025-01-02T00:00:00+00:00"},
                        {"comments", {{{"text", "quarterly report"}}}}});
  // Shows that the index answers before it is damaged, so the later results can be put down to the
  // damage.
  ASSERT_EQ(ids(s.get("/api/v1/sessions/search?q=report").body), (std::vector<std::string>{"report"}));
  ASSERT_TRUE(ymradb::index::index_store::flush(*s.db));  // nothing pending: the next search reads the file
  ASSERT_TRUE(tessivar::store::put_file(s.db, "/sessions/.ymradb-indexes/comment_text.trigram.idx",
                                        bytes_of("not an index"), "application/octet-stream"));
  // The misspelled word must still find the report, so the answer has to come with typo matching
  // intact after the overwrite.
  auto r = s.get("/api/v1/sessions/search?q=Reprot");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(ids(r.body), (std::vector<std::string>{"report"}));

  // The same unreadable bytes as before, but under a name other than comment_text. That difference
  // alone turns the 200 above into a 503.
  ASSERT_TRUE(tessivar::store::put_file(s.db, "/sessions/.ymradb-indexes/stray.trigram.idx", bytes_of("not an index"),
                                        "application/octet-stream"));
  r = s.get("/api/v1/sessions/search?q=report");
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_TRUE(r.body.starts_with("session search failed: ")) << r.body;
}

TEST(SessionMetaAndFiles, ServeTheFolderOnly) {
  SessionServer s;
  auto id = create(s);
  auto meta = s.get("/api/v1/sessions/" + id + "/meta");
  EXPECT_EQ(meta.status, 200);
  EXPECT_EQ(json::parse(meta.body)["id"], id);
  EXPECT_EQ(s.get("/api/v1/sessions/nope/meta").body, "session not found");
  // A session.json cut off in the middle is answered like a session that does not exist, with 404
  // and not a server error.
  ASSERT_TRUE(tessivar::store::put_file(s.db, "/sessions/broken/session.json", bytes_of("[1,"), "application/json"));
  EXPECT_EQ(s.get("/api/v1/sessions/broken/meta").status, 404);

  ASSERT_TRUE(tessivar::store::put_file(s.db, "/sessions/" + id + "/sub/n.txt", bytes_of("nested"), "text/plain"));
  ASSERT_TRUE(tessivar::store::put_file(s.db, "/sessions/" + id + "/UP.PNG", bytes_of("u"), "image/png"));
  struct Case {
    std::string file;
    int status;
    std::string type;
  };
  // The content type follows the requested name, not the type given to put_file: n.txt was stored
  // as text/plain and UP.PNG as image/png, yet both are served as plain bytes, the latter because
  // the extension is matched by case. The last two rows climb out of the folder, once in the open
  // and once with encoded slashes.
  for (const auto& c : std::vector<Case>{{"screenshot.png", 200, "image/png"},
                                         {"session.json", 200, "application/json"},
                                         {"sub/n.txt", 200, "application/octet-stream"},
                                         {"UP.PNG", 200, "application/octet-stream"},
                                         {"missing.png", 404, ""},
                                         {"../../config/settings.json", 404, ""},
                                         {"..%2F..%2Fconfig%2Fsettings.json", 404, ""}}) {
    // The added query must not become part of the file name that is looked up.
    auto r = s.get("/api/v1/sessions/" + id + "/files/" + c.file + "?v=1");
    EXPECT_EQ(r.status, c.status) << c.file;
    // The 404 rows have no expected type, so the header is compared only for files that are
    // served.
    if (c.status == 200) {
      EXPECT_EQ(r.header("content-type"), c.type) << c.file;
    }
  }
  EXPECT_EQ(s.get("/api/v1/sessions/" + id + "/files/sub/n.txt").body, "nested");

  // Ids that would leave /sessions/<id> are refused on every route.
  ASSERT_TRUE(tessivar::store::merge_json_doc(s.db, "/config/settings.json", {{"secret", "x"}}));
  // Decoded, these are "..", "../config", "a\b", "." and a single space. The settings document
  // written just above really exists, so the files route would have something to serve if it
  // followed "../config"; a 404 for lack of a file cannot hide a missing check.
  for (std::string bad : {"..", "..%2Fconfig", "a%5Cb", "%2E", "%20"}) {
    EXPECT_EQ(s.get("/api/v1/sessions/" + bad + "/meta").body, "invalid session_id") << bad;
    EXPECT_EQ(s.get("/api/v1/sessions/" + bad + "/files/settings.json").status, 400) << bad;
    EXPECT_EQ(s.send("DELETE", "/api/v1/sessions/" + bad).body, "invalid session_id") << bad;
    EXPECT_EQ(s.send("POST", "/api/v1/sessions/" + bad + "/download").body, "invalid session_id") << bad;
    // The fields are a valid enrichment, which leaves the id as the only ground for refusal.
    EXPECT_EQ(s.post_json("/api/v1/sessions/" + bad + "/enrich", R"({"fields":{"a":1}})").body, "invalid session_id");
  }
}

TEST(DeleteSession, RemovesTheWholeFolder) {
  SessionServer s;
  auto id = create(s);
  auto other = create(s);
  ymradb::log::Capture log;
  auto d = s.send("DELETE", "/api/v1/sessions/" + id);
  EXPECT_EQ(d.status, 204);
  EXPECT_TRUE(log.contains("session deleted: " + id));
  EXPECT_EQ(s.get("/api/v1/sessions/" + id + "/meta").status, 404);
  // The second session is there to show that only the named folder goes.
  EXPECT_EQ(ids(s.get("/api/v1/sessions/list").body), (std::vector<std::string>{other}));
  // Deleting twice is not silent: the second call answers 404 and names the id.
  auto again = s.send("DELETE", "/api/v1/sessions/" + id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "session " + id + " not found");
}

TEST(DownloadSession, AsksTheDialogAndWrites) {
  auto target = fresh_dir("download");
  // Atomic because the dialog callback counts on a server thread while the test thread reads.
  std::atomic<int> dialogs{0};
  // Steers the fake dialog: empty means the user cancels, "name" means the target folder plus the
  // suggested file name, and anything else is taken as the full path. The mutex guards it, since
  // callback and test run on different threads.
  std::string answer;
  std::mutex mutex;
  // The callback holds references to target, dialogs, answer and mutex. They are declared before
  // the server so that they are destroyed after it.
  SessionServer s({.save_dialog = [&](const std::string& name) -> std::optional<std::string> {
    ++dialogs;
    std::lock_guard lock(mutex);
    if (answer.empty()) return std::nullopt;
    return answer == "name" ? (target / name).string() : answer;
  }});
  auto id = create(s);

  {
    // The cancel answer (204) ends with its head, so the connection serves the next request.
    test_http::Connection c(s.port);
    // Uses a raw connection because both requests must travel over the same one. The Origin header
    // that the send helper would add has to be given by hand here.
    c.send(test_http::request("POST", "/api/v1/sessions/" + id + "/download", s.port, {{"Origin", s.origin()}}));
    auto cancelled = c.read_answer();
    EXPECT_EQ(cancelled.status, 204);
    EXPECT_FALSE(cancelled.header("content-length"));
    c.send(test_http::request("GET", "/api/v1/sessions/" + id + "/meta", s.port));
    EXPECT_EQ(c.read_answer().status, 200);
  }
  {
    std::lock_guard lock(mutex);
    answer = "name";
  }
  auto ok = s.send("POST", "/api/v1/sessions/" + id + "/download");
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The name suggested to the dialog is the session id with .png appended.
  auto path = (target / (id + ".png")).string();
  // The whole body is compared as text. 4 is the length of "shot", the screenshot that create
  // sends.
  EXPECT_EQ(ok.body, json({{"bytes", 4}, {"path", path}, {"written", true}}).dump());
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "shot");

  {
    std::lock_guard lock(mutex);
    // The parent folder does not exist and the write must not create it; the system's own error
    // text is expected in the answer.
    answer = (target / "no-such-dir" / "x.png").string();
  }
  auto fail = s.send("POST", "/api/v1/sessions/" + id + "/download");
  EXPECT_EQ(fail.status, 500);
  EXPECT_EQ(fail.body, "write " + answer + ": No such file or directory");

  // The count must stay the same through the next call: a session without a screenshot is refused
  // before the user is asked for a path.
  int before = dialogs;
  auto none = s.send("POST", "/api/v1/sessions/missing/download");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "no screenshot.png for missing");
  EXPECT_EQ(dialogs, before);
  fs::remove_all(target);
}

TEST(OcrAndEnrich, MergeShallowlyAndLog) {
  SessionServer s;
  auto id = create(s);
  ymradb::log::Capture log;
  // Reads the stored document anew on each call, so the checks see what was written and not what
  // was answered. The result is dereferenced unchecked, so the session must exist.
  auto doc = [&] { return *tessivar::store::read_json(s.db, "/sessions/" + id + "/session.json"); };

  auto o = s.post_json("/api/v1/sessions/" + id + "/ocr-text", R"({"text":"éàü"})");
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(o.body, "");
  EXPECT_EQ(doc()["ocr_text"], "éàü");
  // The number is the length in UTF-8 bytes: three accented letters of two bytes each make 6.
  EXPECT_TRUE(log.contains("[ocr-text] " + id + " updated (6 chars)"));

  // Gives obj two keys, so that replacing it can be told apart from merging into it.
  ASSERT_TRUE(tessivar::store::put_json(s.db, "/sessions/" + id + "/session.json",
                                        [&] { auto d = doc(); d["obj"] = {{"x", 1}, {"y", 2}}; return d; }()));
  auto e = s.post_json("/api/v1/sessions/" + id + "/enrich",
                       R"({"fields":{"ocr_text":null,"obj":{"z":3},"comments":[],"alternative_description":"a"}})");
  EXPECT_EQ(e.status, 200);
  // The merge goes one level deep. A null is stored as null and does not remove the key, obj
  // becomes {"z":3} and loses x and y, an empty array replaces the comments, and texts, which was
  // not sent, stays.
  auto d = doc();
  EXPECT_TRUE(d["ocr_text"].is_null());
  EXPECT_EQ(d["obj"], json({{"z", 3}}));
  EXPECT_EQ(d["comments"], json::array());
  EXPECT_EQ(d["texts"].size(), 1u);
  // The keys are logged in sorted order, not in the order of the request.
  EXPECT_TRUE(log.contains(R"([enrich] )" + id + R"( write START keys=["alternative_description", "comments", "obj", "ocr_text"])"));
  EXPECT_TRUE(log.contains("[enrich] " + id + " done (merged keys: "));

  // With nothing to merge even an unknown session answers 200; a single field is enough to turn
  // that into "session not found".
  EXPECT_EQ(s.post_json("/api/v1/sessions/none/enrich", R"({"fields":{}})").status, 200);
  EXPECT_EQ(s.post_json("/api/v1/sessions/none/enrich", R"({"fields":{"a":1}})").body, "session not found");
  EXPECT_EQ(s.post_json("/api/v1/sessions/none/ocr-text", R"({"text":"x"})").status, 404);
  // Valid JSON that is not an object has nowhere to put a key, so the write answers 500.
  put_doc(s, "arr", json::array({1}));
  auto arr = s.post_json("/api/v1/sessions/arr/ocr-text", R"({"text":"x"})");
  EXPECT_EQ(arr.status, 500);
  EXPECT_EQ(arr.body, "session.json is not an object");
}

TEST(OcrAndEnrich, EnrichKeepsTheIdAndADateTimeCreatedAt) {
  SessionServer s;
  auto id = create(s);
  auto other = create(s);
  auto doc = [&] { return *tessivar::store::read_json(s.db, "/sessions/" + id + "/session.json"); };
  // Snapshot of the whole document, compared again once every refused call has been made.
  const auto before = doc();
  struct Case {
    std::string fields;
    int status;
    std::string body;
  };
  const std::string bad_id = "enrich cannot change id";
  const std::string bad_time = "created_at must be an RFC 3339 date and time";
  // Covers another session's id, a wrong type and null for id. For created_at it covers values
  // that are not strings, text that is no date, a day that the calendar lacks (30 February) and a
  // fraction of 300000 digits, which must end in the same plain 400.
  const std::vector<Case> refused = {
      {R"({"id":")" + other + R"("})", 400, bad_id},
      {R"({"id":5,"ocr_text":"x"})", 400, bad_id},
      {R"({"id":null})", 400, bad_id},
      {R"({"created_at":5})", 400, bad_time},
      {R"({"created_at":[1]})", 400, bad_time},
      {R"({"created_at":{"a":1}})", 400, bad_time},
      {R"({"created_at":null})", 400, bad_time},
      {R"({"created_at":"yesterday"})", 400, bad_time},
      {R"({"created_at":"2025-02-30T14:05:09+00:00"})", 400, bad_time},
      {R"({"created_at":"2025-03-07T14:05:09.)" + std::string(300000, '1') + R"(+00:00"})", 400, bad_time},
  };
  for (const auto& c : refused) {
    auto r = s.post_json("/api/v1/sessions/" + id + "/enrich", R"({"fields":)" + c.fields + "}");
    // Cut to 80 characters so that the row with the very long fraction does not flood a failure
    // message.
    EXPECT_EQ(r.status, c.status) << c.fields.substr(0, 80);
    EXPECT_EQ(r.body, c.body) << c.fields.substr(0, 80);
  }
  // One refused row also carried ocr_text, so equality shows that a bad key stops the whole merge
  // and not just itself.
  EXPECT_EQ(doc(), before);

  // Its own id, a date and time in any RFC 3339 form, and every other key are taken.
  for (const std::string fields : {R"({"id":")" + id + R"(","created_at":"2025-03-07T14:05:09.042+00:00"})",
                                   std::string(R"({"created_at":"2024-01-01T08:00:00Z","screenshot":"x.png"})")}) {
    auto r = s.post_json("/api/v1/sessions/" + id + "/enrich", R"({"fields":)" + fields + "}");
    EXPECT_EQ(r.status, 200) << fields << r.body;
  }
  // The text is kept as sent, with its Z, and not rewritten to the +00:00 form.
  EXPECT_EQ(doc()["created_at"], "2024-01-01T08:00:00Z");
  EXPECT_EQ(doc()["screenshot"], "x.png");
  // The 2024 date puts this session behind the other, whichever of the two was created first.
  EXPECT_EQ(ids(s.get("/api/v1/sessions/list").body), (std::vector<std::string>{other, id}));
}

TEST(OcrAndEnrich, ConcurrentWritersKeepEachOthersKeys) {
  SessionServer s;
  auto id = create(s);
  std::vector<std::thread> writers;
  // Eight threads each merge a key of their own into one document. If reading and writing it back
  // were not one step, a late writer would put back an old copy and lose keys. The index is
  // captured by value, because the loop variable changes while the threads run.
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([&, i] {
      // Doubled braces are literal ones in a format string: for 3 the body is {"fields":{"k3":3}}.
      auto r = s.post_json("/api/v1/sessions/" + id + "/enrich", fmt::format(R"({{"fields":{{"k{}":{}}}}})", i, i));
      EXPECT_EQ(r.status, 200);
    });
  // Joined before the document is read, so that all merges are done; destroying a thread that is
  // still joinable would end the process.
  for (auto& t : writers) t.join();
  auto doc = *tessivar::store::read_json(s.db, "/sessions/" + id + "/session.json");
  for (int i = 0; i < 8; ++i) EXPECT_EQ(doc["k" + std::to_string(i)], i) << i;
}

TEST(DispatchSession, DedupWaitSendAndStamp) {
  // This clock drives only the window for duplicates. The wait for enrichment passes in real time,
  // hence the short times given to the server below.
  auto clock = std::make_shared<ymradb::util::ManualClock>();
  SessionServer s({.clock = clock, .dispatch_timing = {std::chrono::milliseconds(400), std::chrono::milliseconds(10)}});
  auto id = create(s);
  // Subscribed before the first dispatch, so that its event is there to be taken at the end.
  auto events = s.state.session_events.subscribe();
  ymradb::log::Capture log;

  EXPECT_EQ(s.send("POST", "/api/v1/sessions/" + id + "/dispatch").status, 202);
  // 1900 ms falls inside the window of 2 s, so the next call is a duplicate. The further 100 ms
  // below make exactly 2000 and are accepted: the window excludes its end and counts from the
  // accepted call, as the suppressed one does not start it again.
  clock->advance_ms(1900);
  // The caller gets the same 202 either way; only the log tells a duplicate apart.
  auto dup = s.send("POST", "/api/v1/sessions/" + id + "/dispatch");
  EXPECT_EQ(dup.status, 202);
  EXPECT_TRUE(log.contains("[dispatch] suppressing duplicate /dispatch call for " + id));
  // Enrichment arriving during the wait ends it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The pause before this gives the background job time to begin waiting, so the text arrives
  // during the wait and not ahead of it.
  EXPECT_EQ(s.post_json("/api/v1/sessions/" + id + "/ocr-text", R"({"text":"seen"})").status, 200);
  // A dispatch goes on after its 202, so the log, the document and the event are looked at only
  // when the background work is done.
  s.state.background->wait_idle();
  EXPECT_TRUE(log.contains("[dispatch] " + id + " wait_for_enrichment START"));
  EXPECT_TRUE(log.contains("enriched=true"));
  EXPECT_FALSE(log.contains("enrichment timeout"));
  auto doc = *tessivar::store::read_json(s.db, "/sessions/" + id + "/session.json");
  EXPECT_TRUE(doc["dispatched_at"].is_string());
  EXPECT_EQ(doc["ocr_text"], "seen");
  auto ev = events.try_recv();
  ASSERT_EQ(ev.status, tessivar::server::SessionEventBus::Status::Value);
  EXPECT_EQ(ev.value->kind, tessivar::server::SessionEvent::Kind::Dispatched);

  // 2 s after the accepted call: accepted again; skip_wait sends at once.
  clock->advance_ms(100);
  // The first dispatch logged a START line, which would fail the check for its absence below.
  log.clear();
  auto again = s.send("POST", "/api/v1/sessions/" + id + "/dispatch", {{"Content-Type", "application/json"}},
                      R"({"skip_wait_for_enrichment":true})");
  EXPECT_EQ(again.status, 202);
  s.state.background->wait_idle();
  EXPECT_TRUE(log.contains("skip_wait=true — reading current session.json"));
  EXPECT_FALSE(log.contains("wait_for_enrichment START"));

  // The clock has not moved since the last accepted call, yet these answer 415 and 400 and not the
  // 202 of a duplicate: the request body is checked first. A call with no body and no content
  // type, as made at the start, is fine.
  EXPECT_EQ(s.send("POST", "/api/v1/sessions/" + id + "/dispatch", {{"Content-Type", "text/plain"}}, "x").status, 415);
  EXPECT_EQ(s.send("POST", "/api/v1/sessions/" + id + "/dispatch", {{"Content-Type", "application/json"}}, "").status, 400);
  // The id is remembered for the window even though the call ends in 404, which is why the same
  // call right after it answers 202.
  auto missing = s.send("POST", "/api/v1/sessions/none/dispatch");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "session not found");
  EXPECT_EQ(s.send("POST", "/api/v1/sessions/none/dispatch").status, 202);  // still a duplicate
}

TEST(DispatchSession, TimesOutOrStopsForADeletedSession) {
  auto clock = std::make_shared<ymradb::util::ManualClock>();
  SessionServer s({.clock = clock, .dispatch_timing = {std::chrono::milliseconds(150), std::chrono::milliseconds(10)}});
  auto slow = create(s);
  auto gone = create(s);
  auto events = s.state.session_events.subscribe();
  ymradb::log::Capture log;

  // An empty text does not count as enrichment, so this session must still run into the timeout.
  EXPECT_EQ(s.post_json("/api/v1/sessions/" + slow + "/ocr-text", R"({"text":""})").status, 200);
  EXPECT_EQ(s.send("POST", "/api/v1/sessions/" + slow + "/dispatch").status, 202);
  EXPECT_EQ(s.send("POST", "/api/v1/sessions/" + gone + "/dispatch").status, 202);
  // Deleted while its dispatch is still waiting, so the job finds the session gone when it looks
  // again.
  EXPECT_EQ(s.send("DELETE", "/api/v1/sessions/" + gone).status, 204);
  s.state.background->wait_idle();

  EXPECT_TRUE(log.contains("[dispatch] enrichment timeout — dispatching without ocr_text/alternative_description"));
  EXPECT_TRUE(log.contains("[dispatch] " + slow + " wait_for_enrichment END after "));
  EXPECT_TRUE(tessivar::store::read_json(s.db, "/sessions/" + slow + "/session.json")->contains("dispatched_at"));
  // Stamping dispatched_at must not bring the deleted document back.
  EXPECT_FALSE(tessivar::store::read_json(s.db, "/sessions/" + gone + "/session.json"));
  std::vector<std::string> dispatched;
  // Takes events until none is left. The list must hold the slow session alone, so neither the
  // deletion nor the abandoned dispatch has published one.
  for (auto ev = events.try_recv(); ev.status == tessivar::server::SessionEventBus::Status::Value; ev = events.try_recv())
    dispatched.push_back(ev.value->session_id);
  EXPECT_EQ(dispatched, (std::vector<std::string>{slow}));
}

}  // namespace
