// The command runner on POSIX: each command in a process group of its own that a time-out kills
// whole, its two pipes read together. Written here for the reasons runner.cpp gives.
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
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

// A descriptor of the app's own, closed with the object.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// What a command is given besides its standard error: its standard input (-1: /dev/null) and
// its standard output (-1: a pipe the app reads).
struct Given {
  int in_fd = -1;
  int out_fd = -1;
};

// Starts cmd in the product folder with its standard error, and its standard output unless
// `given` has a descriptor for it, into new pipes, whose write ends are closed here once the
// command has them; with `ends_with_us`, as a command that dies with the app. "" or the reason
// it could not start.
std::string start_with_pipes(const std::vector<std::string>& cmd, Pipe& out, Pipe& err, pid_t& pid,
                             bool ends_with_us = false, Given given = {}) {
  if ((given.out_fd < 0 && ::pipe2(out.fd, O_CLOEXEC) != 0) || ::pipe2(err.fd, O_CLOEXEC) != 0) {
    return std::strerror(errno);
  }
  const int out_fd = given.out_fd >= 0 ? given.out_fd : out.fd[1];
  std::vector<char*> argv;
  for (const auto& a : cmd) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string cwd = app_dir().string();
  std::string why = ends_with_us
                        ? start_in_group_ending_with_us(argv.data(), cwd, out_fd, err.fd[1], pid)
                        : start_in_group(argv.data(), cwd, given.in_fd, out_fd, err.fd[1], pid);
  if (!why.empty()) return why;
  out.close_end(1);
  err.close_end(1);
  return "";
}

// Blocks SIGPIPE in this thread while it writes into a command's input, so that a command that
// stops reading makes the write fail with EPIPE instead of killing the app. The SIGPIPE such a
// write leaves pending is taken back before the thread's mask is restored.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;
  ~SigpipeBlocked() {
    if (raised_ && !was_pending_) {
      const timespec at_once{};
      while (::sigtimedwait(&pipe_, nullptr, &at_once) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  // A write has failed with EPIPE.
  void raised() { raised_ = true; }

 private:
  sigset_t pipe_, old_;
  bool was_pending_ = false;
  bool raised_ = false;
};

// How much of an input region the app holds at a time on its way into the command.
constexpr std::size_t kFeedBufferBytes = 1 << 16;

// A file region on its way into a command's input pipe, a buffer at a time.
struct Feed {
  int file = -1;
  std::uint64_t offset = 0;  // of the next byte to read from the file
  std::uint64_t left = 0;    // bytes still to read from the file
  std::unique_ptr<char[]> buf;
  std::size_t at = 0, have = 0;
};

// What a run keeps of its standard streams beyond run()'s own capture.
struct RunIo {
  Given given;                 // descriptors the command is given
  std::optional<Feed> feed;    // a region fed through a pipe as its standard input
  bool err_tail_only = false;  // only the end of standard error is kept
};

// Writes what the pipe takes of the feed, reading the next buffer from the file when the last
// is through. False once the feed is over: "" in `why` when the region was fed whole or the
// command stopped reading, else the reason the rest cannot reach it.
bool feed_some(Feed& f, int pipe_fd, SigpipeBlocked& sigpipe, std::string& why) {
  if (f.at == f.have) {
    if (f.left == 0) return false;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(f.left, kFeedBufferBytes));
    ssize_t got;
    while ((got = ::pread(f.file, f.buf.get(), want, static_cast<off_t>(f.offset))) < 0 &&
           errno == EINTR) {
    }
    if (got <= 0) {
      why = got == 0 ? "the file ended before its region did" : std::strerror(errno);
      return false;
    }
    f.at = 0;
    f.have = static_cast<std::size_t>(got);
    f.offset += static_cast<std::uint64_t>(got);
    f.left -= static_cast<std::uint64_t>(got);
  }
  const ssize_t put = ::write(pipe_fd, f.buf.get() + f.at, f.have - f.at);
  if (put > 0) {
    f.at += static_cast<std::size_t>(put);
  } else if (put < 0 && errno == EPIPE) {
    // The command has closed its input: the rest is not for it.
    sigpipe.raised();
    return false;
  } else if (put < 0 && errno != EINTR && errno != EAGAIN) {
    why = std::strerror(errno);
    return false;
  }
  return f.left > 0 || f.at < f.have;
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

namespace {

// run() and run_streaming(): starts cmd with what `io` gives it and feeds it, reads its pipes
// together until they end, then waits for its end; past timeout_s its group is killed.
CommandResult run_with(const std::vector<std::string>& cmd, double timeout_s, Decoding decoding,
                       RunIo& io) {
  if (cmd.empty()) return run_failure(CommandFailure::not_started, "no command given");
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(timeout_s));

  Pipe out, err, in;
  pid_t pid = 0;
  if (io.feed) {
    // The app's end never blocks, so that the reads go on while the command is slow to take its
    // input; the command's end is an ordinary pipe.
    if (::pipe2(in.fd, O_CLOEXEC) != 0 || ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK) != 0) {
      return run_failure(CommandFailure::not_started,
                         "cannot run " + cmd[0] + ": " + std::strerror(errno));
    }
    io.given.in_fd = in.fd[0];
  }
  const std::string why = start_with_pipes(cmd, out, err, pid, false, io.given);
  if (!why.empty())
    return run_failure(CommandFailure::not_started, "cannot run " + cmd[0] + ": " + why);
  in.close_end(0);
  std::optional<SigpipeBlocked> sigpipe;
  if (io.feed) sigpipe.emplace();

  // The pipes are read together (and the input fed between reads), so that none can fill up
  // and block the command.
  std::string captured[2];
  pollfd fds[3] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}, {in.fd[1], POLLOUT, 0}};
  int open_pipes = out.fd[0] >= 0 ? 2 : 1;
  char buf[65536];
  while (open_pipes > 0 || fds[2].fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      kill_group(pid);
      return timed_out(cmd, timeout_s);
    }
    int n = ::poll(fds, 3, static_cast<int>(std::min<long long>(left.count() + 1, 60000)));
    if (n < 0 && errno != EINTR) {
      kill_group(pid);
      return run_failure(CommandFailure::wait_failed,
                         "cannot read the output of " + cmd[0] + ": " + std::strerror(errno));
    }
    for (int i = 0; i < 2 && n > 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        const std::string_view more(buf, static_cast<std::size_t>(got));
        if (i == 1 && io.err_tail_only) {
          keep_tail(captured[1], more);
        } else {
          captured[i] += more;
        }
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;
        --open_pipes;
      }
    }
    if (fds[2].fd >= 0 && n > 0 && fds[2].revents != 0) {
      std::string unread;
      if (!feed_some(*io.feed, fds[2].fd, *sigpipe, unread)) {
        // Killed while its input is still open, so that it never takes a shortened input for
        // the whole.
        if (!unread.empty()) {
          kill_group(pid);
          return run_failure(CommandFailure::input_failed,
                             "cannot read the input of " + cmd[0] + ": " + unread);
        }
        // Its end: the command reads to the end of its input and no further.
        in.close_end(1);
        fds[2].fd = -1;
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

// Opens `path` with `flags` for a command's `what`; "" or the reason it cannot.
std::string open_for(const std::filesystem::path& path, int flags, const char* what, Fd& fd) {
  while ((fd.fd = ::open(path.c_str(), flags | O_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (fd.fd >= 0) return "";
  return "cannot open " + path_to_utf8(path) + " for its " + what + ": " + std::strerror(errno);
}

}  // namespace

CommandResult run(const std::vector<std::string>& cmd, double timeout_s, Decoding decoding) {
  RunIo io;
  return run_with(cmd, timeout_s, decoding, io);
}

CommandResult run_streaming(const std::vector<std::string>& cmd, double timeout_s,
                            const CommandStreams& streams) {
  if (cmd.empty()) return run_failure(CommandFailure::not_started, "no command given");
  const auto not_started = [&cmd](const std::string& why) {
    return run_failure(CommandFailure::not_started, "cannot run " + cmd[0] + ": " + why);
  };
  RunIo io;
  io.err_tail_only = true;
  Fd out_file, in_file;
  if (streams.out) {
    // Appended, so that what the file holds already (a header of the caller's) stays.
    const std::string why = open_for(*streams.out, O_WRONLY | O_APPEND, "output", out_file);
    if (!why.empty()) return not_started(why);
    io.given.out_fd = out_file.fd;
  }
  if (const auto& region = streams.in) {
    std::string why = open_for(region->path, O_RDONLY, "input", in_file);
    if (!why.empty()) return not_started(why);
    struct stat st {};
    if (::fstat(in_file.fd, &st) != 0) return not_started(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return not_started(path_to_utf8(region->path) + " is not a file");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (region->offset > size || (region->length && *region->length > size - region->offset)) {
      return not_started(path_to_utf8(region->path) + " holds " + std::to_string(size) +
                         " bytes, fewer than its input reaches");
    }
    if (!region->length) {
      // To the file's end: the command reads the file itself, from the region's start.
      if (::lseek(in_file.fd, static_cast<off_t>(region->offset), SEEK_SET) < 0) {
        return not_started(std::strerror(errno));
      }
      io.given.in_fd = in_file.fd;
    } else {
      io.feed.emplace();
      io.feed->file = in_file.fd;
      io.feed->offset = region->offset;
      io.feed->left = *region->length;
      io.feed->buf = std::make_unique<char[]>(kFeedBufferBytes);
    }
  }
  return run_with(cmd, timeout_s, Decoding::strict, io);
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
