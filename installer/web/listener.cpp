// The control server's accept loop and connections: the library's own loop gives up on the
// first accept() error it does not know, and gives a connection its thread for as long as the
// peer sends one byte within each read time-out.
#include "web/listener.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/base.h"
#include "container/container.h"
#include "web/web.h"

namespace kestrune {

namespace {

using Clock = std::chrono::steady_clock;

// Connections, unlike requests, are not limited to the 8 workers: a browser keeps idle
// keep-alive connections open, and each one of them holds its thread while it waits.
constexpr std::size_t kMaxConnectionThreads = 256;
constexpr std::size_t kKeepAliveMaxRequests = 100000;
// A request must have come whole, head and body, within this long of its connection's
// acceptance or of the connection's previous answer; a connection that trickles one is closed.
constexpr double kRequestTimeoutS = 10;
// A connection waiting for its next request wakes this often to see whether it was given up
// for a newer one; a shutdown() wakes it at once where the system allows.
constexpr int kCutCheckMs = 250;
// After a failure for want of descriptors or memory, accept() is tried again this much later.
constexpr int kAcceptPauseMs = 10;
// After an answer whose request body was left unread, that body is read and dropped for at
// most this long, or this many bytes, before the socket closes: closing on unread bytes resets
// the connection, which can destroy the answer before the peer reads it.
constexpr double kDrainTimeoutS = 1;
constexpr std::size_t kDrainMaxBytes = 1 << 20;
constexpr std::size_t kReadBufferBytes = 4096;
// Writes of up to this many bytes in all are held back until the answer is whole or a larger
// write comes: an answer's head then leaves with its body in one send, and the peer is woken
// once for it.
constexpr std::size_t kHeldWriteBytes = 4096;
// The library listens with a backlog of 5, which drops connections when a browser or a load
// opens many at once; listening again on the bound socket raises it.
constexpr int kListenBacklog = 512;

// The server's request processing and listening socket are protected members: reached through
// a class derived from it.
struct ServerInternals : httplib::Server {
  static constexpr auto listening_socket = &ServerInternals::svr_sock_;
  static constexpr auto process = &ServerInternals::process_request;
  static constexpr auto keep_alive_max = &ServerInternals::keep_alive_max_count_;
  static constexpr auto keep_alive_s = &ServerInternals::keep_alive_timeout_sec_;
  static constexpr auto read_s = &ServerInternals::read_timeout_sec_;
  static constexpr auto write_s = &ServerInternals::write_timeout_sec_;
};

thread_local bool CLOSE_AFTER_ANSWER = false;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// One accepted connection, from its acceptance to its close.
struct Connection {
  explicit Connection(socket_t s) : sock(s) {}
  const socket_t sock;
  // When its current request began to be awaited: its acceptance, then each answer.
  std::atomic<Clock::rep> awaited_since{Clock::now().time_since_epoch().count()};
  // No whole request head has come since then: the connection may be given up for a new one.
  std::atomic<bool> head_pending{true};
  // Given up: its thread closes it at its next wait.
  std::atomic<bool> cut{false};

  Clock::time_point since() const {
    return Clock::time_point(Clock::duration(awaited_since.load()));
  }
  void await_next() {
    awaited_since.store(Clock::now().time_since_epoch().count());
    head_pending.store(true);
  }
  // Waits until bytes come, at most `limit_s` from the time the request began to be awaited;
  // false when they did not or the connection was given up.
  bool wait(double limit_s) const {
    for (;;) {
      if (cut.load()) return false;
      const double left = limit_s - seconds_since(since());
      if (left <= 0) return false;
      const int ms = std::min(kCutCheckMs, static_cast<int>(left * 1000) + 1);
      if (wait_readable(sock, ms)) return !cut.load();
    }
  }
};

// The connection's bytes for the library's request parser: reads are bounded by the request's
// deadline and by the read time-out between two of them; writes are the library's own.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(const Connection& c, time_t read_timeout_s, time_t write_timeout_s)
      : c_(c), read_timeout_s_(read_timeout_s), write_timeout_s_(write_timeout_s) {}

  bool has_buffered() const { return off_ < size_; }

  // Reads the connection's first request head into the buffer (or as much of it as the buffer
  // holds), with its first byte due within `first_byte_limit_s`; false when it did not come whole
  // by the request's deadline, and the connection is to be closed without an answer.
  bool await_first_head(double first_byte_limit_s) {
    if (!c_.wait(first_byte_limit_s)) return false;
    if (buf_.empty()) buf_.resize(kReadBufferBytes);
    for (;;) {
      const ssize_t n =
          httplib::detail::read_socket(c_.sock, buf_.data() + size_, buf_.size() - size_, 0);
      // Ended: what came, if anything, is answered as before (a head cut short with 400).
      if (n <= 0) return size_ > 0;
      size_ += static_cast<std::size_t>(n);
      const std::string_view got(buf_.data(), size_);
      if (size_ == buf_.size() || got.find("\r\n\r\n") != std::string_view::npos ||
          got.find("\n\n") != std::string_view::npos) {
        return true;
      }
      if (!wait_one_read()) return false;
    }
  }

  bool is_readable() const override { return has_buffered() || wait_one_read(); }
  bool is_writable() const override {
    return httplib::detail::select_write(c_.sock, write_timeout_s_, 0) > 0;
  }

  ssize_t read(char* ptr, std::size_t size) override {
    if (!has_buffered()) {
      // What was written may be what the peer waits for before it sends more (an interim
      // "100 Continue").
      if (!flush()) return -1;
      if (!wait_one_read()) return -1;
      if (buf_.empty()) buf_.resize(kReadBufferBytes);
      const ssize_t n = httplib::detail::read_socket(c_.sock, buf_.data(), buf_.size(), 0);
      if (n <= 0) return n;
      off_ = 0;
      size_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(size, size_ - off_);
    std::memcpy(ptr, buf_.data() + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, std::size_t size) override {
    if (held_.size() + size <= kHeldWriteBytes) {
      held_.append(ptr, size);
      return static_cast<ssize_t>(size);
    }
    if (!is_writable()) return -1;
    // send() takes an int length on Windows.
    size = std::min<std::size_t>(size, 1 << 30);
    if (held_.empty()) return httplib::detail::send_socket(c_.sock, ptr, size, 0);
    const long long n = send_both(c_.sock, held_, {ptr, size});
    if (n < 0) return -1;
    const auto sent = static_cast<std::size_t>(n);
    if (sent < held_.size()) {
      held_.erase(0, sent);
      return flush() ? 0 : -1;
    }
    const std::size_t held = held_.size();
    held_.clear();
    return static_cast<ssize_t>(sent - held);
  }

  // Sends what the writes held back; false when the connection failed.
  bool flush() {
    std::size_t off = 0;
    while (off < held_.size()) {
      if (!is_writable()) return false;
      const ssize_t n =
          httplib::detail::send_socket(c_.sock, held_.data() + off, held_.size() - off, 0);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    held_.clear();
    return true;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    httplib::detail::get_remote_ip_and_port(c_.sock, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    httplib::detail::get_local_ip_and_port(c_.sock, ip, port);
  }
  socket_t socket() const override { return c_.sock; }

 private:
  // A read waits at most the read time-out, and not past the request's deadline.
  bool wait_one_read() const {
    const double read_limit_s = seconds_since(c_.since()) + static_cast<double>(read_timeout_s_);
    return c_.wait(std::min(kRequestTimeoutS, read_limit_s));
  }

  const Connection& c_;
  const time_t read_timeout_s_;
  const time_t write_timeout_s_;
  // On the heap, not the thread's stack: a stack page once written stays with the thread.
  std::vector<char> buf_;
  std::size_t off_ = 0, size_ = 0;
  std::string held_;
};

// Reads and drops what the peer still sends, within the drain's bounds.
void drain(socket_t sock) {
  end_sending(sock);
  const auto start = Clock::now();
  std::size_t dropped = 0;
  std::vector<char> buf(kReadBufferBytes);
  while (dropped < kDrainMaxBytes) {
    const double left = kDrainTimeoutS - seconds_since(start);
    if (left <= 0 || !wait_readable(sock, static_cast<int>(left * 1000) + 1)) return;
    const ssize_t n = httplib::detail::read_socket(sock, buf.data(), buf.size(), 0);
    if (n <= 0) return;
    dropped += static_cast<std::size_t>(n);
  }
}

// Answers the first request of a connection that another user's process opened with 403, runs
// nothing for it, and ends the connection.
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
  (refusing->*ServerInternals::process)(strm, true, closed,
                                        [&c](httplib::Request&) { c.head_pending.store(false); });
  if (strm.flush() && !c.cut.load()) drain(c.sock);
}

// Serves one connection's requests until it closes, fails, is given up or times out.
void serve_connection(httplib::Server& svr, Connection& c) {
  auto& listening = svr.*ServerInternals::listening_socket;
  const time_t keep_alive_s = svr.*ServerInternals::keep_alive_s;
  ConnectionStream strm(c, svr.*ServerInternals::read_s, svr.*ServerInternals::write_s);
  // Its owner is asked once, before its first request and not for each: the polls pay nothing
  // for it. Asked once that request's head has come: a connection that never sends one costs
  // no look-up, and under Wine a process holds its socket, and the system can name its owner,
  // from its first send only.
#ifndef KESTRUNE_BENCH_WITHOUT_PEER_CHECK  // bench/run's twin of the program, built apart
  if (!strm.await_first_head(static_cast<double>(keep_alive_s))) return;
  if (!serves(peer_owner(c.sock))) {
    refuse(c, strm);
    return;
  }
#endif
  bool unread_body = false;
  for (std::size_t left = svr.*ServerInternals::keep_alive_max; left > 0; --left) {
    if (listening.load() == INVALID_SOCKET) break;
    // An idle connection is closed once the keep-alive time-out its answers name is up.
    if (!strm.has_buffered() && !c.wait(static_cast<double>(keep_alive_s))) break;
    bool closed = false;
    CLOSE_AFTER_ANSWER = false;
    const bool ok = (svr.*ServerInternals::process)(
        strm, left == 1, closed, [&c](httplib::Request&) { c.head_pending.store(false); });
    unread_body = CLOSE_AFTER_ANSWER;
    if (!strm.flush()) return;
    if (!ok || closed || unread_body) break;
    c.await_next();
  }
  if (unread_body && !c.cut.load()) drain(c.sock);
}

// Takes the next connection from the listening socket, with the accept() failures that later
// calls may not share passed over; an invalid socket once the listening socket is closed
// (`failure` left empty) or failed for good (`failure` its text).
socket_t accept_next(httplib::Server& svr, std::string& failure) {
  auto& listening = svr.*ServerInternals::listening_socket;
  for (;;) {
    const socket_t s = listening.load();
    if (s == INVALID_SOCKET) return INVALID_SOCKET;
    const socket_t sock = ::accept(s, nullptr, nullptr);
    if (sock != INVALID_SOCKET) {
      set_io_timeouts(sock, svr.*ServerInternals::read_s, svr.*ServerInternals::write_s);
      return sock;
    }
    if (listening.load() == INVALID_SOCKET) return INVALID_SOCKET;  // stopped
    const AcceptFailure f = last_accept_failure();
    if (f.retry == AcceptRetry::at_once) continue;
    if (f.retry == AcceptRetry::after_pause) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptPauseMs));
      continue;
    }
    failure = f.text;
    return INVALID_SOCKET;
  }
}

// The threads that take connections and serve them, one connection a thread, grown on demand
// and reused. One thread at a time takes connections; it serves the connection it took itself,
// and the taking of the next passes to an idle thread, to one that is starting, or else to a new
// one. A connection's first answer thus waits for no other thread to wake or to start. When
// every thread is taken, the one taking connections goes on taking them: each waits for the
// first thread that frees, and the connection that has waited longest for a whole request head
// is given up for it, so that connections which trickle their requests cannot keep the page's
// polls out.
class Connections {
 public:
  Connections(httplib::Server& svr, std::function<void(const std::string&)> on_failure)
      : svr_(svr), on_failure_(std::move(on_failure)) {}

  // Starts a thread of the pool that runs `job` before it takes its part.
  void add_thread(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mu_);
    start_thread(std::move(job));
  }

  // Runs the calling thread as one of the pool's, until connections are no longer taken and it
  // serves none: "" once the listening socket was closed, else the failure that ended it.
  std::string run() {
    std::unique_lock<std::mutex> lock(mu_);
    work(lock);
    return failure_;
  }

  // After the listening socket was closed: joins the threads, once their connections (given up
  // then) have ended.
  void join() {
    for (auto& t : threads_) t.join();
  }

  // After a failure: leaves the threads to the process's end.
  void abandon() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& t : threads_) t.detach();
  }

 private:
  static void cut(Connection& c) {
    c.cut.store(true);
    httplib::detail::shutdown_socket(c.sock);
  }

  // Under the lock. False when the system gives no thread.
  bool start_thread(std::function<void()> job) {
    try {
      threads_.emplace_back([this, job = std::move(job)] {
        if (job) {
          try {
            job();
          } catch (...) {
            // Its failure is its own: the thread takes its part all the same.
          }
        }
        std::unique_lock<std::mutex> lock(mu_);
        --starting_;
        work(lock);
      });
    } catch (...) {
      return false;
    }
    ++starting_;
    return true;
  }

  void give_up_oldest_head_pending() {
    Connection* oldest = nullptr;
    for (Connection* c : running_) {
      if (!c->head_pending.load() || c->cut.load()) continue;
      if (!oldest || c->since() < oldest->since()) oldest = c;
    }
    if (oldest) cut(*oldest);
  }

  // Serves the connections that come this thread's way until none are taken any more and none
  // wait; with the lock held, which it leaves held.
  void work(std::unique_lock<std::mutex>& lock) {
    for (;;) {
      std::shared_ptr<Connection> c;
      if (!waiting_.empty()) {
        c = std::move(waiting_.front());
        waiting_.pop_front();
      } else if (ended_) {
        return;
      } else if (!taking_) {
        c = take(lock);
        if (!c) continue;
      } else {
        ++idle_;
        cv_.wait(lock, [&] { return ended_ || !waiting_.empty() || !taking_; });
        --idle_;
        continue;
      }
      serve(std::move(c), lock);
    }
  }

  // Takes connections until one is this thread's to serve, and passes the taking on; null once
  // connections are no longer taken.
  std::shared_ptr<Connection> take(std::unique_lock<std::mutex>& lock) {
    taking_ = true;
    for (;;) {
      lock.unlock();
      std::string failure;
      const socket_t sock = accept_next(svr_, failure);
      std::shared_ptr<Connection> c;
      if (sock != INVALID_SOCKET) {
        try {
          c = std::make_shared<Connection>(sock);
        } catch (...) {
          // No memory to take it: this connection only is refused.
          httplib::detail::close_socket(sock);
        }
      }
      lock.lock();
      if (sock == INVALID_SOCKET) {
        end(failure, lock);
        return nullptr;
      }
      if (!c) continue;
      // An idle or starting thread takes the next connection, else a new one; when the system
      // gives none, the next thread that frees does.
      if (idle_ > 0 || starting_ > 0 || threads_.size() < kMaxConnectionThreads) {
        if (idle_ > 0) {
          cv_.notify_one();
        } else if (starting_ == 0) {
          start_thread({});
        }
        taking_ = false;
        return c;
      }
      try {
        waiting_.push_back(c);
      } catch (...) {
        httplib::detail::close_socket(sock);
        continue;
      }
      give_up_oldest_head_pending();
    }
  }

  // Connections are no longer taken: the listening socket was closed (`failure` empty) or
  // failed for good. Every connection is given up; their threads end once their requests have
  // been answered.
  void end(const std::string& failure, std::unique_lock<std::mutex>& lock) {
    ended_ = true;
    taking_ = false;
    failure_ = failure;
    for (Connection* c : running_) cut(*c);
    cv_.notify_all();
    if (!failure.empty() && on_failure_) {
      lock.unlock();
      on_failure_(failure);
      lock.lock();
    }
  }

  void serve(std::shared_ptr<Connection> c, std::unique_lock<std::mutex>& lock) {
    if (ended_) c->cut.store(true);
    running_.push_back(c.get());
    lock.unlock();
    try {
      serve_connection(svr_, *c);
    } catch (...) {
      // A failure of one connection (no memory for a request) ends only that connection.
    }
    lock.lock();
    // Out of the list before its socket closes, so no one shuts down a reused descriptor.
    running_.erase(std::find(running_.begin(), running_.end(), c.get()));
    lock.unlock();
    httplib::detail::shutdown_socket(c->sock);
    httplib::detail::close_socket(c->sock);
    c.reset();
    lock.lock();
  }

  httplib::Server& svr_;
  const std::function<void(const std::string&)> on_failure_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Connections taken while every thread served, in the order they came.
  std::deque<std::shared_ptr<Connection>> waiting_;
  std::vector<Connection*> running_;
  std::vector<std::thread> threads_;
  // A thread takes connections.
  bool taking_ = false;
  std::size_t idle_ = 0;
  // Threads started that have not yet taken their part.
  std::size_t starting_ = 0;
  // Connections are no longer taken, and what ended the taking: "" for the listening socket's
  // close.
  bool ended_ = false;
  std::string failure_;
};

}  // namespace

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

void close_after_answer() {
  CLOSE_AFTER_ANSWER = true;
}

std::string serve(httplib::Server& svr, std::function<void()> first_thread_job,
                  std::function<void(const std::string&)> on_failure) {
  if (const socket_t s = (svr.*ServerInternals::listening_socket).load(); s != INVALID_SOCKET) {
    ::listen(s, kListenBacklog);
  }
  auto* connections = new Connections(svr, std::move(on_failure));
  if (first_thread_job) connections->add_thread(std::move(first_thread_job));
  const std::string failure = connections->run();
  if (failure.empty()) {
    connections->join();
    delete connections;
  } else {
    // Its handlers may wait on Docker for minutes; the process ends before they would answer.
    connections->abandon();
  }
  return failure;
}

void stop_serving(httplib::Server& svr) {
  const socket_t s = (svr.*ServerInternals::listening_socket).exchange(INVALID_SOCKET);
  if (s == INVALID_SOCKET) return;
  httplib::detail::shutdown_socket(s);
  httplib::detail::close_socket(s);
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
