// The database-upload destination against a scripted server on this machine.
#include <gtest/gtest.h>

#include "src/delivery/auto_send.h"
#include "support/http_peer.h"
#include "tests/app/store/store_fixture.h"
#include "ymradb/util/log.h"

namespace tessivar::delivery::auto_send {
namespace {

using nlohmann::json;
using test_http::HttpPeer;
using test_http::PeerReply;
using test_http::PeerRequest;
using Upload = testing::StateDbTest;

// Includes a zero byte and 0xFF, so a body handled as a C string or as text would arrive shortened
// or altered.
const std::vector<std::uint8_t> kPng = {0x89, 'P', 'N', 'G', 0, 1, 2, 0xFF};

// Keeps just the upload's own messages. Lines from other targets, such as the HTTP client's, would
// otherwise spoil the tests that count one line per outcome.
std::vector<std::string> lines(const ymradb::log::Capture& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records())
    if (r.target == "tessivar::auto_send" && r.message.find("YmraDB") != std::string::npos) out.push_back(r.message);
  return out;
}

TEST_F(Upload, TokenThenPngUnchanged) {
  PeerReply auth{200, R"({"token":"t0k"})"};
  // The server answers the token request with `auth` and anything else with 201, so an upload to a
  // wrong path still succeeds here; the target check below is what catches it.
  HttpPeer peer([&](const PeerRequest& r) { return r.target == "/auth/token" ? auth : PeerReply{201, ""}; });
  auto db = open();
  ymradb::log::Capture logs;
  // The doubled slash at the end of server_url must vanish, or the token request would not match
  // "/auth/token". A base_path that is not a string falls back to "/tessivar/sessions".
  dispatch_ymradb(db, "s1", "d1", json{{"server_url", peer.url("//")}, {"api_key", "k"}, {"base_path", 5}}, kPng);
  auto reqs = peer.requests();
  // Exactly two requests, token first; the assertion also stops the test before the indexing below
  // could run past the end.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, R"({"api_key":"k"})");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].target, "/files/tessivar/sessions/s1.png");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer t0k");
  EXPECT_EQ(reqs[1].header("Content-Type"), "image/png");
  EXPECT_EQ(reqs[1].body, std::string(kPng.begin(), kPng.end()));
  EXPECT_EQ(lines(logs), std::vector<std::string>{"[auto-send] YmraDB upload ok: session=s1 -> " +
                                                  peer.url("/files/tessivar/sessions/s1.png")});

  // Base paths: trailing slashes dropped, empty, no leading slash, characters encoded; the stored
  // screenshot is read when none is handed over.
  ASSERT_TRUE(store::put_file(db, "/sessions/s2/screenshot.png", kPng, "image/png"));
  struct Case {
    std::string base;
    std::string target;
  } cases[] = {{"/a b//", "/files/a%20b/s2.png"}, {"", "/files/s2.png"}, {"shots", "/filesshots/s2.png"}};
  for (const auto& c : cases) {
    // With nullopt the bytes can come only from the file stored above, so an equal body proves the
    // store was read.
    dispatch_ymradb(db, "s2", "d1", json{{"server_url", peer.url()}, {"api_key", "k"}, {"base_path", c.base}}, std::nullopt);
    // The PUT follows the token request, so the newest request is the upload.
    EXPECT_EQ(peer.requests().back().target, c.target);
    EXPECT_EQ(peer.requests().back().body, std::string(kPng.begin(), kPng.end()));
  }
}

TEST_F(Upload, OneLinePerOutcome) {
  PeerReply auth{200, R"({"token":""})"};
  PeerReply put{201, ""};
  // Both replies are captured by reference: assigning to `auth` and `put` in the loop below
  // changes what the running server answers, without a new server for each row.
  HttpPeer peer([&](const PeerRequest& r) { return r.target == "/auth/token" ? auth : put; });
  auto db = open();
  const json good = {{"server_url", peer.url()}, {"api_key", "k"}};
  // The rows copy the replies as they stand here, so a row naming `auth` or `put` keeps the
  // default however often the variables change later. The expected text is a prefix because some
  // messages end in an error description or an address that is not pinned.
  struct Case {
    json config;
    std::string session;
    bool screenshot;
    PeerReply auth;
    PeerReply put;
    std::string expected;  // prefix of the one line
  } cases[] = {
      {json{{"server_url", "///"}, {"api_key", "k"}}, "s1", true, auth, put, "[auto-send] YmraDB destination d has incomplete config"},
      {json{{"server_url", peer.url()}}, "s1", true, auth, put, "[auto-send] YmraDB destination d has incomplete config"},
      {good, "nothing-stored", false, auth, put, "[auto-send] YmraDB: missing screenshot for session nothing-stored"},
      {good, "s1", true, {401, "who?"}, put, "[auto-send] YmraDB auth rejected (401 Unauthorized): who?"},
      {good, "s1", true, {200, "no json"}, put, "[auto-send] YmraDB auth response invalid JSON: "},
      {good, "s1", true, {200, R"({"token":5})"}, put, "[auto-send] YmraDB auth response missing token"},
      {good, "s1", true, {200, R"([1])"}, put, "[auto-send] YmraDB auth response missing token"},
      {good, "s1", true, auth, {500, "disk full"}, "[auto-send] YmraDB upload failed (500 Internal Server Error): disk full"},
      {good, "../x", true, auth, put, "[auto-send] YmraDB upload error: "},
      {json{{"server_url", "not a url"}, {"api_key", "k"}}, "s1", true, auth, put, "[auto-send] YmraDB auth request failed: "},
      {good, "s1", true, auth, put, "[auto-send] YmraDB upload ok: session=s1 -> "},
  };
  // The successful row has to stay last: the check after the loop reads the newest request and
  // expects an upload carrying the Authorization header.
  for (const auto& c : cases) {
    // A fresh capture for each row keeps the lines of earlier rows out of the count.
    ymradb::log::Capture logs;
    auth = c.auth;
    put = c.put;
    dispatch_ymradb(db, c.session, "d", c.config, c.screenshot ? std::optional(kPng) : std::nullopt);
    auto got = lines(logs);
    // Neither silence nor a second line is accepted, whichever step fails; it also guards the
    // got[0] below.
    ASSERT_EQ(got.size(), 1u) << c.expected;
    EXPECT_TRUE(got[0].starts_with(c.expected)) << got[0];
  }
  // An empty token still goes out as "Bearer ".
  EXPECT_EQ(peer.requests().back().header("Authorization"), "Bearer ");
}

TEST_F(Upload, SilentServerTimesOut) {
  HttpPeer silent([](const PeerRequest&) { return PeerReply{}; }, /*silent=*/true);
  auto db = open();
  ymradb::log::Capture logs;
  ymradb::http::Options options;
  // Keeps the test short: the dispatch has to give up by itself after 300 ms, since no answer will
  // come.
  options.total_timeout = std::chrono::milliseconds(300);
  dispatch_ymradb(db, "s1", "d", json{{"server_url", silent.url()}, {"api_key", "k"}}, kPng, options);
  auto got = lines(logs);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].starts_with("[auto-send] YmraDB auth request failed: ")) << got[0];
  // The destination's line says only which step failed. The cause is logged by the HTTP client
  // under its own target, which lines() leaves out.
  EXPECT_TRUE(logs.contains("timed out", "ymradb::http"));
}

}  // namespace
}  // namespace tessivar::delivery::auto_send
