// A submit's screenshot is decoded and its chunks written while the body still arrives. Whatever
// the body turns out to be, the answer and the stored files are those of a body read whole first,
// and chunks written ahead that no file took are given back.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "session_server.h"
#include "src/sessions/arriving_screenshot.h"
#include "ymradb/tree/directory_ops.h"
#include "ymradb/tree/path_keys.h"

namespace {

using namespace session_test;
constexpr std::size_t kChunk = ymradb::engine::directory_ops::kChunkSize;

std::string image(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7919 + seed * 104729 + i / 977) % 251);
  return out;
}

// Whether the chunk of `bytes` that begins at `at` is a live entry of the database.
bool chunk_live(const SessionServer& s, std::string_view bytes, std::size_t at) {
  const std::string_view slice = bytes.substr(at, std::min(kChunk, bytes.size() - at));
  auto key = ymradb::engine::directory_ops::chunk_hash(
      ymradb::engine::ByteView(reinterpret_cast<const std::uint8_t*>(slice.data()), slice.size()),
      s.db->hash_algorithm());
  return key && s.db->has_entry(*key);
}

bool any_chunk_live(const SessionServer& s, std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size(); at += kChunk)
    if (chunk_live(s, bytes, at)) return true;
  return false;
}

const std::string kRest = R"("comments":[],"bubbles":[],"texts":[])";

// The watcher fed the body in pieces of every size, down to single bytes, and cut at every place
// in the padded end: it decodes what the whole text decodes to and writes each chunk of it.
TEST(ArrivingScreenshot, DecodesTheScreenshotWhateverPiecesTheBodyComesIn) {
  SessionServer s;
  unsigned seed = 0;
  for (std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{3}, kChunk, 2 * kChunk + 1, std::size_t{300'002}}) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{5}, std::size_t{4097},
                              std::size_t{1} << 30}) {
      if (size > 4 * kChunk / 3 && piece < 4) continue;  // a megabyte byte by byte adds nothing
      const std::string shot = image(size, ++seed);
      const std::string url = data_url(shot);
      const std::string body = R"({"comments":[],"screenshot":")" + url + R"(","bubbles":[],"texts":[]})";
      tessivar::sessions::ArrivingScreenshot watcher(s.db, s.state.buffers, body.size());
      for (std::size_t n = std::min(piece, body.size());; n = std::min(n + piece, body.size())) {
        watcher.arrived(std::string_view(body.data(), n));
        if (n == body.size()) break;
      }
      const std::string_view text(body.data() + body.find("data:"), url.size());
      auto decoded = watcher.decoded(text);
      ASSERT_TRUE(decoded) << size << " in pieces of " << piece;
      EXPECT_TRUE(std::string(decoded->begin(), decoded->end()) == shot) << size << " in pieces of " << piece;
      EXPECT_FALSE(watcher.decoded(text.substr(1))) << "another text is not the one decoded";
      for (std::size_t at = 0; at < size; at += kChunk) EXPECT_TRUE(chunk_live(s, shot, at)) << size << " at " << at;
      // No file took them: they go back.
      watcher.give_back();
      EXPECT_FALSE(any_chunk_live(s, shot)) << size << " in pieces of " << piece;
    }
  }
}

// Texts the strict reading refuses, in pieces that may end anywhere (right after a padded quad in
// the middle, too): nothing is taken from the watcher, and what it wrote goes back.
TEST(ArrivingScreenshot, TakesNothingFromATextTheWholeReadingRefuses) {
  SessionServer s;
  const std::string shot = image(2 * kChunk + 1, 9);
  const std::string url = data_url(shot);
  const std::size_t mid = url.find(',') + 1 + 4 * (kChunk / 3 + 10);  // a quad boundary past the first chunk
  struct Fault {
    std::string name;
    std::string text;
  };
  const std::vector<Fault> faults{
      {"padding closing a quad in the middle", std::string(url).replace(mid - 4, 4, "QQ==")},
      {"a symbol that is not base64", std::string(url).replace(mid + 1, 1, "!")},
      {"an escape", std::string(url).replace(mid + 1, 1, "\\/")},
      {"the last quad cut", url.substr(0, url.size() - 1)},
  };
  for (const auto& f : faults) {
    for (std::size_t piece : {std::size_t{4}, std::size_t{5}, std::size_t{4097}, std::size_t{1} << 30}) {
      SCOPED_TRACE(f.name + ", pieces of " + std::to_string(piece));
      const std::string body = R"({"screenshot":")" + f.text + R"(",)" + kRest + "}";
      tessivar::sessions::ArrivingScreenshot watcher(s.db, s.state.buffers, body.size());
      // Aligned on the text's quads, so that a piece ends right after the padded one.
      const std::size_t first = url.find(',') + 1 + body.find("data:");
      watcher.arrived(std::string_view(body.data(), first));
      for (std::size_t n = first;;) {
        n = std::min(n + piece, body.size());
        watcher.arrived(std::string_view(body.data(), n));
        if (n == body.size()) break;
      }
      EXPECT_FALSE(watcher.decoded(std::string_view(body.data() + body.find("data:"), f.text.size())));
      watcher.give_back();
      EXPECT_FALSE(any_chunk_live(s, shot));
    }
  }
}

// Posts `body` declaring `declared` bytes (when more than the body, the sending side ends after
// it). The body goes in two parts with a pause between, so that chunks are written ahead before
// the part holding a fault has come.
test_http::Answer post_in_two(const SessionServer& s, std::string_view body, std::size_t declared) {
  test_http::Connection c(s.port);
  c.send("POST /api/v1/sessions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) + "\r\nOrigin: " + s.origin() +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(std::max(declared, body.size())) +
         "\r\n\r\n");
  constexpr std::size_t kFirst = 400'000;  // past the first chunk's text, short of the faults
  c.send(body.substr(0, kFirst));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  if (body.size() > kFirst) c.send(body.substr(kFirst));
  if (declared > body.size()) ::shutdown(c.fd(), SHUT_WR);
  return c.read_answer();
}

// Every kind of body, good and bad, posted to a server that watches bodies arrive and to one that
// reads them whole first: the same answer, the same screenshot stored, and of the chunks written
// ahead only those of a stored screenshot left.
TEST(ArrivingScreenshot, AnswersAndStoresAsABodyReadWholeAndGivesBackWhatItWroteAhead) {
  auto broken = [](std::string url, std::size_t at, char c) { return url.replace(at, 1, 1, c); };
  auto escaped = [](std::string url) {
    for (auto at = url.find('/'); at != std::string::npos; at = url.find('/', at + 2)) url.replace(at, 1, "\\/");
    return url;
  };
  using Body = std::function<std::string(const std::string& a, const std::string& b)>;
  struct Case {
    std::string name;
    Body body;                 // of the data URLs of two images, a (three chunks) and b (two)
    std::size_t declared = 0;  // when set, the length declared and the body sent short of it
  };
  const std::vector<Case> cases{
      {"well formed", [](auto& a, auto&) { return R"({"screenshot":")" + a + R"(",)" + kRest + "}"; }},
      {"image last", [](auto& a, auto&) { return "{" + kRest + R"(,"screenshot":")" + a + "\"}"; }},
      {"escaped slashes", [&](auto& a, auto&) { return R"({"screenshot":")" + escaped(a) + R"(",)" + kRest + "}"; }},
      {"blank after the key", [](auto& a, auto&) { return R"({"screenshot" : ")" + a + R"(",)" + kRest + "}"; }},
      {"a nested key of the same name first",
       [](auto& a, auto& b) {
         return R"({"canvasObjects":{"screenshot":")" + b + R"("},"screenshot":")" + a + R"(",)" + kRest + "}";
       }},
      {"a symbol that is not base64 deep in",
       [&](auto& a, auto&) { return R"({"screenshot":")" + broken(a, 600'000, '!') + R"(",)" + kRest + "}"; }},
      {"padding in the middle",
       [&](auto& a, auto&) { return R"({"screenshot":")" + broken(a, 500'001, '=') + R"(",)" + kRest + "}"; }},
      {"a cut last quad",
       [](auto& a, auto&) { return R"({"screenshot":")" + a.substr(0, a.size() - 1) + R"(",)" + kRest + "}"; }},
      {"bad JSON after the image",
       [](auto& a, auto&) { return R"({"screenshot":")" + a + R"(","comments":[,],"bubbles":[],"texts":[]})"; }},
      {"a second image field",
       [](auto& a, auto& b) { return R"({"screenshot":")" + a + R"(",)" + kRest + R"(,"screenshot":")" + b + "\"}"; }},
      {"the text never closed", [](auto& a, auto&) { return R"({"screenshot":")" + a; }},
      {"no screenshot field", [](auto& a, auto&) { return R"({"cleanScreenshot":")" + a + R"(",)" + kRest + "}"; }},
      {"cut short", [](auto& a, auto&) { return R"({"screenshot":")" + a + R"(",)" + kRest + "}"; }, 8 * kChunk},
      {"too large", [](auto& a, auto&) { return R"({"screenshot":")" + a.substr(0, 1000); }, 60'000'000},
  };
  SessionServer watching;
  SessionServer whole({.watch_bodies = false});
  auto screenshot = [](SessionServer& s, const test_http::Answer& answer) -> std::optional<std::string> {
    if (answer.status != 200) return std::nullopt;
    auto id = nlohmann::json::parse(answer.body)["session_id"].get<std::string>();
    return as_text(*tessivar::store::read_file(s.db, "/sessions/" + id + "/screenshot.png"));
  };
  auto without_id = [](std::string text) {
    for (auto at = text.find("session-"); at != std::string::npos; at = text.find("session-", at + 8))
      text.erase(at + 8, std::min<std::size_t>(23, text.size() - at - 8));
    return text;
  };
  unsigned seed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Images of their own: what an earlier case stored stays.
    const std::string a = image(2 * kChunk + 1000, ++seed), b = image(kChunk + 7, ++seed);
    const std::string body = c.body(data_url(a), data_url(b));
    const auto expected = post_in_two(whole, body, c.declared);
    const auto got = post_in_two(watching, body, c.declared);
    EXPECT_EQ(got.status, expected.status);
    // The same text, but for the session's id (the time of its own submit).
    EXPECT_EQ(without_id(got.body), without_id(expected.body));
    const auto stored = screenshot(watching, got);
    const auto stored_whole = screenshot(whole, expected);
    EXPECT_EQ(stored.has_value(), stored_whole.has_value());
    if (stored && stored_whole) EXPECT_TRUE(*stored == *stored_whole);
    // Only the stored screenshot's chunks are left.
    EXPECT_EQ(any_chunk_live(watching, a), stored && *stored == a);
    EXPECT_EQ(any_chunk_live(watching, b), stored && *stored == b);
  }
}

}  // namespace
