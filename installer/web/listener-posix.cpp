#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "web/listener.h"

namespace kestrune {

namespace {

// The kernel's answer for one socket: its message, with a few attributes after it.
constexpr std::size_t kDiagReplyBytes = 1024;
// A request socket's state, which netinet/tcp.h does not name.
constexpr std::uint8_t kTcpNewSynRecv = 12;

// One socket's entry in the kernel's table, its local end first, its addresses as the kernel
// keeps them: an IPv4 socket's in the first word, a dual-stack socket's as ::ffff:a.b.c.d.
struct SocketEntry {
  std::uint8_t family;
  std::uint32_t src[4];
  std::uint16_t sport;  // network byte order
  std::uint32_t dst[4];
  std::uint16_t dport;
  std::uint8_t state;
};

std::optional<std::uint32_t> ipv4_of(std::uint8_t family, const std::uint32_t (&addr)[4]) {
  if (family == AF_INET) return addr[0];
  if (family == AF_INET6 && addr[0] == 0 && addr[1] == 0 && addr[2] == htonl(0xffff)) {
    return addr[3];
  }
  return std::nullopt;
}

// Whether `e` is the peer's live socket: its local end the peer's, its remote end ours.
bool is_peer(const SocketEntry& e, const TcpEnds& ends) {
  // Time-wait and request sockets belong to no process: the uid they show is no owner's.
  if (e.state == TCP_TIME_WAIT || e.state == TCP_SYN_RECV || e.state == kTcpNewSynRecv) {
    return false;
  }
  return ipv4_of(e.family, e.src) == ends.peer_addr && e.sport == ends.peer_port &&
         ipv4_of(e.family, e.dst) == ends.local_addr && e.dport == ends.local_port;
}

template <typename T>
bool number_of(std::string_view text, int base, T& out) {
  const char* end = text.data() + text.size();
  return !text.empty() && std::from_chars(text.data(), end, out, base).ptr == end;
}

// "0100007F:9C40": the address as the kernel prints its words (in hex, each as it is held in
// memory), the port in hex as a number.
bool table_end_of(std::string_view field, std::uint8_t& family, std::uint32_t (&addr)[4],
                  std::uint16_t& port) {
  const std::size_t colon = field.find(':');
  if ((colon != 8 && colon != 32) || field.size() != colon + 5) return false;
  family = colon == 8 ? AF_INET : AF_INET6;
  for (std::size_t w = 0; w < colon / 8; ++w) {
    if (!number_of(field.substr(w * 8, 8), 16, addr[w])) return false;
  }
  std::uint16_t host_port = 0;
  if (!number_of(field.substr(colon + 1), 16, host_port)) return false;
  port = htons(host_port);
  return true;
}

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0;;) {
    i = line.find_first_not_of(' ', i);
    if (i == std::string_view::npos) return out;
    const std::size_t j = std::min(line.find(' ', i), line.size());
    out.push_back(line.substr(i, j - i));
    i = j;
  }
}

// The uid the kernel tells for the peer's socket, found by its exact ends; nullopt when it
// finds none or cannot be asked.
std::optional<std::uint32_t> ask_socket_diagnostics(const TcpEnds& ends) {
  struct {
    nlmsghdr h;
    inet_diag_req_v2 r;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.h.nlmsg_flags = NLM_F_REQUEST;
  req.r.sdiag_family = AF_INET;
  req.r.sdiag_protocol = IPPROTO_TCP;
  req.r.idiag_states = ~0u;
  req.r.id.idiag_sport = ends.peer_port;
  req.r.id.idiag_dport = ends.local_port;
  req.r.id.idiag_src[0] = ends.peer_addr;
  req.r.id.idiag_dst[0] = ends.local_addr;
  req.r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  alignas(nlmsghdr) unsigned char reply[kDiagReplyBytes];
  ssize_t n = -1;
  if (::sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof req)) {
    do {
      n = ::recv(fd, reply, sizeof reply, 0);
    } while (n < 0 && errno == EINTR);
  }
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return peer_uid_in_diag_reply(reply, static_cast<std::size_t>(n), ends);
}

}  // namespace

std::optional<std::uint32_t> peer_uid_in_diag_reply(const void* reply, std::size_t size,
                                                    const TcpEnds& ends) {
  const auto* bytes = static_cast<const unsigned char*>(reply);
  std::size_t off = 0;
  while (size - off >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    std::memcpy(&h, bytes + off, sizeof h);
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > size - off) break;
    // An error (no such socket) or the end of a listing.
    if (h.nlmsg_type == NLMSG_ERROR || h.nlmsg_type == NLMSG_DONE) break;
    if (h.nlmsg_type == SOCK_DIAG_BY_FAMILY && h.nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      inet_diag_msg m;
      std::memcpy(&m, bytes + off + NLMSG_HDRLEN, sizeof m);
      SocketEntry e{m.idiag_family, {}, m.id.idiag_sport, {}, m.id.idiag_dport, m.idiag_state};
      std::memcpy(e.src, m.id.idiag_src, sizeof e.src);
      std::memcpy(e.dst, m.id.idiag_dst, sizeof e.dst);
      if (is_peer(e, ends)) return m.idiag_uid;
    }
    off += std::min<std::size_t>(NLMSG_ALIGN(h.nlmsg_len), size - off);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> peer_uid_in_tcp_table(std::string_view table, const TcpEnds& ends) {
  while (!table.empty()) {
    const std::size_t nl = std::min(table.find('\n'), table.size());
    const auto f = fields_of(table.substr(0, nl));
    table.remove_prefix(std::min(nl + 1, table.size()));
    // sl, local and remote address, st, tx:rx queue, tr:when, retransmits, uid, ...; the
    // heading's fields are not numbers.
    SocketEntry e{};
    std::uint8_t remote_family = 0;
    std::uint32_t uid = 0;
    if (f.size() < 8 || !table_end_of(f[1], e.family, e.src, e.sport) ||
        !table_end_of(f[2], remote_family, e.dst, e.dport) || remote_family != e.family ||
        !number_of(f[3], 16, e.state) || !number_of(f[7], 10, uid)) {
      continue;
    }
    if (is_peer(e, ends)) return uid;
  }
  return std::nullopt;
}

PeerOwner owner_of_peer(const TcpEnds& ends) {
  std::optional<std::uint32_t> uid = ask_socket_diagnostics(ends);
  // A kernel without the diagnostics module, or one that will not load it, says "no such
  // socket" as it does for a socket that is gone: the tables in /proc answer everywhere, at the
  // cost of reading every socket's line. A dual-stack client's socket is listed in tcp6.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (uid) break;
    if (const auto text = read_file(table)) uid = peer_uid_in_tcp_table(*text, ends);
  }
  if (!uid) return PeerOwner::unknown;
  return *uid == ::geteuid() ? PeerOwner::own_user : PeerOwner::other_user;
}

AcceptFailure last_accept_failure() {
  const int e = errno;
  std::string text = "accept: " + std::string(std::strerror(e)) + " (" + std::to_string(e) + ")";
  switch (e) {
    // The connection went before it was taken, or a network error of the protocol that Linux
    // passes on from the pending connection.
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
#ifdef ENONET
    case ENONET:
#endif
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return {AcceptRetry::at_once, text};
    // Descriptors or memory run out: connections that end give them back.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return {AcceptRetry::after_pause, text};
    default:
      return {AcceptRetry::never, text};
  }
}

void listening_socket_options(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::fcntl(sock, F_SETFD, FD_CLOEXEC);
}

bool wait_readable(socket_t sock, int ms) {
  pollfd pfd{sock, POLLIN, 0};
  int n;
  do {
    n = ::poll(&pfd, 1, ms);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

void set_io_timeouts(socket_t sock, time_t recv_s, time_t send_s) {
  timeval r{static_cast<decltype(timeval::tv_sec)>(recv_s), 0};
  timeval s{static_cast<decltype(timeval::tv_sec)>(send_s), 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r);
  ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &s, sizeof s);
}

void end_sending(socket_t sock) {
  ::shutdown(sock, SHUT_WR);
}

long long send_both(socket_t sock, std::string_view first, std::string_view second) {
  iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                    {const_cast<char*>(second.data()), second.size()}};
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = 2;
  ssize_t n;
  do {
    n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace kestrune
