// Every use the app makes of the HTTP library's internals: its socket helpers, and the server's
// protected request processing, listening socket and time-outs, which the app's own accept loop
// and connections need. Written for cpp-httplib 0.11.4 (kHttplibVersion); a unit test fails when
// the staged library is another, and this file is then to be checked against it.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <ctime>
#include <functional>
#include <string>

namespace kestrune::httplib_internals {

inline constexpr const char* kHttplibVersion = "0.11.4";

// Reached through a class derived from the server.
struct ServerInternals : httplib::Server {
  static constexpr auto listening_socket = &ServerInternals::svr_sock_;
  static constexpr auto process = &ServerInternals::process_request;
  static constexpr auto keep_alive_max = &ServerInternals::keep_alive_max_count_;
  static constexpr auto keep_alive_s = &ServerInternals::keep_alive_timeout_sec_;
  static constexpr auto read_s = &ServerInternals::read_timeout_sec_;
  static constexpr auto write_s = &ServerInternals::write_timeout_sec_;
};

// The bound socket the server listens on; INVALID_SOCKET once closed.
inline std::atomic<socket_t>& listening_socket(httplib::Server& svr) {
  return svr.*ServerInternals::listening_socket;
}
inline std::size_t keep_alive_max_requests(httplib::Server& svr) {
  return svr.*ServerInternals::keep_alive_max;
}
inline time_t keep_alive_timeout_s(httplib::Server& svr) {
  return svr.*ServerInternals::keep_alive_s;
}
inline time_t read_timeout_s(httplib::Server& svr) {
  return svr.*ServerInternals::read_s;
}
inline time_t write_timeout_s(httplib::Server& svr) {
  return svr.*ServerInternals::write_s;
}

// Reads, routes and answers one request from `strm`; `on_head` runs once its head was parsed.
// False when the connection is to be closed; `closed` when the peer asked for that.
inline bool process_request(httplib::Server& svr, httplib::Stream& strm, bool last_request,
                            bool& closed, const std::function<void(httplib::Request&)>& on_head) {
  return (svr.*ServerInternals::process)(strm, last_request, closed, on_head);
}

inline ssize_t read_socket(socket_t sock, void* ptr, std::size_t size) {
  return httplib::detail::read_socket(sock, ptr, size, 0);
}
inline ssize_t send_socket(socket_t sock, const void* ptr, std::size_t size) {
  return httplib::detail::send_socket(sock, ptr, size, 0);
}
// Whether `sock` has bytes or an end of stream within the time-out.
inline bool readable_within(socket_t sock, time_t seconds, time_t microseconds) {
  return httplib::detail::select_read(sock, seconds, microseconds) > 0;
}
// Whether `sock` can be written within the time-out.
inline bool writable_within(socket_t sock, time_t seconds) {
  return httplib::detail::select_write(sock, seconds, 0) > 0;
}
inline void remote_ip_and_port(socket_t sock, std::string& ip, int& port) {
  httplib::detail::get_remote_ip_and_port(sock, ip, port);
}
inline void local_ip_and_port(socket_t sock, std::string& ip, int& port) {
  httplib::detail::get_local_ip_and_port(sock, ip, port);
}
inline void shutdown_socket(socket_t sock) {
  httplib::detail::shutdown_socket(sock);
}
inline void close_socket(socket_t sock) {
  httplib::detail::close_socket(sock);
}

}  // namespace kestrune::httplib_internals
