// Socket owners as the kernel reports them: listeners reached by an address (wildcards included)
// and the peer of an accepted connection, of this user and of another.
#include "src/platform/socket_owner.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>

#include "support/foreign_listener.h"

namespace {

namespace so = tessivar::platform::socket_owner;
using test_support::kNobody;

// Closes the descriptor at the end of its scope; -1 means none. Copying is forbidden because two
// owners would close the same number twice, and by then it could belong to another file.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// A listener of this process on `address` (IPv4 or IPv6 text), a free port; its port.
std::uint16_t listen_on(Fd& out, const std::string& address, bool v6only = false) {
  // Large enough for either family. The port stays zero, which makes bind pick a free one.
  sockaddr_storage a{};
  socklen_t len = 0;
  // A colon appears only in IPv6 text, so it decides the family.
  if (address.find(':') != std::string::npos) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
    in6->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
    len = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&a);
    in->sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &in->sin_addr);
    len = sizeof *in;
  }
  out.fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int flag = v6only ? 1 : 0;
  // Set explicitly in both cases, since the system's default for this option can be changed, and
  // before bind, after which it can no longer be altered.
  if (a.ss_family == AF_INET6) ::setsockopt(out.fd, IPPROTO_IPV6, IPV6_V6ONLY, &flag, sizeof flag);
  EXPECT_EQ(::bind(out.fd, reinterpret_cast<sockaddr*>(&a), len), 0) << address;
  EXPECT_EQ(::listen(out.fd, 8), 0);
  // Reads the address back to learn which port the kernel chose.
  EXPECT_EQ(::getsockname(out.fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                       : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

so::Endpoint endpoint(const std::string& address, std::uint16_t port) { return so::Endpoint::parse(address, port).value(); }

TEST(SocketOwner, ListenersThatTakeConnectionsToAnAddress) {
  // `bound` is where the listener sits and `target` the address a client would dial; `reached`
  // says whether the listener would take that connection.
  struct Case {
    const char* bound;
    bool v6only;
    const char* target;
    bool reached;
  } cases[] = {
      {"127.0.0.1", false, "127.0.0.1", true},
      {"0.0.0.0", false, "127.0.0.1", true},
      {"127.0.0.2", false, "127.0.0.1", false},
      {"::", false, "127.0.0.1", true},  // dual-stack
      {"::", true, "127.0.0.1", false},  // IPv6 only
      {"::ffff:127.0.0.1", false, "127.0.0.1", true},
      {"::1", false, "127.0.0.1", false},
      {"::1", false, "::1", true},
      {"::", true, "::1", true},
      {"0.0.0.0", false, "::1", false},
  };
  so::Lookup lookup;
  for (const auto& c : cases) {
    Fd listener(-1);
    const std::uint16_t port = listen_on(listener, c.bound, c.v6only);
    auto owners = lookup.listener_owners(endpoint(c.target, port));
    ASSERT_TRUE(owners) << owners.error();
    // Looks for this user among the owners instead of demanding a single one. The effective uid is
    // compared because that is what the kernel records for a new socket.
    const bool reached = std::count(owners->begin(), owners->end(), ::geteuid()) > 0;
    EXPECT_EQ(reached, c.reached) << c.bound << (c.v6only ? " (v6only)" : "") << " -> " << c.target;
  }
  // Nothing listens on a port once its listener is gone.
  Fd gone(-1);
  const std::uint16_t port = listen_on(gone, "127.0.0.1");
  ::close(gone.fd);
  // Without this the destructor would close the number again, perhaps after it was handed to
  // another descriptor.
  gone.fd = -1;
  EXPECT_TRUE(lookup.listener_owners(endpoint("127.0.0.1", port)).value().empty());

  test_support::ForeignListener foreign;
  // The whole list is compared: the other user's uid must be there, and this process's must not.
  EXPECT_EQ(lookup.listener_owners(endpoint("127.0.0.1", foreign.port())).value(), std::vector<uid_t>{kNobody});
}

// A client connected to `port` from a child process that runs as `user`; it holds its socket
// until the object goes.
class ClientAs {
 public:
  ClientAs(uid_t user, std::uint16_t port) {
    // The child reports over this pipe that it is connected, so the constructor returns only once
    // the outcome is known.
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      // The group goes first, because after giving up its user the child may no longer change
      // groups. Switching to another user needs privileges; without them the child exits and
      // connected() is false.
      if (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0) ::_exit(1);
      // Created after the switch, as a socket belongs to the user that opened it.
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(1);
      char one = 1;
      // The byte is sent only after connect succeeded; on an earlier failure the pipe just closes.
      if (::write(ready[1], &one, 1) != 1) ::_exit(1);
      while (true) ::pause();
    }
    ::close(ready[1]);
    char one = 0;
    // Waits for the byte or the end of the pipe. The end is seen only because the parent has
    // closed its own writing side, so a child that died cannot leave this read hanging.
    connected_ = ::read(ready[0], &one, 1) == 1;
    ::close(ready[0]);
  }
  // The child sleeps forever, so it has to be killed, which also closes its socket; the wait keeps
  // it from staying behind as a zombie.
  ~ClientAs() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool connected() const { return connected_; }

 private:
  pid_t pid_ = -1;
  bool connected_ = false;
};

// The owner of an accepted connection's peer, asked as the server asks it.
std::expected<uid_t, std::string> peer_owner(so::Lookup& lookup, int accepted) {
  sockaddr_storage local{}, peer{};
  socklen_t ll = sizeof local, pl = sizeof peer;
  ::getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &ll);
  ::getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &pl);
  // Seen from the client's socket the roles are swapped: the server's peer address is the client's
  // own, so it goes first.
  return lookup.connection_owner(so::Endpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&peer), pl).value(),
                                 so::Endpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&local), ll).value());
}

TEST(SocketOwner, PeerOfAnAcceptedConnection) {
  so::Lookup lookup;
  Fd listener(-1);
  const std::uint16_t port = listen_on(listener, "127.0.0.1");

  // This user's own client.
  Fd client(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the connection from the listen queue, so one thread can connect first and
  // accept afterwards.
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  Fd own(::accept(listener.fd, nullptr, nullptr));
  EXPECT_EQ(peer_owner(lookup, own.fd).value(), ::geteuid());
  // A client that has closed its socket is nobody's any more (its remnant reports uid 0).
  ::close(client.fd);
  client.fd = -1;
  // The server's end is still open here, so its addresses can still be read although no client
  // holds the other side.
  EXPECT_FALSE(peer_owner(lookup, own.fd));

  // Another user's client.
  ClientAs foreign(kNobody, port);
  // If the child could not switch user or connect, the accept below would block, so the test stops
  // here.
  ASSERT_TRUE(foreign.connected());
  Fd theirs(::accept(listener.fd, nullptr, nullptr));
  EXPECT_EQ(peer_owner(lookup, theirs.fd).value(), kNobody);
}

TEST(SocketOwner, EndpointsFromAddresses) {
  EXPECT_EQ(endpoint("127.0.0.1", 9500).text(), "127.0.0.1:9500");
  // Brackets around IPv6 are accepted on input and written on output, where they separate the
  // address from the port.
  EXPECT_EQ(endpoint("[::1]", 9500).text(), "[::1]:9500");
  EXPECT_EQ(endpoint("::ffff:127.0.0.1", 1).text(), "127.0.0.1:1");  // mapped addresses are IPv4
  EXPECT_TRUE(endpoint("127.8.9.10", 1).is_loopback());
  EXPECT_TRUE(endpoint("::1", 1).is_loopback());
  EXPECT_FALSE(endpoint("10.0.0.1", 1).is_loopback());
  // Only numeric addresses are parsed; host names are not looked up.
  EXPECT_FALSE(so::Endpoint::parse("localhost", 1));
}

}  // namespace
