// The control server's serving: each connection's requests on the pool's threads, with its
// user checked before its first request.
#include "web/listener.h"

#include <functional>
#include <string>

#include "base/base.h"
#include "web/connection.h"
#include "web/httplib-internals.h"
#include "web/pool.h"
#include "web/web.h"

namespace kestrune {

namespace hi = httplib_internals;

namespace {

constexpr std::size_t kKeepAliveMaxRequests = 100000;
// The library listens with a backlog of 5, which drops connections when a browser or a load
// opens many at once; listening again on the bound socket raises it.
constexpr int kListenBacklog = 512;

thread_local bool CLOSE_AFTER_ANSWER = false;

// Serves one connection's requests until it closes, fails, is given up or times out.
void serve_connection(httplib::Server& svr, Connection& c) {
  auto& listening = hi::listening_socket(svr);
  const time_t keep_alive_s = hi::keep_alive_timeout_s(svr);
  ConnectionStream strm(c, hi::read_timeout_s(svr), hi::write_timeout_s(svr));
  // Its owner is asked once, when its first request head has come: under Wine the system can
  // name the peer's owner only once the peer has sent something.
#ifndef KESTRUNE_BENCH_WITHOUT_PEER_CHECK  // set only in bench/run's build without the check
  if (!strm.await_first_head(static_cast<double>(keep_alive_s))) return;
  if (!serves(peer_owner(c.sock))) {
    refuse(c, strm);
    return;
  }
#endif
  bool unread_body = false;
  for (std::size_t left = hi::keep_alive_max_requests(svr); left > 0; --left) {
    if (listening.load() == INVALID_SOCKET) break;
    // An idle connection is closed once the keep-alive time-out its answers name is up.
    if (!strm.has_buffered() && !c.wait(static_cast<double>(keep_alive_s))) break;
    bool closed = false;
    CLOSE_AFTER_ANSWER = false;
    const bool ok = hi::process_request(svr, strm, left == 1, closed,
                                        [&c](httplib::Request&) { c.head_pending.store(false); });
    unread_body = CLOSE_AFTER_ANSWER;
    if (!strm.flush()) return;
    if (!ok || closed || unread_body) break;
    c.await_next();
  }
  if (unread_body && !c.cut.load()) drain(c.sock);
}

}  // namespace

void close_after_answer() {
  CLOSE_AFTER_ANSWER = true;
}

std::string serve(httplib::Server& svr, std::function<void()> first_thread_job,
                  std::function<void(const std::string&)> on_failure) {
  if (const socket_t s = hi::listening_socket(svr).load(); s != INVALID_SOCKET) {
    ::listen(s, kListenBacklog);
  }
  auto* pool = new ConnectionPool(svr, serve_connection, std::move(on_failure));
  if (first_thread_job) pool->add_thread(std::move(first_thread_job));
  const std::string failure = pool->run();
  if (failure.empty()) {
    pool->join();
    delete pool;
  } else {
    // Its handlers may wait on Docker for minutes; the process ends before they would answer.
    pool->abandon();
  }
  return failure;
}

void stop_serving(httplib::Server& svr) {
  const socket_t s = hi::listening_socket(svr).exchange(INVALID_SOCKET);
  if (s == INVALID_SOCKET) return;
  hi::shutdown_socket(s);
  hi::close_socket(s);
}

bool run_server(const std::function<void(int port)>& on_listening,
                std::function<void(int port)> beside_first_connection,
                std::function<void()> on_failure) {
  // Never destroyed: when accepting fails for good, connection threads still use it until the
  // process ends, which it does next.
  auto* svr = new httplib::Server();
  svr->set_tcp_nodelay(true);
  svr->set_keep_alive_max_count(kKeepAliveMaxRequests);
  svr->set_socket_options(listening_socket_options);
  const int port = svr->bind_to_any_port("127.0.0.1");
  if (port <= 0) return false;
  on_listening(port);
  add_routes(*svr, port, control_routes());
  std::function<void()> beside;
  if (beside_first_connection) {
    beside = [port, f = std::move(beside_first_connection)] { f(port); };
  }
  serve(*svr, std::move(beside), [on_failure = std::move(on_failure)](const std::string& failure) {
    trace("server: " + failure + "; no more connections are taken");
    if (on_failure) on_failure();
  });
  return false;
}

}  // namespace kestrune
