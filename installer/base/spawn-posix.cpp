#include "base/spawn-posix.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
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

// Asks the test hook (spawn_step_fault) about `step`, then makes the call, which answers -1 with
// errno on failure; the error number, or 0. Async-signal-safe as long as the hook is.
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

#ifdef __linux__
// ThreadSanitizer takes a clone() for a fork and resets its own state in the child, which a child
// sharing our memory would reset for us too: under it the child is a forked copy.
#if defined(__SANITIZE_THREAD__)
#define KESTRUNE_CHILD_IS_A_COPY 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESTRUNE_CHILD_IS_A_COPY 1
#endif
#endif

namespace {

// What the child of start_in_group_ending_with_us needs, and where it reports a failed step.
// The child shares our memory until it execs, so it writes its failure here; a forked copy
// writes it to `report_fd` as well.
struct ChildStart {
  char* const* argv;
  const char* cwd;
  int out_fd, err_fd;
  pid_t parent;
  ChildFailure failure{-1, 0};
  int report_fd = -1;
};

// Makes step `i` of kChildSteps; false once it failed, the failure noted.
template <typename Call>
bool child_made(ChildStart& c, int i, Call call) {
  if (int e = child_step(kChildSteps[i], call)) {
    c.failure = {i, e};
    return false;
  }
  return true;
}

// The child, on a stack of its own in our memory while we wait: only async-signal-safe calls,
// and no handler of ours runs (every signal is blocked until its dispositions are the defaults).
// Its calls are system calls made directly: a sanitizer's wrapper of sigaction or open would
// change the bookkeeping it keeps in the memory the child shares with us. Its frames are not
// instrumented by the address sanitizer: they end with the exec or the exit, never returning.
__attribute__((no_sanitize("address"))) void child_steps(ChildStart& c) {
  if (!child_made(c, 0, [] { return ::syscall(SYS_setpgid, 0, 0); })) return;
  if (!child_made(c, 1, [] { return ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0); }))
    return;
  // Ended before the line above took effect: nobody is left to follow the output.
  if (::syscall(SYS_getppid) != c.parent) return;
  long devnull = -1;
  if (!child_made(
          c, 2, [&] { return devnull = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY); })) {
    return;
  }
  // dup3 refuses a descriptor onto itself, where there is nothing to do.
  const auto onto = [](long from, int to) {
    return from == to ? 0 : ::syscall(SYS_dup3, from, to, 0);
  };
  if (!child_made(c, 3, [&] {
        return onto(devnull, 0) < 0 || onto(c.out_fd, 1) < 0 || onto(c.err_fd, 2) < 0 ? -1 : 0;
      })) {
    return;
  }
  // A start in another folder would run the command against the wrong product.
  if (!child_made(c, 4, [&] { return ::syscall(SYS_chdir, c.cwd); })) return;
  // Nothing of ours, the listening socket above all, reaches the command.
  mark_all_cloexec();
  // The kernel's sigaction for SIG_DFL is all zeros (the handler, the flags and the mask), on
  // every layout of it; the kernel's signal set is 8 bytes.
  constexpr std::size_t kKernelSigsetBytes = 8;
  const unsigned long zeros[4] = {};
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP)
      ::syscall(SYS_rt_sigaction, sig, zeros, nullptr, kKernelSigsetBytes);
  }
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, zeros, nullptr, kKernelSigsetBytes);
  child_made(c, kExecStep, [&] { return ::execvp(c.argv[0], c.argv); });
}

// Makes the child's steps; on a failed one, ends it (127) with the failure noted.
__attribute__((no_sanitize("address"))) int child_main(void* arg) {
  ChildStart& c = *static_cast<ChildStart*>(arg);
  child_steps(c);
  if (c.report_fd >= 0 && c.failure.step >= 0) {
    ::syscall(SYS_write, c.report_fd, &c.failure, sizeof c.failure);
  }
  ::_exit(127);
}

// The child's stack: room for execvp's copies of the argument list and a PATH entry, as
// posix_spawn gives its child, and for the child's own few calls.
std::size_t child_stack_bytes(char* const argv[]) {
  std::size_t bytes = 64 * 1024 + 16 * 1024;
  for (char* const* a = argv; *a; ++a) bytes += std::strlen(*a) + 1 + sizeof(char*);
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

}  // namespace
#endif

std::string start_in_group_ending_with_us(char* const argv[], const std::string& cwd, int out_fd,
                                          int err_fd, pid_t& pid) {
#ifndef __linux__
  return start_in_group(argv, cwd, -1, out_fd, err_fd, pid);
#else
  // posix_spawn has no way to tie a child's life to ours, so the child is started by hand, the
  // way glibc's posix_spawn starts its own: it shares our memory (CLONE_VM) and this thread
  // waits until it has exec'd or ended (CLONE_VFORK). The parent-death signal it sets is tied
  // to this thread, as it would be after a fork.
  const std::size_t stack_bytes = child_stack_bytes(argv);
  void* stack = ::mmap(nullptr, stack_bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return std::string("mmap: ") + std::strerror(errno);
  ChildStart c{argv, cwd.c_str(), out_fd, err_fd, ::getpid()};
  sigset_t all_signals, old_mask;
  sigfillset(&all_signals);
  ::pthread_sigmask(SIG_SETMASK, &all_signals, &old_mask);
  const int saved_errno = errno;
#ifdef KESTRUNE_CHILD_IS_A_COPY
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) report[0] = report[1] = -1;
  c.report_fd = report[1];
  const pid_t child = ::fork();
  if (child == 0) child_main(&c);
  if (report[1] >= 0) ::close(report[1]);
  if (child > 0 && report[0] >= 0) {
    // Ends with the exec, or brings the failed step.
    while (::read(report[0], &c.failure, sizeof c.failure) < 0 && errno == EINTR) {
    }
  }
  if (report[0] >= 0) ::close(report[0]);
#else
  // The stack grows down from the end of its mapping.
  const pid_t child = ::clone(child_main, static_cast<char*>(stack) + stack_bytes,
                              CLONE_VM | CLONE_VFORK | SIGCHLD, &c);
#endif
  const int clone_error = errno;
  errno = saved_errno;  // the child's calls set this thread's errno too
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::munmap(stack, stack_bytes);
  if (child < 0) return std::string("clone: ") + std::strerror(clone_error);
  const ChildFailure f = c.failure;
  if (f.step < 0) {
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

std::string start_in_group(char* const argv[], const std::string& cwd, int in_fd, int out_fd,
                           int err_fd, pid_t& pid) {
  SpawnSetUp s;
  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  using Step = std::pair<const char*, std::function<int()>>;
  const Step in_step =
      in_fd < 0
          ? Step{"posix_spawn_file_actions_addopen",
                 [&] {
                   return posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
                 }}
          : Step{"posix_spawn_file_actions_adddup2",
                 [&] { return posix_spawn_file_actions_adddup2(&s.actions, in_fd, 0); }};
  const Step steps[] = {
      {"posix_spawn_file_actions_init",
       [&] {
         int e = posix_spawn_file_actions_init(&s.actions);
         s.have_actions = e == 0;
         return e;
       }},
      in_step,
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
