#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/base.h"
#include "base/spawn-posix.h"

namespace kestrune {

void spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::runtime_error("nothing to start");
  // Everything the children need is prepared before fork: after it only async-signal-safe calls.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int report[2];
  if (devnull < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    int err = errno;
    if (devnull >= 0) ::close(devnull);
    throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + std::strerror(err));
  }
  pid_t middle = ::fork();
  if (middle == 0) {
    // The middle process leaves at once, so the browser is re-parented and never a zombie of ours.
    ::setsid();
    pid_t browser = ::fork();
    if (browser == 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      // No descriptor of ours, the listening socket above all, survives into the browser.
      mark_all_cloexec();
      ::execvp(args[0], args.data());
      int err = errno;
      [[maybe_unused]] auto n = ::write(report[1], &err, sizeof err);
      ::_exit(127);
    }
    if (browser < 0) {
      int err = errno;
      [[maybe_unused]] auto n = ::write(report[1], &err, sizeof err);
    }
    ::_exit(0);
  }
  int fork_err = errno;
  ::close(report[1]);
  ::close(devnull);
  if (middle < 0) {
    ::close(report[0]);
    throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " +
                             std::strerror(fork_err));
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int exec_err = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &exec_err, sizeof exec_err);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof exec_err)) {
    throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " +
                             std::strerror(exec_err));
  }
}

void open_url_in_default_browser(const std::string& url) {
  spawn_detached({"xdg-open", url});
}

}  // namespace kestrune
