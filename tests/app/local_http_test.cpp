/*
 * Runs the calls in local_http against real loopback sockets: a fake service with one fixed
 * status, or a port without a listener. The status handed to Peer picks the case; afterwards
 * requests() shows what was sent and the captured log shows how the answer was judged.
 */
#include "src/app/local_http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/fake_service.h"
#include "ymradb/util/log.h"

namespace tessivar::app {
namespace {

// A loopback peer that answers every request with one status and records the request lines.
struct Peer : test_http::FakeService {
  explicit Peer(int status)
      : FakeService([status](const std::string&, const std::string&) { return test_http::FakeAnswer{status, "X", ""}; }) {}
};

// A base URL where nothing listens: a port taken and released again.
std::string dead_base() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, so bind lets the kernel choose a free one and
  // getsockname reads the number back. The socket never listens, so nothing accepts a connection
  // there.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

TEST(RemoteCapture, AcceptedOnlyOnTwoHundreds) {
  Peer accepted(202);
  EXPECT_TRUE(request_remote_capture(accepted.base()));
  EXPECT_EQ(accepted.requests(), std::vector<std::string>{"POST /api/v1/overlay/show HTTP/1.1"});
  Peer refused(403);
  EXPECT_FALSE(request_remote_capture(refused.base()));
  EXPECT_FALSE(request_remote_capture(dead_base()));
}

TEST(ReplacementWait, GoneAfterOneProbeWhenNothingListens) {
  ymradb::log::Capture logs;
  wait_for_replacement(4242, dead_base());
  auto lines = logs.find("replacement launch:", "tessivar");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "replacement launch: waiting for prior tessivar pid 4242 to exit");
  EXPECT_EQ(lines[1].message, "replacement launch: prior tessivar server is gone");
}

TEST(ReplacementWait, GivesUpAfterTheProbesWhileTheServerAnswers) {
  ymradb::log::Capture logs;
  Peer old(500);  // any answer counts as still there
  wait_for_replacement(7, old.base(), 5, std::chrono::milliseconds(0));
  // A limit of 5 gives exactly five requests, and the zero pause keeps the test from sleeping
  // between them.
  EXPECT_EQ(old.requests().size(), 5u);
  EXPECT_EQ(old.requests()[0], "GET / HTTP/1.1");
  EXPECT_TRUE(logs.contains(
      "replacement launch: prior tessivar pid 7 still appears reachable after timeout; continuing startup"));
}

TEST(StopRunningInstance, AskedWhenAnyAnswerArrives) {
  ymradb::log::Capture logs;
  Peer old(403);
  stop_running_instance(old.base(), 3, std::chrono::milliseconds(0));
  auto reqs = old.requests();
  // A 403 still counts as the request having arrived, so the wait with its 3 probes follows the
  // one POST: 1 + 3 = 4.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0], "POST /api/v1/shutdown HTTP/1.1");
  EXPECT_TRUE(logs.contains("requested existing instance to shut down"));
  // The line from the first call would otherwise still be found below.
  logs.clear();
  stop_running_instance(dead_base(), 3, std::chrono::milliseconds(0));
  EXPECT_FALSE(logs.contains("requested existing instance"));
}

}  // namespace
}  // namespace tessivar::app
