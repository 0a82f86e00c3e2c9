// Who a connection's peer belongs to: the decision, the system's answer for the app's own
// connections, and on Linux the reading of the kernel's socket diagnostics reply.
#include <httplib.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#ifdef __linux__
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "base/base.h"
#include "web/httplib-internals.h"
#include "web/listener.h"

namespace kestrune {
namespace {

TEST(PeerOwner, OnlyTheAppsOwnUserIsServed) {
  const struct {
    PeerOwner owner;
    bool served;
  } cases[] = {
      {PeerOwner::own_user, true},
      {PeerOwner::other_user, false},
      {PeerOwner::unknown, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serves(c.owner), c.served) << static_cast<int>(c.owner);
  }
}

// Both ends of a loopback connection opened in this process.
struct LoopbackPair {
  LoopbackPair() {
    listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    accepted = ::accept(listener, nullptr, nullptr);
    // A byte each way, as a request and its answer: under Wine a process holds its socket, and
    // the table names its owner, from its first use.
    char byte = 'x';
    if (accepted == INVALID_SOCKET || ::send(client, &byte, 1, 0) != 1 ||
        ::recv(accepted, &byte, 1, 0) != 1 || ::send(accepted, &byte, 1, 0) != 1 ||
        ::recv(client, &byte, 1, 0) != 1) {
      failed = true;
    }
  }
  ~LoopbackPair() {
    for (socket_t s : {accepted, client, listener}) {
      if (s != INVALID_SOCKET) httplib_internals::close_socket(s);
    }
  }
  socket_t listener = INVALID_SOCKET, client = INVALID_SOCKET, accepted = INVALID_SOCKET;
  bool failed = false;
};

// The system's socket table names this process's user for both ends of its own connection.
// Under Wine, which has one user, this is all that can be shown of the table and token calls:
// that another user's process is told apart (and refused) only a real Windows with two
// accounts can show; the Linux tests run a client as another account for it.
TEST(PeerOwner, TheSystemNamesTheAppsOwnUserForItsOwnConnections) {
#ifdef _WIN32
  WSADATA wsa;
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
#endif
  {
    LoopbackPair pair;
    ASSERT_NE(pair.accepted, INVALID_SOCKET);
    ASSERT_FALSE(pair.failed);
    EXPECT_EQ(peer_owner(pair.accepted), PeerOwner::own_user);
#ifndef _WIN32
    // Wine's table names no process for a socket that accept() took: its server holds it.
    EXPECT_EQ(peer_owner(pair.client), PeerOwner::own_user);
#endif
    // A socket with no peer has no owner to tell.
    EXPECT_EQ(peer_owner(pair.listener), PeerOwner::unknown);
  }
#ifdef _WIN32
  ::WSACleanup();
#endif
}

#ifdef __linux__

std::uint32_t ip(const char* text) {
  in_addr a{};
  ::inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// One socket's entry as the kernel sends it, local end first.
struct Entry {
  std::uint8_t family;
  const char* src;
  std::uint16_t sport;
  const char* dst;
  std::uint16_t dport;
  std::uint8_t state;
  std::uint32_t uid;
};

void put_address(std::uint8_t family, const char* text, std::uint32_t (&out)[4]) {
  if (family == AF_INET) {
    out[0] = ip(text);
  } else {
    out[2] = htonl(0xffff);  // ::ffff:a.b.c.d, a dual-stack socket's IPv4 address
    out[3] = ip(text);
  }
}

// The reply's bytes: each entry as a message with an attribute after it, then `tail`.
std::vector<unsigned char> reply_of(const std::vector<Entry>& entries,
                                    std::optional<std::uint16_t> tail = std::nullopt) {
  std::vector<unsigned char> out;
  for (const Entry& e : entries) {
    inet_diag_msg m{};
    m.idiag_family = e.family;
    m.idiag_state = e.state;
    m.idiag_uid = e.uid;
    put_address(e.family, e.src, m.id.idiag_src);
    put_address(e.family, e.dst, m.id.idiag_dst);
    m.id.idiag_sport = htons(e.sport);
    m.id.idiag_dport = htons(e.dport);
    const unsigned char attribute[8] = {8, 0, 8, 0, 0, 0, 0, 0};  // INET_DIAG_SHUTDOWN
    nlmsghdr h{};
    h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    h.nlmsg_len = NLMSG_LENGTH(sizeof m + sizeof attribute);
    const std::size_t at = out.size();
    out.resize(at + NLMSG_ALIGN(h.nlmsg_len));
    std::memcpy(out.data() + at, &h, sizeof h);
    std::memcpy(out.data() + at + NLMSG_HDRLEN, &m, sizeof m);
    std::memcpy(out.data() + at + NLMSG_HDRLEN + sizeof m, attribute, sizeof attribute);
  }
  if (tail) {
    nlmsghdr h{};
    h.nlmsg_type = *tail;
    h.nlmsg_len = NLMSG_LENGTH(sizeof(nlmsgerr));
    nlmsgerr err{};
    err.error = -2;  // ENOENT
    const std::size_t at = out.size();
    out.resize(at + NLMSG_ALIGN(h.nlmsg_len));
    std::memcpy(out.data() + at, &h, sizeof h);
    std::memcpy(out.data() + at + NLMSG_HDRLEN, &err, sizeof err);
  }
  return out;
}

TEST(PeerOwner, ReadsThePeersSocketFromTheKernelsReply) {
  // The peer's end 127.0.0.1:40000, ours 127.0.0.1:8123.
  const TcpEnds ends{ip("127.0.0.1"), htons(40000), ip("127.0.0.1"), htons(8123)};
  const Entry peer{AF_INET, "127.0.0.1", 40000, "127.0.0.1", 8123, TCP_ESTABLISHED, 1001};
  auto with = [](Entry e, auto change) {
    change(e);
    return e;
  };
  const struct {
    const char* name;
    std::vector<unsigned char> reply;
    std::optional<std::uint32_t> uid;
  } cases[] = {
      {"IPv4", reply_of({peer}), 1001},
      {"the peer's own uid 0", reply_of({with(peer, [](Entry& e) { e.uid = 0; })}), 0},
      {"a dual-stack socket's IPv6-mapped IPv4",
       reply_of({with(peer, [](Entry& e) { e.family = AF_INET6; })}), 1001},
      {"closing, still the peer's",
       reply_of({with(peer, [](Entry& e) { e.state = TCP_FIN_WAIT2; })}), 1001},
      {"after entries of other ports and our own end",
       reply_of({with(peer, [](Entry& e) { e.sport = 40001, e.uid = 7; }),
                 with(peer, [](Entry& e) { e.dport = 8124, e.uid = 7; }),
                 {AF_INET, "127.0.0.1", 8123, "127.0.0.1", 40000, TCP_ESTABLISHED, 7},
                 peer}),
       1001},
      {"entries of other ports only",
       reply_of({with(peer, [](Entry& e) { e.sport = 40001; }),
                 with(peer, [](Entry& e) { e.dport = 8124; })}),
       std::nullopt},
      {"our own end only", reply_of({{AF_INET, "127.0.0.1", 8123, "127.0.0.1", 40000, 1, 7}}),
       std::nullopt},
      {"another address", reply_of({with(peer, [](Entry& e) { e.src = "127.0.0.2"; })}),
       std::nullopt},
      {"an IPv6 address that maps no IPv4 one",
       [&] {
         auto r = reply_of({with(peer, [](Entry& e) { e.family = AF_INET6; })});
         r[NLMSG_HDRLEN + offsetof(inet_diag_msg, id.idiag_src) + 10] =
             0;  // ::0:a.b.c.d, not ::ffff:
         return r;
       }(),
       std::nullopt},
      {"a time-wait entry, which no process owns",
       reply_of({with(peer, [](Entry& e) { e.state = TCP_TIME_WAIT, e.uid = 0; })}), std::nullopt},
      {"missing: the kernel's error", reply_of({}, NLMSG_ERROR), std::nullopt},
      {"missing: a listing's end", reply_of({}, NLMSG_DONE), std::nullopt},
      {"the entry after an error is not read",
       [&] {
         auto r = reply_of({}, NLMSG_ERROR);
         auto e = reply_of({peer});
         r.insert(r.end(), e.begin(), e.end());
         return r;
       }(),
       std::nullopt},
      {"empty", {}, std::nullopt},
      {"cut short",
       [&] {
         auto r = reply_of({peer});
         r.resize(NLMSG_HDRLEN + sizeof(inet_diag_msg) - 1);
         return r;
       }(),
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peer_uid_in_diag_reply(c.reply.data(), c.reply.size(), ends), c.uid) << c.name;
  }
}

// The same tables as /proc/net/tcp and tcp6 print them on a little-endian machine: each address
// word in hex as it is held in memory (127.0.0.1 is 0100007F), the port as a number.
TEST(PeerOwner, ReadsThePeersSocketFromTheTcpTables) {
  const TcpEnds ends{ip("127.0.0.1"), htons(40000), ip("127.0.0.1"), htons(8123)};
  const std::string heading =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  auto line = [](const char* local, const char* remote, const char* state, const char* uid) {
    return std::string("   0: ") + local + " " + remote + " " + state +
           " 00000000:00000000 00:00000000 00000000  " + uid +
           "        0 4242 1 "
           "0000000046795c67 100 0 0 10 0\n";
  };
  const char* v4_mapped_peer = "0000000000000000FFFF00000100007F:9C40";
  const char* v4_mapped_ours = "0000000000000000FFFF00000100007F:1FBB";
  const std::string listening = line("0100007F:1FBB", "00000000:0000", "0A", "0");
  const std::string ours = line("0100007F:1FBB", "0100007F:9C40", "01", "0");
  const std::string peer = line("0100007F:9C40", "0100007F:1FBB", "01", "1001");
  const std::string other_port = line("0100007F:9C41", "0100007F:1FBB", "01", "7");
  const struct {
    const char* name;
    std::string table;
    std::optional<std::uint32_t> uid;
  } cases[] = {
      {"IPv4, after the listener, our own end and another port",
       heading + listening + ours + other_port + peer, 1001},
      {"IPv6-mapped IPv4", heading + line(v4_mapped_peer, v4_mapped_ours, "01", "1001"), 1001},
      {"closing, still the peer's", heading + line("0100007F:9C40", "0100007F:1FBB", "04", "5"), 5},
      {"after a line cut short", heading + "   0: 0100007F:9C40 0100007F:1F\n" + peer, 1001},
      {"entries of other ports only", heading + listening + ours + other_port, std::nullopt},
      {"IPv6 loopback is not IPv4's",
       heading + line("00000000000000000000000001000000:9C40",
                      "00000000000000000000000001000000:1FBB", "01", "1001"),
       std::nullopt},
      {"a time-wait entry, which no process owns",
       heading + line("0100007F:9C40", "0100007F:1FBB", "06", "0"), std::nullopt},
      {"missing", heading, std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peer_uid_in_tcp_table(c.table, ends), c.uid) << c.name;
  }

  // The kernel's own table tells this process's uid for its own connection's peer.
  LoopbackPair pair;
  ASSERT_NE(pair.accepted, INVALID_SOCKET);
  sockaddr_in peer_addr{}, local_addr{};
  socklen_t len = sizeof peer_addr;
  ASSERT_EQ(::getpeername(pair.accepted, reinterpret_cast<sockaddr*>(&peer_addr), &len), 0);
  len = sizeof local_addr;
  ASSERT_EQ(::getsockname(pair.accepted, reinterpret_cast<sockaddr*>(&local_addr), &len), 0);
  const TcpEnds real{peer_addr.sin_addr.s_addr, peer_addr.sin_port, local_addr.sin_addr.s_addr,
                     local_addr.sin_port};
  const auto table = read_file("/proc/net/tcp");
  ASSERT_TRUE(table);
  EXPECT_EQ(peer_uid_in_tcp_table(*table, real), ::geteuid());
}

#endif

}  // namespace
}  // namespace kestrune
