// The control server's listening part: the sockets' platform differences, and what the routes'
// checks tell the connection that carries a request.
#pragma once

#include <httplib.h>

#include <string>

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

// Called by a check on the connection's own thread: the request's body is left unread, so the
// connection is closed after the answer instead of taking that body for the next request.
void close_after_answer();

}  // namespace kestrune
