// The control server's listening part: the sockets' platform differences, and what the routes'
// checks tell the connection that carries a request.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// What a failed accept() leaves the accept loop to do.
enum class AcceptRetry { at_once, after_pause, never };

struct AcceptFailure {
  AcceptRetry retry;
  std::string text;  // the error, for the trace log
};

// The failure of the last accept() on this thread: a connection reset or aborted before it
// was taken is tried again at once, a lack of descriptors or memory after a pause, anything
// else never.
AcceptFailure last_accept_failure();
// Waits at most `ms` for `sock` to have bytes or an end of stream; false on time-out or error.
bool wait_readable(socket_t sock, int ms);
// SO_REUSEADDR, and on POSIX close-on-exec, so that no command the app starts holds the port.
void listening_socket_options(socket_t sock);
// Bounds a blocking receive or send on an accepted socket.
void set_io_timeouts(socket_t sock, time_t recv_s, time_t send_s);
// Ends our sending side, so the peer reads the answer to its end before the socket closes.
void end_sending(socket_t sock);
// Sends `first` and then `second` with one call, as send() would send the two joined: the count
// of bytes sent, or -1.
long long send_both(socket_t sock, std::string_view first, std::string_view second);

// Who runs the process at the other end of an accepted loopback connection. 127.0.0.1 is shared
// by every user of the computer: the app serves its own user's processes only.
enum class PeerOwner { own_user, other_user, unknown };

// The owner of `sock`'s peer, asked of the system's socket table once per connection.
PeerOwner peer_owner(socket_t sock);
// Whether a connection whose peer has this owner is served: another user's, or one whose owner
// the system cannot tell, is answered 403 with kOtherUserText and nothing runs.
bool serves(PeerOwner owner);
inline constexpr const char* kOtherUserText =
    "This control app belongs to another user of this computer.";

// The two ends of a TCP connection over IPv4, addresses and ports in network byte order.
struct TcpEnds {
  std::uint32_t peer_addr;
  std::uint16_t peer_port;
  std::uint32_t local_addr;
  std::uint16_t local_port;
};
// The owner of the process at the peer's end of the connection with these ends, as the system's
// table of connections tells it (one implementation for each system).
PeerOwner owner_of_peer(const TcpEnds& ends);
// Linux: the owner uid of the socket at the peer's end (its local end is the peer's, its remote
// end ours) in the kernel's socket diagnostics reply of `size` bytes; nullopt when the reply
// holds no such live socket.
std::optional<std::uint32_t> peer_uid_in_diag_reply(const void* reply, std::size_t size,
                                                    const TcpEnds& ends);
// Linux: the same from the text of /proc/net/tcp or tcp6.
std::optional<std::uint32_t> peer_uid_in_tcp_table(std::string_view table, const TcpEnds& ends);

struct Connection;
class ConnectionStream;
// Answers the first request of a connection whose peer is not served with 403, runs nothing for
// it, and ends the connection.
void refuse(Connection& c, ConnectionStream& strm);

// Called by a check on the connection's own thread: the request's body is left unread, so the
// connection is closed after the answer instead of taking that body for the next request.
void close_after_answer();

}  // namespace kestrune
