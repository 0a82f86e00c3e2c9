// The control server's accept loop and its threads, one connection a thread. The library's
// task-queue hook (Server::new_task_queue) cannot do this: the library's own loop accepts on one
// thread and queues the socket for another, so a first answer waits for a thread to wake; that
// loop ends on the first accept() error it does not know; and a queue cannot give up a waiting
// connection to make room for a new one.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "web/connection.h"

namespace kestrune {

// Connections, unlike requests, are not limited to the kServerWorkers workers: a browser keeps
// idle keep-alive connections open, and each one of them holds its thread while it waits.
inline constexpr std::size_t kMaxConnectionThreads = 256;

// Threads grown on demand and reused. One thread at a time takes connections; it serves the one
// it took itself, and the taking of the next passes to an idle thread, to one that is starting,
// or else to a new one: a connection's first answer waits for no other thread to wake or start.
// When every thread is taken, the taking goes on: each new connection waits for the first thread
// that frees, and the one that has waited longest for a whole request head is given up for it,
// so that connections which trickle their requests cannot keep the page's polls out.
class ConnectionPool {
 public:
  using ServeConnection = std::function<void(httplib::Server&, Connection&)>;

  ConnectionPool(httplib::Server& svr, ServeConnection serve_connection,
                 std::function<void(const std::string&)> on_failure)
      : svr_(svr),
        serve_connection_(std::move(serve_connection)),
        on_failure_(std::move(on_failure)) {}

  // Starts a thread of the pool that runs `job` before it takes its part.
  void add_thread(std::function<void()> job);

  // Runs the calling thread as one of the pool's, until connections are no longer taken and it
  // serves none: "" once the listening socket was closed, else the failure that ended it.
  std::string run();

  // After the listening socket was closed: joins the threads, once their connections (given up
  // then) have ended.
  void join();

  // After a failure: leaves the threads to the process's end.
  void abandon();

 private:
  bool start_thread(std::function<void()> job);
  void give_up_oldest_head_pending();
  void work(std::unique_lock<std::mutex>& lock);
  std::shared_ptr<Connection> take(std::unique_lock<std::mutex>& lock);
  void end(const std::string& failure, std::unique_lock<std::mutex>& lock);
  void serve(std::shared_ptr<Connection> c, std::unique_lock<std::mutex>& lock);

  httplib::Server& svr_;
  const ServeConnection serve_connection_;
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

}  // namespace kestrune
