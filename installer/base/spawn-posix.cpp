#include "base/spawn-posix.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>

extern char** environ;

namespace kestrune {

std::atomic<SpawnStepFault> spawn_step_fault{nullptr};

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

void mark_all_cloexec() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = 3; fd < max; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

namespace {

// The file actions and attributes of one start; those made are destroyed with it.
struct SpawnSetUp {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool have_actions = false;
  bool have_attr = false;
  ~SpawnSetUp() {
    if (have_actions) posix_spawn_file_actions_destroy(&actions);
    if (have_attr) posix_spawnattr_destroy(&attr);
  }
};

// Asks the seam about `step`, then makes the call, which answers -1 with errno on failure; the
// error number, or 0. Async-signal-safe while the seam is.
template <typename Call>
int child_step(const char* step, Call call) {
  if (auto fault = spawn_step_fault.load()) {
    if (int e = fault(step)) return e;
  }
  return call() < 0 ? errno : 0;
}

// What the child reports when a step fails: the step's place in kChildSteps and its error.
struct ChildFailure {
  int step;
  int error;
};
constexpr const char* kChildSteps[] = {"setpgid", "prctl", "open", "dup2", "chdir", "execvp"};
constexpr int kExecStep = 5;

}  // namespace

std::string start_in_group_ending_with_us(char* const argv[], const std::string& cwd, int out_fd,
                                          int err_fd, pid_t& pid) {
#ifndef __linux__
  return start_in_group(argv, cwd, out_fd, err_fd, pid);
#else
  // posix_spawn has no way to tie a child's life to ours, so this start forks; the child makes
  // only async-signal-safe calls, and runs no handler of ours: every signal stays blocked until
  // its dispositions are the defaults.
  sigset_t all_signals, old_mask;
  sigfillset(&all_signals);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::string("pipe2: ") + std::strerror(errno);
  ::pthread_sigmask(SIG_SETMASK, &all_signals, &old_mask);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    // Makes step `i` of kChildSteps; a failure is reported and ends the child.
    const auto step = [&](int i, auto call) {
      if (int e = child_step(kChildSteps[i], call)) {
        ChildFailure f{i, e};
        [[maybe_unused]] auto n = ::write(report[1], &f, sizeof f);
        ::_exit(127);
      }
    };
    step(0, [] { return ::setpgid(0, 0); });
    step(1, [] { return ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    // Ended before the line above took effect: nobody is left to follow the output.
    if (::getppid() != parent) ::_exit(127);
    int devnull = -1;
    step(2, [&] { return devnull = ::open("/dev/null", O_RDONLY); });
    step(3, [&] {
      return ::dup2(devnull, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0 ? -1 : 0;
    });
    // A start in another folder would run the command against the wrong product.
    step(4, [&] { return ::chdir(cwd.c_str()); });
    // Nothing of ours, the listening socket above all, reaches the command.
    mark_all_cloexec();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    step(kExecStep, [&] { return ::execvp(argv[0], argv); });
    ::_exit(127);
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::close(report[1]);
  if (child < 0) {
    ::close(report[0]);
    return std::string("fork: ") + std::strerror(fork_error);
  }
  ChildFailure f{};
  ssize_t got;
  do {
    got = ::read(report[0], &f, sizeof f);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got != static_cast<ssize_t>(sizeof f)) {
    pid = child;
    return "";
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // As posix_spawnp says it: a program that cannot be run is its error alone.
  if (f.step == kExecStep) return std::strerror(f.error);
  return std::string(kChildSteps[f.step]) + ": " + std::strerror(f.error);
#endif
}

std::string start_in_group(char* const argv[], const std::string& cwd, int out_fd, int err_fd,
                           pid_t& pid) {
  SpawnSetUp s;
  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  const std::pair<const char*, std::function<int()>> steps[] = {
      {"posix_spawn_file_actions_init",
       [&] {
         int e = posix_spawn_file_actions_init(&s.actions);
         s.have_actions = e == 0;
         return e;
       }},
      {"posix_spawn_file_actions_addopen",
       [&] { return posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0); }},
      {"posix_spawn_file_actions_adddup2",
       [&] { return posix_spawn_file_actions_adddup2(&s.actions, out_fd, 1); }},
      {"posix_spawn_file_actions_adddup2",
       [&] { return posix_spawn_file_actions_adddup2(&s.actions, err_fd, 2); }},
      // A start in another folder would run the command against the wrong product.
      {"posix_spawn_file_actions_addchdir_np",
       [&] { return posix_spawn_file_actions_addchdir_np(&s.actions, cwd.c_str()); }},
      // Nothing of ours, the listening socket above all, reaches the command.
      {"posix_spawn_file_actions_addclosefrom_np",
       [&] { return posix_spawn_file_actions_addclosefrom_np(&s.actions, 3); }},
      {"posix_spawnattr_init",
       [&] {
         int e = posix_spawnattr_init(&s.attr);
         s.have_attr = e == 0;
         return e;
       }},
      // Its own process group, so that a time-out can end the command with all it started.
      {"posix_spawnattr_setpgroup", [&] { return posix_spawnattr_setpgroup(&s.attr, 0); }},
      {"posix_spawnattr_setsigmask",
       [&] { return posix_spawnattr_setsigmask(&s.attr, &no_signals); }},
      {"posix_spawnattr_setsigdefault",
       [&] { return posix_spawnattr_setsigdefault(&s.attr, &all_signals); }},
      {"posix_spawnattr_setflags",
       [&] {
         return posix_spawnattr_setflags(
             &s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
       }},
  };
  for (const auto& [name, call] : steps) {
    int e = 0;
    if (auto fault = spawn_step_fault.load()) e = fault(name);
    if (e == 0) e = call();
    if (e != 0) return std::string(name) + ": " + std::strerror(e);
  }
  int rc = ::posix_spawnp(&pid, argv[0], &s.actions, &s.attr, argv, environ);
  return rc == 0 ? "" : std::strerror(rc);
}

}  // namespace kestrune
