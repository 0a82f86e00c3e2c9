#include "web/connection.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "web/httplib-internals.h"
#include "web/listener.h"

namespace kestrune {

namespace hi = httplib_internals;

namespace {

using Clock = Connection::Clock;

// A connection waiting for its next request wakes this often to see whether it was given up
// for a newer one; a shutdown() wakes it at once where the system allows.
constexpr int kCutCheckMs = 250;
// The drain of an unread request body ends after this long or this many bytes.
constexpr double kDrainTimeoutS = 1;
constexpr std::size_t kDrainMaxBytes = 1 << 20;
constexpr std::size_t kReadBufferBytes = 4096;
// Writes of up to this many bytes in all wait until the answer is whole or a larger write
// comes, so that an answer's head leaves with its body in one send.
constexpr std::size_t kHeldWriteBytes = 4096;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

bool Connection::wait(double limit_s) const {
  for (;;) {
    if (cut.load()) return false;
    const double left = limit_s - seconds_since(since());
    if (left <= 0) return false;
    const int ms = std::min(kCutCheckMs, static_cast<int>(left * 1000) + 1);
    if (wait_readable(sock, ms)) return !cut.load();
  }
}

bool ConnectionStream::await_first_head(double first_byte_limit_s) {
  if (!c_.wait(first_byte_limit_s)) return false;
  if (buf_.empty()) buf_.resize(kReadBufferBytes);
  for (;;) {
    const ssize_t n = hi::read_socket(c_.sock, buf_.data() + size_, buf_.size() - size_);
    // The peer stopped sending: what came, if anything, goes to the library's parser, which
    // answers a head cut short with 400.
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

bool ConnectionStream::is_readable() const {
  return has_buffered() || wait_one_read();
}

bool ConnectionStream::is_writable() const {
  return hi::writable_within(c_.sock, write_timeout_s_);
}

ssize_t ConnectionStream::read(char* ptr, std::size_t size) {
  if (!has_buffered()) {
    // What was written may be what the peer waits for before it sends more (an interim
    // "100 Continue").
    if (!flush()) return -1;
    if (!wait_one_read()) return -1;
    if (buf_.empty()) buf_.resize(kReadBufferBytes);
    const ssize_t n = hi::read_socket(c_.sock, buf_.data(), buf_.size());
    if (n <= 0) return n;
    off_ = 0;
    size_ = static_cast<std::size_t>(n);
  }
  const std::size_t n = std::min(size, size_ - off_);
  std::memcpy(ptr, buf_.data() + off_, n);
  off_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t ConnectionStream::write(const char* ptr, std::size_t size) {
  if (held_.size() + size <= kHeldWriteBytes) {
    held_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  if (!is_writable()) return -1;
  // send() takes an int length on Windows.
  size = std::min<std::size_t>(size, 1 << 30);
  if (held_.empty()) return hi::send_socket(c_.sock, ptr, size);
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

bool ConnectionStream::flush() {
  std::size_t off = 0;
  while (off < held_.size()) {
    if (!is_writable()) return false;
    const ssize_t n = hi::send_socket(c_.sock, held_.data() + off, held_.size() - off);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  held_.clear();
  return true;
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  hi::remote_ip_and_port(c_.sock, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
  hi::local_ip_and_port(c_.sock, ip, port);
}

// A read waits at most the read time-out, and not past the request's deadline.
bool ConnectionStream::wait_one_read() const {
  const double read_limit_s = seconds_since(c_.since()) + static_cast<double>(read_timeout_s_);
  return c_.wait(std::min(kRequestTimeoutS, read_limit_s));
}

void drain(socket_t sock) {
  end_sending(sock);
  const auto start = Clock::now();
  std::size_t dropped = 0;
  std::vector<char> buf(kReadBufferBytes);
  while (dropped < kDrainMaxBytes) {
    const double left = kDrainTimeoutS - seconds_since(start);
    if (left <= 0 || !wait_readable(sock, static_cast<int>(left * 1000) + 1)) return;
    const ssize_t n = hi::read_socket(sock, buf.data(), buf.size());
    if (n <= 0) return;
    dropped += static_cast<std::size_t>(n);
  }
}

}  // namespace kestrune
