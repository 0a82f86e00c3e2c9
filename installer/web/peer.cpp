// The check of who opened a connection: only the app's own user is served.
#include <atomic>

#include "base/base.h"
#include "web/connection.h"
#include "web/httplib-internals.h"
#include "web/listener.h"

namespace kestrune {

PeerOwner peer_owner(socket_t sock) {
  sockaddr_in peer{}, local{};
  socklen_t peer_len = sizeof peer, local_len = sizeof local;
  if (::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
      ::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      peer.sin_family != AF_INET || local.sin_family != AF_INET) {
    return PeerOwner::unknown;
  }
  return owner_of_peer(
      {peer.sin_addr.s_addr, peer.sin_port, local.sin_addr.s_addr, local.sin_port});
}

bool serves(PeerOwner owner) {
  return owner == PeerOwner::own_user;
}

void refuse(Connection& c, ConnectionStream& strm) {
  // A server of its own, whose every request is refused before its body is read: the control
  // routes, their checks and handlers are never reached.
  static httplib::Server* const refusing = [] {
    auto* s = new httplib::Server();
    s->set_pre_routing_handler([](const httplib::Request&, httplib::Response& res) {
      res.status = 403;
      res.set_content(kOtherUserText, "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    });
    return s;
  }();
  static std::atomic<bool> traced{false};
  if (!traced.exchange(true)) {
    trace(
        "server: refused a connection of another user (or whose user the system cannot tell); "
        "later ones are not traced");
  }
  bool closed = false;
  httplib_internals::process_request(*refusing, strm, true, closed,
                                     [&c](httplib::Request&) { c.head_pending.store(false); });
  if (strm.flush() && !c.cut.load()) drain(c.sock);
}

}  // namespace kestrune
