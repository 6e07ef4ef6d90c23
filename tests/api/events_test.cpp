// The event streams: framing, ids, lost lines, the end of a process stream, keep-alive, and a
// subscriber that goes away.
#include <gtest/gtest.h>

#include "src/api/events.h"
#include "support/test_server.h"

using tessivar::processes::LineChannel;
using tessivar::server::StreamBody;
using test_http::Connection;
using test_http::TestServer;

namespace {

// Every block the stream has ready now.
std::vector<std::string> drain(StreamBody& s, bool* done = nullptr) {
  // Blocks are kept in the order polled. The bytes of a finishing poll are kept too, because the
  // close event arrives together with the `Done` state.
  std::vector<std::string> out;
  while (true) {
    // The wake-up callback does nothing: the tests send first and then poll, so nobody has to be
    // woken. `Pending` ends the loop, which would otherwise spin for ever on an open, idle
    // channel.
    auto p = s.poll([] {});
    if (p.state == StreamBody::State::Pending) break;
    out.push_back(p.bytes);
    if (p.state == StreamBody::State::Done) {
      if (done) *done = true;
      break;
    }
  }
  return out;
}

// The id counts blocks of the stream, not lines of a channel: two lines of standard output take 1
// and 2, and the first line of standard error takes 3.
TEST(ProcessOutputStream, NumbersLinesAcrossBothChannels) {
  auto out = LineChannel::channel(64);
  auto err = LineChannel::channel(64);
  auto stream = tessivar::api::process_output_stream(out.subscribe(), err.subscribe());
  out.send("a");
  out.send("b");
  auto blocks = drain(*stream);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], "event: line\nid: 1\ndata: {\"line\":\"a\",\"stream\":\"stdout\"}\n\n");
  EXPECT_EQ(blocks[1], "event: line\nid: 2\ndata: {\"line\":\"b\",\"stream\":\"stdout\"}\n\n");
  // The quotes must come out escaped, since the line travels inside a JSON string.
  err.send("oops \"quoted\"");
  blocks = drain(*stream);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0], "event: line\nid: 3\ndata: {\"line\":\"oops \\\"quoted\\\"\",\"stream\":\"stderr\"}\n\n");
}

TEST(ProcessOutputStream, TellsASlowReaderHowManyLinesItLost) {
  auto out = LineChannel::channel(64);
  auto err = LineChannel::channel(64);
  auto stream = tessivar::api::process_output_stream(out.subscribe(), err.subscribe());
  // The channel holds 64 lines, so of 100 the first 36 are overwritten before the reader polls.
  // One block reports the 36, then l37 to l100 follow: 1 + 64 = 65 blocks, and the report uses up
  // id 1.
  for (int i = 1; i <= 100; ++i) out.send("l" + std::to_string(i));
  auto blocks = drain(*stream);
  ASSERT_EQ(blocks.size(), 65u);
  EXPECT_EQ(blocks[0], "event: line\nid: 1\ndata: {\"lagged\":36,\"stream\":\"stdout\"}\n\n");
  EXPECT_EQ(blocks[1], "event: line\nid: 2\ndata: {\"line\":\"l37\",\"stream\":\"stdout\"}\n\n");
  EXPECT_EQ(blocks[64], "event: line\nid: 65\ndata: {\"line\":\"l100\",\"stream\":\"stdout\"}\n\n");
}

TEST(ProcessOutputStream, EndsWithOneCloseOnlyAfterBothChannelsClosed) {
  auto out = LineChannel::channel(64);
  auto err = LineChannel::channel(64);
  auto stream = tessivar::api::process_output_stream(out.subscribe(), err.subscribe());
  err.send("last words 1");
  { auto gone = std::move(out); }  // standard output ends first
  // Moving the sender into a local that dies at the end of its block dropped the sending end,
  // which closed standard output. Standard error is still open, so the stream must deliver its
  // line and stay unfinished.
  bool done = false;
  auto blocks = drain(*stream, &done);
  EXPECT_FALSE(done);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_NE(blocks[0].find("last words 1"), std::string::npos);
  // Sent before the channel closes: lines still waiting must come out ahead of the close event.
  err.send("last words 2");
  { auto gone = std::move(err); }
  blocks = drain(*stream, &done);
  EXPECT_TRUE(done);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_NE(blocks[0].find("last words 2"), std::string::npos);
  EXPECT_EQ(blocks[1], "event: close\ndata: \n\n");
  // Polling a finished stream again stays `Done`, with no return to `Pending`.
  EXPECT_EQ(stream->poll([] {}).state, StreamBody::State::Done);
}

TEST(SessionEventStream, FramesEventsAndRefreshes) {
  auto bus = tessivar::server::SessionEventBus::channel(64);
  auto stream = tessivar::api::session_event_stream(bus.subscribe());
  using Kind = tessivar::server::SessionEvent::Kind;
  bus.send({Kind::Created, "s-1"});
  bus.send({Kind::Dispatched, "s-1"});
  auto blocks = drain(*stream);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], "event: message\nid: 1\ndata: {\"kind\":\"created\",\"sessionID\":\"s-1\"}\n\n");
  EXPECT_EQ(blocks[1], "event: message\nid: 2\ndata: {\"kind\":\"dispatched\",\"sessionID\":\"s-1\"}\n\n");
  // 70 events into 64 places lose s-0 to s-5. The reader gets one refresh, without a count, and
  // then s-6 onwards, 65 blocks in all; ids go on from 3.
  for (int i = 0; i < 70; ++i) bus.send({Kind::Created, "s-" + std::to_string(i)});
  blocks = drain(*stream);
  ASSERT_EQ(blocks.size(), 65u);
  EXPECT_EQ(blocks[0], "event: message\nid: 3\ndata: {\"kind\":\"refresh\"}\n\n");
  EXPECT_NE(blocks[1].find("\"s-6\""), std::string::npos);
  { auto gone = std::move(bus); }
  bool done = false;
  drain(*stream, &done);
  EXPECT_TRUE(done);
}

// A child process entry with the test holding the reader tasks' sending ends.
struct FakeProcess {
  // Must stay the first member: the two senders below are copied from it during initialisation,
  // which follows the order of declaration.
  std::shared_ptr<tessivar::processes::ProcessEntry> entry = std::make_shared<tessivar::processes::ProcessEntry>();
  // A copy of the sender, so the channel stays open until both this copy and the one inside the
  // entry are gone.
  LineChannel::Sender out = entry->stdout_lines;
  LineChannel::Sender err = entry->stderr_lines;
};

TEST(ProcessEventsEndpoint, StreamsOverHttpUntilTheProcessEnds) {
  TestServer s;
  FakeProcess p;
  {
    // The server's threads use the same registry, so the map is changed under its mutex, and the
    // lock is released before a request is made.
    std::unique_lock lock(s.state.processes->mutex);
    s.state.processes->entries.emplace("p-1", p.entry);
  }
  auto missing = s.get("/api/v1/processes/p-2/events");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "no process p-2");

  Connection c(s.port);
  c.send(test_http::request("GET", "/api/v1/processes/p-1/events", s.port));
  // Only the head is read, because the body does not end while the process lives; waiting for a
  // whole answer would hang.
  auto head = c.read_answer(false, /*head_only=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "text/event-stream");
  EXPECT_EQ(head.header("cache-control"), "no-cache");
  // Each line is read back before the next is sent. Two channels have no order between them, so
  // this is what fixes the ids as 1 for "a" and 2 for "b".
  p.out.send("a");
  EXPECT_EQ(c.next_chunk(), "event: line\nid: 1\ndata: {\"line\":\"a\",\"stream\":\"stdout\"}\n\n");
  p.err.send("b");
  EXPECT_EQ(c.next_chunk(), "event: line\nid: 2\ndata: {\"line\":\"b\",\"stream\":\"stderr\"}\n\n");

  // The process ends: its entry leaves the registry and both readers drop their ends.
  {
    std::unique_lock lock(s.state.processes->mutex);
    s.state.processes->entries.clear();
  }
  // The registry's reference is gone; this drops the test's own, and the two blocks below drop the
  // copied senders. The close event can come only when no sender is left on either channel.
  p.entry.reset();
  { auto gone = std::move(p.out); }
  { auto gone = std::move(p.err); }
  EXPECT_EQ(c.next_chunk(), "event: close\ndata: \n\n");
  EXPECT_EQ(c.next_chunk(), "");  // the answer ends
}

TEST(SessionEventsEndpoint, KeepAliveAndDisconnect) {
  TestServer::Options o;
  // Short enough to see two keep-alives in a quick test.
  o.keep_alive = std::chrono::milliseconds(100);
  TestServer s(o);
  {
    Connection c(s.port);
    // The id a reconnecting client would send changes nothing here: no old events are replayed and
    // the first event has id 1.
    c.send(test_http::request("GET", "/api/v1/sessions/events", s.port, {{"Last-Event-ID", "41"}}));
    EXPECT_EQ(c.read_answer(false, true).status, 200);
    // The subscription must exist before the event below is sent, as a channel does not keep
    // events for later subscribers.
    EXPECT_EQ(s.state.session_events.receiver_count(), 1u);
    // A line that starts with a colon is a comment in an event stream: clients skip it, and it
    // takes no id, so the next event is number 1.
    EXPECT_EQ(c.next_chunk(), ":\n\n");  // silence: keep-alive
    s.state.session_events.send({tessivar::server::SessionEvent::Kind::Created, "s-9"});
    EXPECT_EQ(c.next_chunk(), "event: message\nid: 1\ndata: {\"kind\":\"created\",\"sessionID\":\"s-9\"}\n\n");
    EXPECT_EQ(c.next_chunk(), ":\n\n");
  }
  // The caller went away: its subscription is dropped.
  for (int i = 0; i < 200 && s.state.session_events.receiver_count() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The server notices a dropped connection some time after it happens, so the loop above polls
  // for up to 200 times 5 ms, about a second, before this check.
  EXPECT_EQ(s.state.session_events.receiver_count(), 0u);
}

TEST(SessionEventsEndpoint, GracefulShutdownEndsOpenStreams) {
  TestServer s;
  Connection c(s.port);
  c.send(test_http::request("GET", "/api/v1/sessions/events", s.port));
  EXPECT_EQ(c.read_answer(false, true).status, 200);
  s.state.shutdown_requested->notify();
  // Returns only when the server has stopped; a stream that kept its connection open would make
  // the test hang here.
  s.server->wait();
  // The body ends properly, with no close event of its own, and then the connection is closed.
  EXPECT_EQ(c.next_chunk(), "");
  EXPECT_TRUE(c.wait_closed());
}

}  // namespace
