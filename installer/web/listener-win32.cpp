#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
// After the Winsock and Windows headers, whose types it takes.
#include <iphlpapi.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "web/listener.h"

namespace kestrune {

namespace {

// The table of connections may grow between two reads: it is read at most this many times.
constexpr int kTcpTableAttempts = 4;
constexpr DWORD kTcpTableStartBytes = 16 * 1024;
constexpr DWORD kTcpTableSpareBytes = 64 * sizeof(MIB_TCPROW_OWNER_PID);

// A process's user, as its token tells it; empty when it cannot be read.
std::vector<unsigned char> token_user(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  if (size == 0 || !::GetTokenInformation(token, TokenUser, user.data(), size, &size)) {
    user.clear();
  }
  ::CloseHandle(token);
  return user;
}

PSID sid_of(std::vector<unsigned char>& user) {
  return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
}

// The process that owns the peer's end of the connection (its local end is the peer's, its
// remote end ours), or 0.
DWORD owning_pid(const TcpEnds& ends) {
  // Room for the last table and some more, so that one call is usually enough: under Wine every
  // call, even one that only asks for the size, looks up each row's process.
  static std::atomic<DWORD> last_size{kTcpTableStartBytes};
  std::vector<unsigned char> table(last_size.load() + kTcpTableSpareBytes);
  for (int i = 0; i < kTcpTableAttempts; ++i) {
    DWORD size = static_cast<DWORD>(table.size());
    const DWORD r = ::GetExtendedTcpTable(table.data(), &size, FALSE, AF_INET,
                                          TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (r == ERROR_INSUFFICIENT_BUFFER) {
      table.resize(size + kTcpTableSpareBytes);
      continue;
    }
    if (r != NO_ERROR) return 0;
    last_size.store(size);
    const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
    for (DWORD j = 0; j < t->dwNumEntries; ++j) {
      const MIB_TCPROW_OWNER_PID& row = t->table[j];
      // Its ports are in network byte order, in the low 16 bits. A time-wait row belongs to no
      // process.
      if (row.dwState != MIB_TCP_STATE_TIME_WAIT && row.dwLocalAddr == ends.peer_addr &&
          static_cast<std::uint16_t>(row.dwLocalPort) == ends.peer_port &&
          row.dwRemoteAddr == ends.local_addr &&
          static_cast<std::uint16_t>(row.dwRemotePort) == ends.local_port) {
        return row.dwOwningPid;
      }
    }
    return 0;
  }
  return 0;
}

}  // namespace

PeerOwner owner_of_peer(const TcpEnds& ends) {
  // The app's own user, read once.
  static std::vector<unsigned char> own = token_user(::GetCurrentProcess());
  if (own.empty()) return PeerOwner::unknown;
  const DWORD pid = owning_pid(ends);
  if (pid == 0) return PeerOwner::unknown;
  // Any user may open a process of its own for this much: one that cannot be opened is another
  // user's (or the system's).
  const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return PeerOwner::other_user;
  std::vector<unsigned char> user = token_user(process);
  ::CloseHandle(process);
  if (user.empty()) return PeerOwner::other_user;
  return ::EqualSid(sid_of(user), sid_of(own)) ? PeerOwner::own_user : PeerOwner::other_user;
}

// Winsock reports its errors through WSAGetLastError, never errno.
AcceptFailure last_accept_failure() {
  const int e = ::WSAGetLastError();
  std::string text = "accept: Winsock error " + std::to_string(e);
  switch (e) {
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAEINTR:
    case WSAEWOULDBLOCK:
    case WSAEINPROGRESS:
      return {AcceptRetry::at_once, text};
    case WSAEMFILE:
    case WSAENOBUFS:
      return {AcceptRetry::after_pause, text};
    default:
      return {AcceptRetry::never, text};
  }
}

void listening_socket_options(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
}

bool wait_readable(socket_t sock, int ms) {
  fd_set fds;
  FD_ZERO(&fds);
  FD_SET(sock, &fds);
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  return ::select(0, &fds, nullptr, nullptr, &tv) > 0;
}

void set_io_timeouts(socket_t sock, time_t recv_s, time_t send_s) {
  const DWORD r = static_cast<DWORD>(recv_s * 1000);
  const DWORD s = static_cast<DWORD>(send_s * 1000);
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&r), sizeof r);
  ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&s), sizeof s);
}

void end_sending(socket_t sock) {
  ::shutdown(sock, SD_SEND);
}

long long send_both(socket_t sock, std::string_view first, std::string_view second) {
  // A WSABUF's length is a ULONG.
  constexpr std::size_t kMaxPart = 1u << 30;
  WSABUF parts[2] = {
      {static_cast<ULONG>(std::min(first.size(), kMaxPart)), const_cast<char*>(first.data())},
      {static_cast<ULONG>(std::min(second.size(), kMaxPart)), const_cast<char*>(second.data())}};
  // Only the first part's whole length may be sent before the second's start.
  const DWORD count = parts[0].len == first.size() ? 2 : 1;
  DWORD sent = 0;
  if (::WSASend(sock, parts, count, &sent, 0, nullptr, nullptr) != 0) return -1;
  return static_cast<long long>(sent);
}

}  // namespace kestrune
