// POST /api/v1/sessions over a real state database: the stored files, the document, the event and
// the refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "session_server.h"
#include "src/app/bootstrap.h"
#include "src/sessions/document.h"
#include "ymradb/tree/directory_ops.h"
#include "ymradb/util/log.h"

namespace {

using namespace session_test;
using tessivar::store::read_file;
using tessivar::store::read_json;

// Seeds stored files from readable text. The conversion keeps every byte, zeros too, because it
// copies by length and not up to a terminator.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Builds a body with one comment per entry of `focus_images`, texts c0, c1 and so on; an empty
// list gives an empty comments array. The images and `extra` are spliced in unescaped, so a caller
// can send a broken image on purpose but must not pass a bare quote. `extra` lands behind the
// texts array and therefore has to begin with a comma.
std::string submit_body(std::vector<std::string> focus_images, std::string extra = "") {
  std::string comments;
  for (std::size_t i = 0; i < focus_images.size(); ++i) {
    // JSON allows no trailing comma, so the separator goes in front of every element but the
    // first.
    if (i) comments += ",";
    comments += R"({"text":"c)" + std::to_string(i) +
                R"(","side":"bottom","focus_x":120,"focus_y":1.5,"focus_width":10,"focus_height":20,"focus_image":")" +
                focus_images[i] + "\"}";
  }
  return R"({"screenshot":")" + data_url("PNG-main") + R"(","comments":[)" + comments +
         R"(],"bubbles":[{"text":"b","target_x":1,"target_y":2}],"texts":[])" + extra + "}";
}

// A lookup that fails counts as absent, the same as a path that is not there.
bool exists(const SessionServer& s, const std::string& path) {
  auto r = ymradb::engine::directory_ops::exists(*s.db, path);
  return r && *r;
}

TEST(CreateSession, StoresEveryFileAndAnnouncesIt) {
  // The clock stands still unless moved, and this test never moves it, so both submits below see
  // the same instant: 1741356309042 ms is 14:05:09.042 UTC on 2025-03-07, which is where the
  // session id comes from.
  auto clock = std::make_shared<ymradb::util::ManualClock>(1741356309042);
  SessionServer s({.clock = clock});
  // Subscribed before the request, so that the event it publishes reaches this receiver.
  auto events = s.state.session_events.subscribe();
  ymradb::log::Capture log;

  // The canvas object is sent with b before a, which lets the document check below tell sorted
  // keys from keys kept in the order sent.
  auto a = s.post_json("/api/v1/sessions",
                       submit_body({data_url("focus0"), data_url("focus1")},
                                   R"(,"cleanScreenshot":")" + data_url("clean") + R"(","canvasObjects":{"b":1,"a":2})"));
  // A refusal ends the test here, because the reads below dereference files that exist only after
  // a stored submit.
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.header("content-type"), "application/json");
  EXPECT_EQ(a.body, R"({"session_id":"session-2025-03-07-14-05-09.042","session_path":"/sessions/session-2025-03-07-14-05-09.042"})");

  const std::string dir = "/sessions/session-2025-03-07-14-05-09.042";
  EXPECT_EQ(as_text(*read_file(s.db, dir + "/screenshot.png")), "PNG-main");
  EXPECT_EQ(as_text(*read_file(s.db, dir + "/screenshot-clean.png")), "clean");
  EXPECT_EQ(as_text(*read_file(s.db, dir + "/focus-0.png")), "focus0");
  EXPECT_EQ(as_text(*read_file(s.db, dir + "/focus-1.png")), "focus1");
  auto doc_text = as_text(*read_file(s.db, dir + "/session.json"));
  // The document is indented by two spaces with its keys sorted, which puts bubbles first.
  EXPECT_TRUE(doc_text.starts_with("{\n  \"bubbles\": [")) << doc_text;
  // Sent as the integer 120 and stored as 120.0: coordinates are kept as floating point numbers.
  EXPECT_NE(doc_text.find("\"focus_x\": 120.0"), std::string::npos);
  EXPECT_NE(doc_text.find("\"created_at\": \"2025-03-07T14:05:09.042+00:00\""), std::string::npos);
  // The request's canvasObjects is stored as canvas_objects, its own keys sorted and indented one
  // level deeper.
  EXPECT_NE(doc_text.find("\"canvas_objects\": {\n    \"a\": 2,\n    \"b\": 1\n  }"), std::string::npos) << doc_text;

  // try_recv does not wait, so the event has to be out by the time the answer has arrived.
  auto ev = events.try_recv();
  ASSERT_EQ(ev.status, tessivar::server::SessionEventBus::Status::Value);
  EXPECT_EQ(ev.value->kind, tessivar::server::SessionEvent::Kind::Created);
  EXPECT_EQ(ev.value->session_id, "session-2025-03-07-14-05-09.042");
  // Two focus images make two comments; the body always carries one bubble and no texts.
  EXPECT_TRUE(log.contains("session saved: session-2025-03-07-14-05-09.042 (2 comments, 1 bubbles, 0 texts)"));

  // The same millisecond again: the next millisecond's id, nothing overwritten.
  auto b = s.post_json("/api/v1/sessions", submit_body({}));
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_NE(b.body.find("session-2025-03-07-14-05-09.043"), std::string::npos) << b.body;
  EXPECT_EQ(as_text(*read_file(s.db, dir + "/focus-1.png")), "focus1");
  // The second body names no clean screenshot and no comments, so neither file may appear in its
  // folder, not even an empty one.
  EXPECT_FALSE(exists(s, "/sessions/session-2025-03-07-14-05-09.043/screenshot-clean.png"));
  EXPECT_FALSE(exists(s, "/sessions/session-2025-03-07-14-05-09.043/focus-0.png"));
}

TEST(CreateSession, AnImageThatDoesNotDecodeStoresAndSendsNothing) {
  auto clock = std::make_shared<ymradb::util::ManualClock>(1741356309042);
  SessionServer s({.clock = clock});
  auto events = s.state.session_events.subscribe();

  // The broken image sits between two good ones, so f0 has already been seen as valid when the
  // submit is refused. What follows the comma is the base64 text QU!D, whose third symbol, at
  // offset 2, is '!', ASCII 33.
  auto a = s.post_json("/api/v1/sessions", submit_body({data_url("f0"), "data:,QU!D", data_url("f2")}));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "invalid focus image base64: base64 decode error: Invalid symbol 33, offset 2.");
  // A string without a data URL prefix is decoded as base64 as it stands. QUI has three symbols
  // and lacks the '=' that would fill the group of four.
  auto bad_shot = s.post_json("/api/v1/sessions", R"({"screenshot":"QUI","comments":[],"bubbles":[],"texts":[]})");
  EXPECT_EQ(bad_shot.status, 400);
  EXPECT_EQ(bad_shot.body, "invalid screenshot base64: base64 decode error: Invalid padding");
  // The folder may hold entries of its own, so only names of the session form count as leftovers.
  for (const auto& name : tessivar::store::list_dir(s.db, "/sessions")) EXPECT_FALSE(name.starts_with("session-")) << name;
  // One look after both refusals covers the two of them.
  EXPECT_EQ(events.try_recv().status, tessivar::server::SessionEventBus::Status::Empty);

  // A clean screenshot that does not decode only costs that file.
  auto c = s.post_json("/api/v1/sessions", submit_body({}, R"(,"cleanScreenshot":"%%%")"));
  ASSERT_EQ(c.status, 200) << c.body;
  auto id = nlohmann::json::parse(c.body)["session_id"].get<std::string>();
  EXPECT_TRUE(exists(s, "/sessions/" + id + "/session.json"));
  EXPECT_FALSE(exists(s, "/sessions/" + id + "/screenshot-clean.png"));
  // The queue was empty before this submit, so the event found here is its own.
  EXPECT_EQ(events.try_recv().status, tessivar::server::SessionEventBus::Status::Value);
}

// The images are decoded over their own text in the request body: each is stored as sent whatever
// the order of the fields, and a data URL the reader had to unescape (a copy, not the body) too.
TEST(CreateSession, ImagesAreStoredAsSentWhereverTheyLieInTheBody) {
  SessionServer s;
  // Both lengths leave a remainder of 1 when divided by 3, so each image ends in a partial base64
  // group, and the end of the decoding is tested along with the bulk.
  std::string shot(300'001, '\0'), clean(200'002, '\0');
  // 7919 is odd, so every run of 256 bytes goes through all byte values, zero and the non-text
  // ones included.
  for (std::size_t i = 0; i < shot.size(); ++i) shot[i] = static_cast<char>(i * 7919 % 256);
  // Repeats after 253 bytes instead of 256, so one image stored in place of the other, or written
  // over it, cannot pass as equal.
  for (std::size_t i = 0; i < clean.size(); ++i) clean[i] = static_cast<char>(i * 104729 % 253);
  const std::string comment = R"({"text":"c","side":"bottom","focus_x":1,"focus_y":1,"focus_width":1,"focus_height":1,"focus_image":")" +
                              data_url("focus") + "\"}";
  // JSON reads "\/" as "/", so the value stays the same, but the reader has to build an unescaped
  // copy of it.
  auto escaped = [](std::string url) { return url.replace(url.find('/'), 1, "\\/"); };
  const std::string rest = R"("comments":[)" + comment + R"(],"bubbles":[],"texts":[])";
  // Three layouts: screenshot, clean, focus; then clean, focus, screenshot; then the first order
  // again with both large URLs escaped.
  for (const std::string& body : {
           R"({"screenshot":")" + data_url(shot) + R"(","cleanScreenshot":")" + data_url(clean) + R"(",)" + rest + "}",
           R"({"cleanScreenshot":")" + data_url(clean) + R"(",)" + rest + R"(,"screenshot":")" + data_url(shot) + "\"}",
           R"({"screenshot":")" + escaped(data_url(shot)) + R"(","cleanScreenshot":")" + escaped(data_url(clean)) +
               R"(",)" + rest + "}",
       }) {
    auto a = s.post_json("/api/v1/sessions", body);
    ASSERT_EQ(a.status, 200) << a.body;
    const std::string dir = "/sessions/" + nlohmann::json::parse(a.body)["session_id"].get<std::string>();
    // Compared inside EXPECT_TRUE so that a failure prints the first 60 characters of the body,
    // enough to tell the layout, and not hundreds of kilobytes of image.
    EXPECT_TRUE(as_text(*read_file(s.db, dir + "/screenshot.png")) == shot) << body.substr(0, 60);
    EXPECT_TRUE(as_text(*read_file(s.db, dir + "/screenshot-clean.png")) == clean) << body.substr(0, 60);
    EXPECT_EQ(as_text(*read_file(s.db, dir + "/focus-0.png")), "focus") << body.substr(0, 60);
  }
}

// The session's files are acknowledged only once their commit has synced them: a failed sync is a
// failed request, and no event announces the session.
TEST(CreateSession, ACommitThatFailsToSyncIsAFailedRequest) {
  auto io = std::make_shared<ymradb::engine::FaultyFileIo>();
  SessionServer s({.io = io});
  auto events = s.state.session_events.subscribe();
  // Armed once the server is up, so the fault strikes the request and not the opening of the
  // database.
  io->fail_sync(1);
  auto a = s.post_json("/api/v1/sessions", submit_body({}));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "failed to save session: IO error: injected fault");
  EXPECT_EQ(events.try_recv().status, tessivar::server::SessionEventBus::Status::Empty);
}

// Fails every write that carries `marker` with "No space left on device": the store of one chosen
// file fails, and only it.
class FailWritesOf final : public ymradb::engine::FileIo {
 public:
  explicit FailWritesOf(std::string marker) : marker_(std::move(marker)) {}
  // Opens the real file and wraps its handle, so each file the database opens through this object
  // is watched. A failed open is passed on unchanged.
  ymradb::engine::Result<std::unique_ptr<ymradb::engine::FileHandle>> open(const std::filesystem::path& path,
                                                                           ymradb::engine::OpenMode mode) override {
    auto h = ymradb::engine::posix_file_io()->open(path, mode);
    if (!h) return h;
    return std::unique_ptr<ymradb::engine::FileHandle>(std::make_unique<Handle>(std::move(*h), marker_));
  }

 private:
  class Handle final : public ymradb::engine::FileHandle {
   public:
    Handle(std::unique_ptr<ymradb::engine::FileHandle> inner, const std::string& marker)
        : inner_(std::move(inner)), marker_(marker) {}
    ymradb::engine::Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
      return inner_->read_at(offset, buf);
    }
    // Only a write whose own bytes hold the whole marker is refused, and nothing of it reaches the
    // file; a marker split over two writes would go unnoticed. All other calls go straight to the
    // real handle.
    ymradb::engine::Result<void> write_all_at(std::uint64_t offset, ymradb::engine::ByteView data) override {
      // The view carries its length, so zero bytes in the data do not cut the search short.
      if (std::string_view(reinterpret_cast<const char*>(data.data()), data.size()).find(marker_) != std::string_view::npos)
        return std::unexpected(ymradb::engine::EngineError::from_errno(ENOSPC));
      return inner_->write_all_at(offset, data);
    }
    ymradb::engine::Result<void> sync() override { return inner_->sync(); }
    ymradb::engine::Result<std::uint64_t> length() override { return inner_->length(); }
    ymradb::engine::Result<void> set_length(std::uint64_t len) override { return inner_->set_length(len); }
    ymradb::engine::Result<void> try_lock_exclusive() override { return inner_->try_lock_exclusive(); }

   private:
    std::unique_ptr<ymradb::engine::FileHandle> inner_;
    // Refers to the string of the FailWritesOf that opened this handle, which must therefore
    // outlive all of its handles.
    const std::string& marker_;
  };
  std::string marker_;
};

// A clean screenshot that cannot be stored fails the submit as the other files do: a session
// without it would have its marks baked into the background at the next edit.
TEST(CreateSession, ACleanScreenshotThatCannotBeStoredFailsTheSubmit) {
  // The marker is the decoded text of the clean screenshot sent below, so the fault follows that
  // file's content and not a count of writes.
  SessionServer s({.io = std::make_shared<FailWritesOf>("the clean capture")});
  auto events = s.state.session_events.subscribe();
  auto a = s.post_json("/api/v1/sessions",
                       submit_body({data_url("focus")}, R"(,"cleanScreenshot":")" + data_url("the clean capture") + "\""));
  EXPECT_EQ(a.status, 500);
  // The session id in the path depends on the time of the run, so the message is checked on either
  // side of it.
  EXPECT_TRUE(a.body.starts_with("failed to save clean screenshot: failed to store /sessions/session-")) << a.body;
  EXPECT_TRUE(a.body.ends_with("/screenshot-clean.png: IO error: No space left on device (os error 28)")) << a.body;
  EXPECT_EQ(events.try_recv().status, tessivar::server::SessionEventBus::Status::Empty);
  // The screenshot and focus image of the same submit must not stay behind either.
  for (const auto& name : tessivar::store::list_dir(s.db, "/sessions")) EXPECT_FALSE(name.starts_with("session-")) << name;
  // The database goes on: the next submit is stored.
  EXPECT_EQ(s.post_json("/api/v1/sessions", submit_body({})).status, 200);
}

// The page may name the clean screenshot the server already holds instead of sending it again:
// an image of the history, or a file of an earlier session (when a session is edited).
TEST(CreateSession, CleanScreenshotMayNameAnImageTheServerHolds) {
  SessionServer s;
  ASSERT_TRUE(tessivar::store::put_file(s.db, "/screenshots/screenshot-1.png", bytes_of("history image"), "image/png"));
  ASSERT_TRUE(tessivar::store::put_file(s.db, "/sessions/old/screenshot-clean.png", bytes_of("earlier clean"), "image/png"));
  // Lies outside both folders that a URL may name. The climbing paths below lead to a file that
  // really exists, so finding nothing stored shows they were refused and not merely missing.
  ASSERT_TRUE(tessivar::store::put_file(s.db, "/secret.png", bytes_of("secret"), "image/png"));
  // Several chunks, and more than a kept buffer of the request before holds.
  std::string large(3 << 20, '\0');
  // The pattern repeats every 251 bytes, which divides no power of two, so chunks of such a size
  // that were swapped or repeated would show.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 % 251);
  ASSERT_TRUE(tessivar::store::put_file(s.db, "/screenshots/screenshot-2.png", bytes_of(large), "image/png"));
  // `stored` is the expected content of the new session's clean screenshot; nullopt means the
  // submit succeeds without that file.
  struct Case {
    std::string clean;
    std::optional<std::string> stored;
  };
  // The names are percent-decoded before they are judged: %2D must find screenshot-1.png, while
  // %2E%2E%2F is "../" and must be turned away like the plain form. A ".." in the session's place
  // would also lead from /sessions up to /secret.png.
  for (const Case& c : {
           Case{"/api/v1/screenshots/screenshot-1.png", "history image"},
           Case{"/api/v1/screenshots/screenshot%2D1.png", "history image"},
           Case{"/api/v1/screenshots/screenshot-2.png", large},
           Case{"/api/v1/sessions/old/files/screenshot-clean.png", "earlier clean"},
           Case{"/api/v1/screenshots/missing.png", std::nullopt},
           Case{"/api/v1/screenshots/../secret.png", std::nullopt},
           Case{"/api/v1/screenshots/%2E%2E%2Fsecret.png", std::nullopt},
           Case{"/api/v1/sessions/../files/secret.png", std::nullopt},
           Case{"/api/v1/sessions/old/files/..%2F..%2Fsecret.png", std::nullopt},
           Case{"/api/v1/other/secret.png", std::nullopt},
       }) {
    auto a = s.post_json("/api/v1/sessions", submit_body({}, R"(,"cleanScreenshot":")" + c.clean + "\""));
    // A name that leads nowhere costs only the clean screenshot, never the submit.
    ASSERT_EQ(a.status, 200) << c.clean << ": " << a.body;
    auto id = nlohmann::json::parse(a.body)["session_id"].get<std::string>();
    auto clean = read_file(s.db, "/sessions/" + id + "/screenshot-clean.png");
    // An absent file becomes nullopt, so one comparison serves both kinds of case.
    EXPECT_EQ(clean ? std::optional<std::string>(as_text(*clean)) : std::nullopt, c.stored) << c.clean;
  }
}

// The document is indexed after the answer: the session is found once that has run, and a
// database closed meanwhile rebuilds its indexes from the documents when opened again.
TEST(CreateSession, TheDocumentIsIndexedAfterTheAnswer) {
  SessionServer s;
  // Run before the submit, since the search below relies on the session indexes.
  ASSERT_TRUE(tessivar::app::bootstrap_session_indexes(s.db));
  auto a = s.post_json("/api/v1/sessions", R"({"screenshot":")" + data_url("x") +
                                               R"(","comments":[{"text":"quarterly report","side":"bottom","focus_x":1,"focus_y":1,"focus_width":1,"focus_height":1,"focus_image":")" +
                                               data_url("f") + R"("}],"bubbles":[],"texts":[]})");
  ASSERT_EQ(a.status, 200) << a.body;
  // Indexing runs in the background, so a search sent right after the answer could miss the
  // session.
  s.state.background->wait_idle();
  // The comment says "report"; the query swaps two letters and starts with a capital, so the hit
  // also shows that near matches are found regardless of case.
  auto found = s.get("/api/v1/sessions/search?q=Reprot");
  EXPECT_NE(found.body.find(nlohmann::json::parse(a.body)["session_id"].get<std::string>()), std::string::npos) << found.body;
  EXPECT_EQ(as_text(*read_file(s.db, "/sessions/.ymradb-indexes/unsaved")), "1");  // saved in a later batch
}

TEST(CreateSession, BodyRefusalsComeFromTheReader) {
  SessionServer s;
  // Valid JSON that lacks a required field gives 422, not the 400 of an undecodable image. Column
  // 2 is the closing brace, where the object ends without a screenshot.
  auto empty = s.post_json("/api/v1/sessions", "{}");
  EXPECT_EQ(empty.status, 422);
  EXPECT_EQ(empty.body,
            "Failed to deserialize the JSON body into the target type: missing field `screenshot` at line 1 column 2");
  // The same body as before, so the content type alone decides: it is refused with 415 before the
  // missing field is reported.
  auto plain = s.send("POST", "/api/v1/sessions", {{"Content-Type", "text/plain"}}, "{}");
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(plain.body, "Expected request with `Content-Type: application/json`");
}

}  // namespace
