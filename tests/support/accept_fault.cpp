// Loaded into the app with LD_PRELOAD: makes accept() fail as the system does when a pending
// connection goes wrong. KESTRUNE_ACCEPT_FAULT is "ERRNO:COUNT": the first COUNT calls (every
// call when COUNT is 0) take the next connection, close it, and fail with ERRNO.
#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<int> calls{0};

}  // namespace

extern "C" int accept(int fd, sockaddr* addr, socklen_t* len) {
  using Accept = int (*)(int, sockaddr*, socklen_t*);
  static const auto real = reinterpret_cast<Accept>(dlsym(RTLD_NEXT, "accept"));
  int err = 0, count = 0;
  const char* how = std::getenv("KESTRUNE_ACCEPT_FAULT");
  if (how && std::sscanf(how, "%d:%d", &err, &count) == 2 && err > 0 &&
      (count == 0 || calls.fetch_add(1) < count)) {
    const int taken = real(fd, addr, len);
    if (taken >= 0) ::close(taken);
    errno = err;
    return -1;
  }
  return real(fd, addr, len);
}
