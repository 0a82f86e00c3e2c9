#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "web/listener.h"

namespace kestrune {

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

}  // namespace kestrune
