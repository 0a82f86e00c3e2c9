#include "web/pool.h"

#include <algorithm>
#include <chrono>

#include "web/httplib-internals.h"
#include "web/listener.h"

namespace kestrune {

namespace hi = httplib_internals;

namespace {

// After a failure for want of descriptors or memory, accept() is tried again this much later.
constexpr int kAcceptPauseMs = 10;

// Takes the next connection from the listening socket, with the accept() failures that later
// calls may not share passed over; an invalid socket once the listening socket is closed
// (`failure` left empty) or failed for good (`failure` its text).
socket_t accept_next(httplib::Server& svr, std::string& failure) {
  auto& listening = hi::listening_socket(svr);
  for (;;) {
    const socket_t s = listening.load();
    if (s == INVALID_SOCKET) return INVALID_SOCKET;
    const socket_t sock = ::accept(s, nullptr, nullptr);
    if (sock != INVALID_SOCKET) {
      set_io_timeouts(sock, hi::read_timeout_s(svr), hi::write_timeout_s(svr));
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

void cut(Connection& c) {
  c.cut.store(true);
  hi::shutdown_socket(c.sock);
}

}  // namespace

void ConnectionPool::add_thread(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(mu_);
  start_thread(std::move(job));
}

std::string ConnectionPool::run() {
  std::unique_lock<std::mutex> lock(mu_);
  work(lock);
  return failure_;
}

void ConnectionPool::join() {
  for (auto& t : threads_) t.join();
}

void ConnectionPool::abandon() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& t : threads_) t.detach();
}

// Under the lock. False when the system gives no thread.
bool ConnectionPool::start_thread(std::function<void()> job) {
  try {
    threads_.emplace_back([this, job = std::move(job)] {
      if (job) {
        try {
          job();
        } catch (...) {
          // A failed job does not keep the thread from serving connections.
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

void ConnectionPool::give_up_oldest_head_pending() {
  Connection* oldest = nullptr;
  for (Connection* c : running_) {
    if (!c->head_pending.load() || c->cut.load()) continue;
    if (!oldest || c->since() < oldest->since()) oldest = c;
  }
  if (oldest) cut(*oldest);
}

// Serves the connections that come this thread's way until none are taken any more and none
// wait; with the lock held, which it leaves held.
void ConnectionPool::work(std::unique_lock<std::mutex>& lock) {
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
std::shared_ptr<Connection> ConnectionPool::take(std::unique_lock<std::mutex>& lock) {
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
        hi::close_socket(sock);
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
      hi::close_socket(sock);
      continue;
    }
    give_up_oldest_head_pending();
  }
}

// Connections are no longer taken: the listening socket was closed (`failure` empty) or
// failed for good. Every connection is given up; their threads end once their requests have
// been answered.
void ConnectionPool::end(const std::string& failure, std::unique_lock<std::mutex>& lock) {
  // Told before the pool ends: the thread that called serve returns then and may end the
  // process, which must not come before the failure is told (and traced).
  if (!failure.empty() && on_failure_) {
    lock.unlock();
    on_failure_(failure);
    lock.lock();
  }
  ended_ = true;
  taking_ = false;
  failure_ = failure;
  for (Connection* c : running_) cut(*c);
  cv_.notify_all();
}

void ConnectionPool::serve(std::shared_ptr<Connection> c, std::unique_lock<std::mutex>& lock) {
  if (ended_) c->cut.store(true);
  running_.push_back(c.get());
  lock.unlock();
  try {
    serve_connection_(svr_, *c);
  } catch (...) {
    // A failure of one connection (no memory for a request) ends only that connection.
  }
  lock.lock();
  // Out of the list before its socket closes, so no one shuts down a reused descriptor.
  running_.erase(std::find(running_.begin(), running_.end(), c.get()));
  lock.unlock();
  hi::shutdown_socket(c->sock);
  hi::close_socket(c->sock);
  c.reset();
  lock.lock();
}

}  // namespace kestrune
