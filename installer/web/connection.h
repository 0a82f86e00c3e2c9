// One accepted connection of the control server, and its bytes as the library's request parser
// reads them: reads bounded by the request's deadline, small writes held back to leave together.
// The library's own stream (SocketStream) bounds each read alone and sends each write at once.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

namespace kestrune {

// A request must have come whole, head and body, within this long of its connection's
// acceptance or of the connection's previous answer; a connection that trickles one is closed.
inline constexpr double kRequestTimeoutS = 10;

// One accepted connection, from its acceptance to its close.
struct Connection {
  using Clock = std::chrono::steady_clock;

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
  bool wait(double limit_s) const;
};

// The connection's bytes for the library's request parser.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(const Connection& c, time_t read_timeout_s, time_t write_timeout_s)
      : c_(c), read_timeout_s_(read_timeout_s), write_timeout_s_(write_timeout_s) {}

  bool has_buffered() const { return off_ < size_; }

  // Reads the connection's first request head into the buffer (or as much of it as the buffer
  // holds), with its first byte due within `first_byte_limit_s`; false when it did not come whole
  // by the request's deadline, and the connection is to be closed without an answer.
  bool await_first_head(double first_byte_limit_s);

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, std::size_t size) override;
  ssize_t write(const char* ptr, std::size_t size) override;
  // Sends what the writes held back; false when the connection failed.
  bool flush();
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return c_.sock; }

 private:
  bool wait_one_read() const;

  const Connection& c_;
  const time_t read_timeout_s_;
  const time_t write_timeout_s_;
  std::vector<char> buf_;
  std::size_t off_ = 0, size_ = 0;
  std::string held_;
};

// Ends our sending side, then reads and drops what the peer still sends for a short while: a
// close on unread bytes resets the connection, which can destroy the answer before it is read.
void drain(socket_t sock);

}  // namespace kestrune
