#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/base.h"
#include "launcher/launcher.h"

namespace kestrune {

void tune_memory() {
#ifdef M_ARENA_MAX
  mallopt(M_ARENA_MAX, 1);
#endif
}

namespace {

// The lock file, locked for the life of the process (Windows uses a named mutex); the kernel drops
// the lock when the process ends, however it ends. Close-on-exec, so that no child holds it on.
int LOCK_FD = -1;

}  // namespace

bool single_instance() {
  int fd = ::open((local_dir() / LOCK_FILE_NAME).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    LOCK_FD = fd;
    return true;
  }
  bool held_elsewhere = errno == EWOULDBLOCK;
  ::close(fd);
  return !held_elsewhere;
}

// No message box here; a user who started the app from a terminal still sees why it quit.
void msgbox(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", APP_TITLE, text.c_str());
}

void tell_terminal(const std::string& text) {
  if (::isatty(STDERR_FILENO)) std::fprintf(stderr, "%s: %s\n", APP_TITLE, text.c_str());
}

void set_thread_name(const char* name) {
  ::pthread_setname_np(::pthread_self(), name);
}

namespace {

void end_children_then_die(int sig) {
  end_followed_commands();
  // The handler was reset on entry, so the signal now ends the process as it would have.
  ::raise(sig);
}

}  // namespace

void end_children_on_signals() {
  struct sigaction action {};
  action.sa_handler = end_children_then_die;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    // A signal the app was started to ignore (nohup, a shell's background job) stays ignored.
    struct sigaction was {};
    if (::sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &action, nullptr);
  }
}

}  // namespace kestrune
