/*
 * Asks the Linux kernel over a sock_diag netlink socket which user owns a TCP connection or
 * listens on an endpoint. Endpoints are first normalised, so an IPv4-mapped IPv6 address compares
 * as plain IPv4. Each lookup then takes the lock, opens or reuses the one netlink socket, sends a
 * numbered request and reads answers until that number's exchange ends. When an exchange breaks
 * off, the socket is closed and fd_ reset to -1, so the next lookup opens a new one.
 */
#include "src/platform/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

namespace tessivar::platform::socket_owner {

namespace {

std::string os_error(std::string_view what, int err) { return std::string(what) + ": " + std::strerror(err); }

// The first 12 bytes of ::ffff:a.b.c.d; the IPv4 address is the remaining 4.
constexpr std::uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool all_zero(const std::uint8_t* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

// The inet_diag form of an endpoint's address (four 32-bit words in network order).
void fill_address(__be32 (&out)[4], const Endpoint& e) {
  // An IPv4 address fills just the first word, so the other three must be cleared.
  std::memset(out, 0, sizeof out);
  std::memcpy(out, e.address, e.family == AF_INET ? 4 : 16);
}

// Sent as raw bytes in one datagram: the netlink header directly followed by the query, with
// nlmsg_len covering both.
struct Request {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

Request make_request(int family, std::uint32_t seq, bool dump) {
  Request r{};
  r.header.nlmsg_len = sizeof r;
  r.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  r.header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
  r.header.nlmsg_seq = seq;
  r.body.sdiag_family = static_cast<std::uint8_t>(family);
  r.body.sdiag_protocol = IPPROTO_TCP;
  // Matches a socket by its addresses and ports alone; any other cookie would have to equal the
  // kernel's cookie for that socket.
  r.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return r;
}

std::expected<void, std::string> send_request(int fd, const Request& r) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  while (true) {
    ssize_t n = ::sendto(fd, &r, sizeof r, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    if (n == static_cast<ssize_t>(sizeof r)) return {};
    if (n < 0 && errno == EINTR) continue;
    // A short send leaves errno unset, so it is reported as EIO.
    return std::unexpected(os_error("sock_diag request", n < 0 ? errno : EIO));
  }
}

// Reads the answers of request `seq` and hands each diag message to `each`; ends at the first
// message of a single answer, or at NLMSG_DONE of a dump.
template <class F>
std::expected<void, std::string> read_answers(int fd, std::uint32_t seq, bool dump, F&& each) {
  // Aligned because message headers are read in place. The next recv overwrites it, so `each` must
  // copy what it wants to keep.
  alignas(nlmsghdr) static thread_local std::array<char, 32 * 1024> buffer;
  while (true) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // An expired receive timeout also lands here, as EAGAIN, so a silent kernel becomes an error
      // for the caller.
      return std::unexpected(os_error("sock_diag answer", errno));
    }
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != seq) continue;  // a late answer to an earlier request
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (err->error == 0) return {};
        // connection_owner compares against this exact text to tell a completed "not found" from a
        // broken exchange; change both together.
        if (err->error == -ENOENT) return std::unexpected(std::string("no such socket"));
        return std::unexpected(os_error("sock_diag", -err->error));
      }
      // The length check ensures a full inet_diag_msg is present before the cast, and gives
      // is_v6only a non-negative attribute length.
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      each(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)), h);
      if (!dump) return {};
    }
  }
}

// Whether a listener with this bound address takes connections to `target`.
bool listener_reaches(const inet_diag_msg& m, bool v6only, const Endpoint& target) {
  const auto* bound = reinterpret_cast<const std::uint8_t*>(m.id.idiag_src);
  if (m.idiag_family == AF_INET) {
    if (target.family != AF_INET) return false;
    return all_zero(bound, 4) || std::memcmp(bound, target.address, 4) == 0;
  }
  if (m.idiag_family != AF_INET6) return false;
  if (all_zero(bound, 16)) return target.family == AF_INET6 || !v6only;
  if (target.family == AF_INET)
    return std::memcmp(bound, kV4MappedPrefix, 12) == 0 && std::memcmp(bound + 12, target.address, 4) == 0;
  return std::memcmp(bound, target.address, 16) == 0;
}

// Walks the attributes that follow the fixed message, with len counting the bytes left after it.
// Without the attribute the socket counts as dual-stack.
bool is_v6only(const nlmsghdr* h) {
  int len = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(inet_diag_msg)));
  auto* attr = reinterpret_cast<const rtattr*>(static_cast<const char*>(NLMSG_DATA(h)) + NLMSG_ALIGN(sizeof(inet_diag_msg)));
  for (; RTA_OK(attr, len); attr = RTA_NEXT(attr, len))
    if (attr->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(attr) >= 1) return *static_cast<const std::uint8_t*>(RTA_DATA(attr)) != 0;
  return false;
}

// Gives every request its own number, by which read_answers skips leftovers of earlier ones.
std::uint32_t next_seq() {
  static std::atomic<std::uint32_t> seq{1};
  return seq.fetch_add(1);
}

}  // namespace

std::expected<Endpoint, std::string> Endpoint::from_sockaddr(const sockaddr* address, socklen_t length) {
  Endpoint e;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    e.family = AF_INET;
    std::memcpy(e.address, &in->sin_addr, 4);
    e.port = ntohs(in->sin_port);
    return e;
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    const auto* bytes = in6->sin6_addr.s6_addr;
    e.port = ntohs(in6->sin6_port);
    if (std::memcmp(bytes, kV4MappedPrefix, 12) == 0) {
      e.family = AF_INET;
      std::memcpy(e.address, bytes + 12, 4);
    } else {
      e.family = AF_INET6;
      std::memcpy(e.address, bytes, 16);
    }
    return e;
  }
  return std::unexpected(std::string("not an IPv4 or IPv6 address"));
}

std::expected<Endpoint, std::string> Endpoint::parse(const std::string& address, std::uint16_t port) {
  std::string text = address;
  // Accepts the bracketed form that text() writes, without its port: "[::1]" becomes "::1".
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  // inet_pton takes numeric addresses only, so host names fail without a DNS query. Going through
  // from_sockaddr applies the mapped-address rule here too.
  if (::inet_pton(AF_INET6, text.c_str(), &in6.sin6_addr) == 1)
    return from_sockaddr(reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  if (::inet_pton(AF_INET, text.c_str(), &in.sin_addr) == 1)
    return from_sockaddr(reinterpret_cast<const sockaddr*>(&in), sizeof in);
  return std::unexpected("not a numeric address: " + address);
}

bool Endpoint::is_loopback() const {
  if (family == AF_INET) return address[0] == 127;
  static constexpr std::uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(address, one, 16) == 0;
}

std::string Endpoint::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, address, buf, sizeof buf);
  if (family == AF_INET6) return "[" + std::string(buf) + "]:" + std::to_string(port);
  return std::string(buf) + ":" + std::to_string(port);
}

Lookup::~Lookup() {
  if (fd_ >= 0) ::close(fd_);
}

// Call with mutex_ held, since it reads and sets fd_. The descriptor stays owned by the Lookup, so
// callers must not close it without resetting fd_.
std::expected<int, std::string> Lookup::socket_locked() {
  if (fd_ >= 0) return fd_;
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::unexpected(os_error("sock_diag socket", errno));
  // A kernel that never answers must not hold the caller for ever.
  timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  fd_ = fd;
  return fd_;
}

// Finds the owner of the `self` end: it goes in as the source and `other` as the destination. For
// a local connection, swapping the two asks about the opposite end.
std::expected<uid_t, std::string> Lookup::connection_owner(const Endpoint& self, const Endpoint& other) {
  if (self.family != other.family) return std::unexpected(std::string("endpoints of different address families"));
  std::lock_guard lock(mutex_);
  auto fd = socket_locked();
  if (!fd) return std::unexpected(fd.error());
  const std::uint32_t seq = next_seq();
  Request r = make_request(self.family, seq, /*dump=*/false);
  // Accepts any TCP state; unsuitable ones are turned down in the callback, which can then give a
  // more precise reason.
  r.body.idiag_states = ~0u;
  r.body.id.idiag_sport = htons(self.port);
  r.body.id.idiag_dport = htons(other.port);
  fill_address(r.body.id.idiag_src, self);
  fill_address(r.body.id.idiag_dst, other);
  if (auto sent = send_request(*fd, r); !sent) {
    ::close(fd_);  // a fresh socket for the next lookup
    fd_ = -1;
    return std::unexpected(sent.error());
  }
  std::optional<uid_t> uid;
  std::string refusal = "no such socket";
  auto read = read_answers(*fd, seq, /*dump=*/false, [&](const inet_diag_msg& m, const nlmsghdr*) {
    // A socket no process holds any more (closed, or a time-wait remnant, which the kernel reports
    // with uid 0) has no owner to speak of.
    if (m.idiag_inode == 0 || m.idiag_state == TCP_TIME_WAIT || m.idiag_state == TCP_LISTEN) {
      refusal = "the socket is no longer held by a process";
      return;
    }
    uid = m.idiag_uid;
  });
  if (!read) {
    // A "no such socket" answer completes the exchange, so the descriptor can be kept. After other
    // errors, such as a timeout, an answer may still be on its way.
    if (read.error() != "no such socket") {
      ::close(fd_);  // a late answer must not meet the next request
      fd_ = -1;
    }
    return std::unexpected(read.error());
  }
  // Reached when an answer came but the callback turned it down, or when the exchange ended
  // without a socket.
  if (!uid) return std::unexpected(refusal);
  return *uid;
}

// Returns one uid per matching socket, so a user with several listeners appears several times. An
// empty vector is a success and means nobody listens there.
std::expected<std::vector<uid_t>, std::string> Lookup::listener_owners(const Endpoint& target) {
  std::lock_guard lock(mutex_);
  auto fd = socket_locked();
  if (!fd) return std::unexpected(fd.error());
  std::vector<uid_t> owners;
  // Both families are dumped whatever the target's, because an IPv6 socket can also accept IPv4
  // connections.
  for (int family : {AF_INET, AF_INET6}) {
    const std::uint32_t seq = next_seq();
    Request r = make_request(family, seq, /*dump=*/true);
    // The field is a bit mask indexed by TCP state, so the kernel sends listening sockets only.
    r.body.idiag_states = 1u << TCP_LISTEN;
    // IPv6 sockets always carry their INET_DIAG_SKV6ONLY attribute.
    if (auto sent = send_request(*fd, r); !sent) {
      ::close(fd_);
      fd_ = -1;
      return std::unexpected(sent.error());
    }
    auto read = read_answers(*fd, seq, /*dump=*/true, [&](const inet_diag_msg& m, const nlmsghdr* h) {
      // The dump covers listeners on every port; idiag_sport is in network order, while Endpoint
      // keeps its port in host order.
      if (ntohs(m.id.idiag_sport) != target.port) return;
      if (listener_reaches(m, m.idiag_family == AF_INET6 && is_v6only(h), target)) owners.push_back(m.idiag_uid);
    });
    if (!read) {
      ::close(fd_);
      fd_ = -1;
      return std::unexpected(read.error());
    }
  }
  return owners;
}

}  // namespace tessivar::platform::socket_owner
