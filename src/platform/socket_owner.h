#pragma once
// Which user owns a TCP socket on this machine, asked of the kernel through NETLINK_SOCK_DIAG
// (inet_diag, as `ss -e` does). The server uses it to serve only its own user's processes; the
// plug-in host uses it to hand its launch secret only to a listener of its own user.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <vector>

namespace tessivar::platform::socket_owner {

// One end of a TCP connection: an IPv4 or IPv6 address and a port.
struct Endpoint {
  int family = AF_INET;                 // AF_INET or AF_INET6
  std::uint8_t address[16] = {};        // 4 bytes used for AF_INET
  std::uint16_t port = 0;               // host byte order

  // From a sockaddr_in or sockaddr_in6; an IPv4-mapped IPv6 address becomes plain IPv4.
  static std::expected<Endpoint, std::string> from_sockaddr(const sockaddr* address, socklen_t length);
  // "127.0.0.1", "::1" (no port); nothing when the text is no numeric address.
  static std::expected<Endpoint, std::string> parse(const std::string& address, std::uint16_t port);
  bool is_loopback() const;
  std::string text() const;  // "127.0.0.1:9500", "[::1]:9500"
};

// A NETLINK_SOCK_DIAG socket, opened on first use and kept. Lookups are serialised on it.
class Lookup {
 public:
  Lookup() = default;
  ~Lookup();
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  // The uid of the process side that holds the socket whose own end is `self` and whose other end
  // is `other`: for a connection the server accepted, `self` is the peer's address and `other`
  // the server's. One netlink round trip. An error when the kernel knows no such live socket
  // (closed, or only a time-wait remnant that no longer has an owner).
  std::expected<uid_t, std::string> connection_owner(const Endpoint& self, const Endpoint& other);

  // The uids of the listening TCP sockets that would take a connection to `address`: listeners
  // bound to that very address and port, and those bound to the wildcard address of a family that
  // reaches it. Empty when nothing listens there.
  std::expected<std::vector<uid_t>, std::string> listener_owners(const Endpoint& address);

 private:
  std::expected<int, std::string> socket_locked();

  std::mutex mutex_;
  int fd_ = -1;
};

}  // namespace tessivar::platform::socket_owner
