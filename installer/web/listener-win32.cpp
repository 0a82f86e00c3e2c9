#include <winsock2.h>

#include "web/listener.h"

namespace kestrune {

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

}  // namespace kestrune
