// The command runner on POSIX: each command in a process group of its own that a time-out kills
// whole, its two pipes read together. Written here for the reasons runner.cpp gives.
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/base.h"
#include "base/runner-common.h"
#include "base/spawn-posix.h"

namespace kestrune {

namespace {

using Clock = std::chrono::steady_clock;

// The character set of the locale that the environment names (LC_ALL, LC_CTYPE, LANG), read
// once on first use; a locale object of its own, so the process's locale stays as it is and no
// other thread is disturbed. A locale that cannot be loaded gives the process's own, which the
// app leaves at the C locale.
const std::string& locale_codeset() {
  static const std::string codeset = [] {
    locale_t loc = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
    if (!loc) return std::string(nl_langinfo(CODESET));
    std::string name = nl_langinfo_l(CODESET, loc);
    ::freelocale(loc);
    return name;
  }();
  return codeset;
}

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

// A reaped command's exit status, or 128 plus the signal that ended it, as a shell reports it.
int exit_code(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Kills the command's whole process group and reaps the command itself.
void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Starts cmd in the product folder with its standard output and error into two new pipes, whose
// write ends are closed here once the command has them; with `ends_with_us`, as a command that
// dies with the app. "" or the reason it could not start.
std::string start_with_pipes(const std::vector<std::string>& cmd, Pipe& out, Pipe& err, pid_t& pid,
                             bool ends_with_us = false) {
  if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0) {
    return std::strerror(errno);
  }
  std::vector<char*> argv;
  for (const auto& a : cmd) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string cwd = app_dir().string();
  std::string why = ends_with_us
                        ? start_in_group_ending_with_us(argv.data(), cwd, out.fd[1], err.fd[1], pid)
                        : start_in_group(argv.data(), cwd, out.fd[1], err.fd[1], pid);
  if (!why.empty()) return why;
  out.close_end(1);
  err.close_end(1);
  return "";
}

// The process groups of the commands follow_output runs, for end_followed_commands; 0 marks a
// free place. Atomic, so that a signal handler may read them.
std::atomic<pid_t> followed_groups[4];

// Holds a place in followed_groups while a command is followed.
class FollowedPlace {
 public:
  explicit FollowedPlace(pid_t pid) {
    for (auto& p : followed_groups) {
      pid_t free = 0;
      if (p.compare_exchange_strong(free, pid)) {
        place_ = &p;
        break;
      }
    }
  }
  FollowedPlace(const FollowedPlace&) = delete;
  FollowedPlace& operator=(const FollowedPlace&) = delete;
  ~FollowedPlace() { release(); }
  // Before the command is reaped: after that its group's number may be given to another.
  void release() {
    if (place_) place_->store(0);
    place_ = nullptr;
  }

 private:
  std::atomic<pid_t>* place_ = nullptr;
};

}  // namespace

std::string output_encoding_name() {
  return "the encoding " + locale_codeset();
}

std::optional<std::string> locale_to_utf8(const std::string& bytes) {
  const std::string& codeset = locale_codeset();
  if (codeset == "UTF-8") {
    if (!valid_utf8(bytes)) return std::nullopt;
    return bytes;
  }
  iconv_t cd = ::iconv_open("UTF-8", codeset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(bytes.size() * 4 + 16, '\0');
  char* in_p = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char* out_p = out.data();
  std::size_t out_left = out.size();
  std::size_t r = ::iconv(cd, &in_p, &in_left, &out_p, &out_left);
  ::iconv_close(cd);
  if (r == static_cast<std::size_t>(-1) || in_left != 0) return std::nullopt;
  out.resize(out.size() - out_left);
  return out;
}

CommandResult run(const std::vector<std::string>& cmd, double timeout_s, Decoding decoding) {
  if (cmd.empty()) return run_failure(CommandFailure::not_started, "no command given");
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(timeout_s));

  Pipe out, err;
  pid_t pid = 0;
  const std::string why = start_with_pipes(cmd, out, err, pid);
  if (!why.empty())
    return run_failure(CommandFailure::not_started, "cannot run " + cmd[0] + ": " + why);

  // Both pipes are read together, so neither can fill up and block the command.
  std::string captured[2];
  pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
  int open_pipes = 2;
  char buf[65536];
  while (open_pipes > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      kill_group(pid);
      return timed_out(cmd, timeout_s);
    }
    int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count() + 1, 60000)));
    if (n < 0 && errno != EINTR) {
      kill_group(pid);
      return run_failure(CommandFailure::wait_failed,
                         "cannot read the output of " + cmd[0] + ": " + std::strerror(errno));
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        captured[i].append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }

  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR)
      return run_failure(CommandFailure::wait_failed,
                         "cannot wait for " + cmd[0] + ": " + std::strerror(errno));
    if (Clock::now() >= deadline) {
      kill_group(pid);
      return timed_out(cmd, timeout_s);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  return finished(cmd, exit_code(status), captured[0], captured[1], decoding);
}

CommandResult follow_output(const std::vector<std::string>& cmd, double settle_s,
                            const OutputSink& on_output) {
  if (cmd.empty()) return run_failure(CommandFailure::not_started, "no command given");
  Pipe out, err;
  pid_t pid = 0;
  const std::string why = start_with_pipes(cmd, out, err, pid, /*ends_with_us=*/true);
  if (!why.empty())
    return run_failure(CommandFailure::not_started, "cannot run " + cmd[0] + ": " + why);
  FollowedPlace place(pid);
  const auto end_all = [&](CommandResult failure) {
    place.release();
    kill_group(pid);
    return failure;
  };
  const auto ended_by_reader = [&cmd] {
    return run_failure(CommandFailure::ended_by_reader, cmd[0] + " was ended by its reader");
  };

  const auto settle_at = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(settle_s));
  bool settled = false;
  std::string pending, err_tail;
  CommandResult failure;
  pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
  int open_pipes = 2;
  char buf[65536];
  try {
    while (open_pipes > 0) {
      int wait_ms = -1;
      if (!settled) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(settle_at - Clock::now());
        wait_ms = static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 60000));
      }
      int n = ::poll(fds, 2, wait_ms);
      if (n < 0 && errno != EINTR) {
        return end_all(
            run_failure(CommandFailure::wait_failed,
                        "cannot read the output of " + cmd[0] + ": " + std::strerror(errno)));
      }
      if (!settled && Clock::now() >= settle_at) {
        settled = true;
        if (!on_output(std::nullopt)) return end_all(ended_by_reader());
      }
      for (int i = 0; i < 2 && n > 0; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        if (got > 0) {
          if (i == 1) {
            keep_tail(err_tail, std::string_view(buf, static_cast<std::size_t>(got)));
            continue;
          }
          pending.append(buf, static_cast<std::size_t>(got));
          if (!hand_out_lines(cmd, pending, on_output, failure)) return end_all(failure);
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          fds[i].fd = -1;
          --open_pipes;
        }
      }
    }
    if (!hand_out_last_line(cmd, pending, on_output, failure)) return end_all(failure);
  } catch (...) {
    end_all(CommandResult{});
    throw;
  }

  // Its output is closed; it is given a moment to end before it is killed.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(kFollowedExitTimeoutS));
  int status = 0;
  for (;;) {
    // Seen ended without being reaped (WNOWAIT), so that its number leaves followed_groups
    // first: once reaped, the number may go to another process, which must not be killed.
    siginfo_t info{};
    int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid == pid) {
      place.release();
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    if (r < 0 && errno != EINTR) {
      return end_all(run_failure(CommandFailure::wait_failed,
                                 "cannot wait for " + cmd[0] + ": " + std::strerror(errno)));
    }
    if (Clock::now() >= deadline) return end_all(timed_out(cmd, kFollowedExitTimeoutS));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return finished(cmd, exit_code(status), "", err_tail, Decoding::strict);
}

void end_followed_commands() {
  for (auto& p : followed_groups) {
    pid_t pid = p.load();
    if (pid > 0) ::kill(-pid, SIGKILL);
  }
}

}  // namespace kestrune
