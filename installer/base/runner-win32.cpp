// The command runner on Windows: each command in a job object that a time-out ends whole and
// that ends with the app, started with no console window and only its three standard handles.
// Written here for the reasons runner.cpp gives.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/base.h"
#include "base/runner-common.h"

namespace kestrune {

namespace {

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
};

// The captured streams (standard output unless it goes to a file, and standard error), read to
// their ends on threads of their own so that neither pipe can fill up. Shared with the readers,
// which may outlive the call when something outside the job still holds a pipe open.
struct Capture {
  std::mutex m;
  std::condition_variable cv;
  int done = 0;
  std::string text[2];
  Handle pipe[2];
  bool err_tail_only = false;  // only the end of standard error is kept
};

void drain(std::shared_ptr<Capture> c, int i) {
  char buf[65536];
  DWORD got = 0;
  std::string data;
  const bool tail = i == 1 && c->err_tail_only;
  while (ReadFile(c->pipe[i].h, buf, sizeof buf, &got, nullptr) && got > 0) {
    if (tail) {
      keep_tail(data, std::string_view(buf, got));
    } else {
      data.append(buf, got);
    }
  }
  std::lock_guard<std::mutex> lock(c->m);
  c->text[i] = std::move(data);
  ++c->done;
  c->cv.notify_all();
}

// How much of an input region the app holds at a time on its way into the command.
constexpr DWORD kFeedBufferBytes = 1 << 16;

// A file region on its way into a command's input pipe, fed on a thread of its own. Shared with
// the feeder, which may outlive the call until the command's end closes the pipe.
struct Feed {
  Handle file, pipe;
  std::uint64_t offset = 0, left = 0;
  // Set when the file could not be read to the region's end, `why` saying why.
  Handle failed{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::mutex m;
  std::string why;
};

void feed(std::shared_ptr<Feed> f) {
  std::string why;
  try {
    std::vector<char> buf(kFeedBufferBytes);
    while (f->left > 0) {
      // A synchronous read at the offset the OVERLAPPED names.
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>(f->offset);
      at.OffsetHigh = static_cast<DWORD>(f->offset >> 32);
      const DWORD want = static_cast<DWORD>(std::min<std::uint64_t>(f->left, kFeedBufferBytes));
      DWORD got = 0;
      const BOOL read = ReadFile(f->file.h, buf.data(), want, &got, &at);
      if (!read || got == 0) {
        const DWORD error = read ? ERROR_HANDLE_EOF : GetLastError();
        why = error == ERROR_HANDLE_EOF ? "the file ended before its region did"
                                        : system_error_text(error);
        break;
      }
      f->offset += got;
      f->left -= got;
      for (DWORD put = 0, done = 0; done < got; done += put) {
        // Fails once the command has closed its input: the rest is not for it.
        if (!WriteFile(f->pipe.h, buf.data() + done, got - done, &put, nullptr)) return;
      }
    }
  } catch (...) {
    why = "out of memory";
  }
  if (why.empty()) {
    // Its end: the command reads to the end of its input and no further.
    f->pipe.reset();
    return;
  }
  // The pipe stays open, so that the command, killed for it, never reads a shortened input.
  std::lock_guard<std::mutex> lock(f->m);
  f->why = why;
  SetEvent(f->failed.h);
}

}  // namespace

std::string output_encoding_name() {
  return "the ANSI code page";
}

std::optional<std::string> locale_to_utf8(const std::string& bytes) {
  if (bytes.empty()) return std::string();
  // The ANSI code page, strictly: a byte it does not define fails the whole text.
  int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(),
                              static_cast<int>(bytes.size()), nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()),
                      wide.data(), n);
  return narrow(wide);
}

namespace {

// Commands join their job from their start, through the job list (Windows 10 and later); once
// that has been refused, they start suspended and are put into it before they run.
std::atomic<bool> job_list_refused{false};
std::atomic<bool> job_start_traced{false};

// Traces, for the app's first command only, how commands join their job.
void trace_job_start(const std::string& how) {
  if (!job_start_traced.exchange(true)) trace("runner: " + how);
}

enum class Creation { started, refused, failed };

// A process-and-thread attribute list of up to `count` attributes.
struct AttributeList {
  std::vector<char> buf;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  explicit AttributeList(DWORD count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    buf.resize(size);
    auto* l = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf.data());
    if (InitializeProcThreadAttributeList(l, count, 0, &size)) list = l;
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  ~AttributeList() {
    if (list) DeleteProcThreadAttributeList(list);
  }
  bool update(DWORD_PTR attribute, void* value, SIZE_T size) {
    return list && UpdateProcThreadAttribute(list, 0, attribute, value, size, nullptr, nullptr);
  }
};

// A started command: its process in its job, and the read ends of its output pipes.
struct Started {
  Handle process, job, out_read, err_read;
};

// What a command is given besides its standard error, as inheritable handles: its standard
// input (none: NUL) and its standard output (none: a pipe the app reads).
struct Given {
  HANDLE in = nullptr;
  HANDLE out = nullptr;
};

// Starts cmd with only its three standard handles, in a job that a time-out can end as a whole;
// "" or the reason it could not start.
std::string start_in_job(const std::vector<std::string>& cmd, Started& s, Given given = {}) {
  // Named without a folder, the program is looked for on PATH alone: CreateProcessW's own
  // search would try the app's folder and the working folder (the product folder) first.
  std::filesystem::path program = path_from_utf8(cmd[0]);
  if (!program.has_parent_path()) {
    auto found =
        program_on_path(cmd[0], env_var("PATH").value_or(""), env_var("PATHEXT").value_or(""),
                        [](const std::filesystem::path& p) {
                          const DWORD a = GetFileAttributesW(p.c_str());
                          return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
                        });
    if (!found) return "it was not found on PATH";
    program = *found;
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_r = nullptr, out_w = nullptr, err_r = nullptr, err_w = nullptr;
  if ((!given.out && !CreatePipe(&out_r, &out_w, &inherit, 0)) ||
      !CreatePipe(&err_r, &err_w, &inherit, 0)) {
    const DWORD error = GetLastError();
    Handle made_r(out_r), made_w(out_w);
    return system_error_text(error);
  }
  Handle out_read(out_r), out_write(out_w), err_read(err_r), err_write(err_w);
  if (out_r) SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
  Handle nul;
  if (!given.in) {
    nul.h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                        OPEN_EXISTING, 0, nullptr);
  }
  const HANDLE in = given.in ? given.in : nul.h;
  const HANDLE out = given.out ? given.out : out_w;

  // A job holds the command and everything it starts, so a time-out can end them all; and as it
  // is killed when its last handle closes, they end with the app however it ends.
  s.job.h = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (s.job.h) {
    SetInformationJobObject(s.job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }

  // Only these three handles reach the command.
  HANDLE inherited[3] = {in, out, err_w};
  std::wstring line;
  std::wstring cwd = app_dir().native();
  PROCESS_INFORMATION pi{};
  DWORD error = 0;
  const auto create = [&](bool in_job) {
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = err_w;
    AttributeList attrs(in_job ? 2 : 1);
    if (!attrs.update(PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited)) {
      error = GetLastError();
      return Creation::failed;
    }
    if (in_job && !attrs.update(PROC_THREAD_ATTRIBUTE_JOB_LIST, &s.job.h, sizeof s.job.h)) {
      error = GetLastError();
      return Creation::refused;
    }
    si.lpAttributeList = attrs.list;
    line = widen(windows_command_line(cmd));  // CreateProcessW may write into it
    const DWORD flags = CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT |
                        CREATE_UNICODE_ENVIRONMENT | (in_job ? 0 : CREATE_SUSPENDED);
    if (CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                       cwd.c_str(), &si.StartupInfo, &pi)) {
      return Creation::started;
    }
    error = GetLastError();
    return in_job && error == ERROR_INVALID_PARAMETER ? Creation::refused : Creation::failed;
  };

  // Started inside its job, a command has no moment outside it. Where the job list is refused,
  // it starts suspended and joins its job before it runs; the app's death in between would leave
  // it suspended for good, so that way is only the fallback.
  const bool job_list = s.job.h && !job_list_refused.load();
  Creation made = create(job_list);
  bool suspended = !job_list;
  if (made == Creation::refused) {
    const std::string why = system_error_text(error);
    made = create(false);
    suspended = true;
    if (made == Creation::started) {
      job_list_refused.store(true);
      trace_job_start("the job list was refused (" + why +
                      "): commands start suspended and join their job before they run");
    }
  } else if (made == Creation::started && job_list) {
    trace_job_start("commands start inside their job");
  }
  if (made != Creation::started) return system_error_text(error);
  s.process.h = pi.hProcess;
  Handle thread(pi.hThread);
  if (suspended) {
    if (s.job.h) AssignProcessToJobObject(s.job.h, s.process.h);
    ResumeThread(thread.h);
  }
  out_write.reset();
  err_write.reset();
  std::swap(s.out_read.h, out_read.h);
  std::swap(s.err_read.h, err_read.h);
  return "";
}

// Ends the command with all it started.
void end_job(Started& s) {
  if (s.job.h) {
    TerminateJobObject(s.job.h, 1);
  } else {
    TerminateProcess(s.process.h, 1);
  }
}

// Waits until `deadline` for the command, the ends of its output and of its fed input, if any;
// a time-out or an input that cannot be read ends its job.
CommandResult wait_and_capture(const std::vector<std::string>& cmd, Started& s,
                               std::chrono::steady_clock::time_point deadline, double timeout_s,
                               Decoding decoding, bool err_tail_only = false,
                               std::shared_ptr<Feed> fed = nullptr) {
  auto capture = std::make_shared<Capture>();
  capture->err_tail_only = err_tail_only;
  std::swap(capture->pipe[0].h, s.out_read.h);  // owned by the capture now
  std::swap(capture->pipe[1].h, s.err_read.h);
  const int pipes = capture->pipe[0].h ? 2 : 1;
  if (capture->pipe[0].h) std::thread(drain, capture, 0).detach();
  std::thread(drain, capture, 1).detach();
  if (fed) std::thread(feed, fed).detach();
  auto left_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<DWORD>(left.count() > 0 ? left.count() : 0);
  };
  const auto input_failed = [&]() -> std::optional<CommandResult> {
    if (!fed || WaitForSingleObject(fed->failed.h, 0) != WAIT_OBJECT_0) return std::nullopt;
    end_job(s);
    std::lock_guard<std::mutex> lock(fed->m);
    return run_failure(CommandFailure::input_failed,
                       "cannot read the input of " + cmd[0] + ": " + fed->why);
  };

  const HANDLE ends[2] = {s.process.h, fed ? fed->failed.h : nullptr};
  const DWORD woke = WaitForMultipleObjects(fed ? 2 : 1, ends, FALSE, left_ms());
  bool expired = woke != WAIT_OBJECT_0 && woke != WAIT_OBJECT_0 + 1;
  if (auto failure = input_failed()) return *failure;
  std::string captured_out, captured_err;
  {
    std::unique_lock<std::mutex> lock(capture->m);
    // The output ends when every process holding the pipes is gone.
    if (!expired &&
        !capture->cv.wait_until(lock, deadline, [&] { return capture->done == pipes; })) {
      expired = true;
    }
    if (!expired) {
      captured_out = std::move(capture->text[0]);
      captured_err = std::move(capture->text[1]);
    }
  }
  if (expired) {
    end_job(s);
    return timed_out(cmd, timeout_s);
  }
  DWORD code = 1;
  GetExitCodeProcess(s.process.h, &code);
  return finished(cmd, static_cast<int>(code), captured_out, captured_err, decoding);
}

// A followed command's two outputs, read on threads of their own: what came on standard output
// and is not handed out yet, and the end of standard error. Shared with the readers, which may
// outlive the call.
struct Followed {
  std::mutex m;
  std::condition_variable cv;
  std::string out, err_tail;
  bool out_ended = false, err_ended = false;
  Handle pipe[2];
};

void read_followed(std::shared_ptr<Followed> f, int i) {
  char buf[65536];
  DWORD got = 0;
  try {
    while (ReadFile(f->pipe[i].h, buf, sizeof buf, &got, nullptr) && got > 0) {
      std::lock_guard<std::mutex> lock(f->m);
      if (i == 0) {
        f->out.append(buf, got);
      } else {
        keep_tail(f->err_tail, std::string_view(buf, got));
      }
      f->cv.notify_all();
    }
  } catch (...) {
    // Out of memory: the output ends here.
  }
  std::lock_guard<std::mutex> lock(f->m);
  (i == 0 ? f->out_ended : f->err_ended) = true;
  f->cv.notify_all();
}

}  // namespace

CommandResult run(const std::vector<std::string>& cmd, double timeout_s, Decoding decoding) {
  if (cmd.empty()) return run_failure(CommandFailure::not_started, "no command given");
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeout_s));
  Started s;
  const std::string why = start_in_job(cmd, s);
  if (!why.empty())
    return run_failure(CommandFailure::not_started, "cannot run " + cmd[0] + ": " + why);
  return wait_and_capture(cmd, s, deadline, timeout_s, decoding);
}

namespace {

// Opens `path` for a command's `what` with `access`, as a handle the command may inherit; "" or
// the reason it cannot.
std::string open_for(const std::filesystem::path& path, DWORD access, bool inheritable,
                     const char* what, Handle& h) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  h.h =
      CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  inheritable ? &inherit : nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h.h != INVALID_HANDLE_VALUE) return "";
  const DWORD error = GetLastError();
  h.h = nullptr;
  return "cannot open " + path_to_utf8(path) + " for its " + what + ": " + system_error_text(error);
}

}  // namespace

CommandResult run_streaming(const std::vector<std::string>& cmd, double timeout_s,
                            const CommandStreams& streams) {
  if (cmd.empty()) return run_failure(CommandFailure::not_started, "no command given");
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeout_s));
  const auto not_started = [&cmd](const std::string& why) {
    return run_failure(CommandFailure::not_started, "cannot run " + cmd[0] + ": " + why);
  };
  Given given;
  Handle out_file, in_file, in_read;
  std::shared_ptr<Feed> fed;
  if (streams.out) {
    // Append access alone: every write lands at the file's end, after what it holds already.
    const std::string why = open_for(*streams.out, FILE_APPEND_DATA, true, "output", out_file);
    if (!why.empty()) return not_started(why);
    given.out = out_file.h;
  }
  if (const auto& region = streams.in) {
    const std::string why = open_for(region->path, GENERIC_READ, !region->length, "input", in_file);
    if (!why.empty()) return not_started(why);
    if (GetFileType(in_file.h) != FILE_TYPE_DISK)
      return not_started(path_to_utf8(region->path) + " is not a file");
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(in_file.h, &size)) return not_started(system_error_text(GetLastError()));
    const auto bytes = static_cast<std::uint64_t>(size.QuadPart);
    if (region->offset > bytes || (region->length && *region->length > bytes - region->offset)) {
      return not_started(path_to_utf8(region->path) + " holds " + std::to_string(bytes) +
                         " bytes, fewer than its input reaches");
    }
    if (!region->length) {
      // To the file's end: the command reads the file itself, from the region's start, its
      // handle sharing the file position set here.
      LARGE_INTEGER start{};
      start.QuadPart = static_cast<LONGLONG>(region->offset);
      if (!SetFilePointerEx(in_file.h, start, nullptr, FILE_BEGIN))
        return not_started(system_error_text(GetLastError()));
      given.in = in_file.h;
    } else {
      SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
      HANDLE r = nullptr, w = nullptr;
      if (!CreatePipe(&r, &w, &inherit, kFeedBufferBytes))
        return not_started(system_error_text(GetLastError()));
      in_read.h = r;
      fed = std::make_shared<Feed>();
      fed->pipe.h = w;
      SetHandleInformation(w, HANDLE_FLAG_INHERIT, 0);
      std::swap(fed->file.h, in_file.h);
      fed->offset = region->offset;
      fed->left = *region->length;
      if (!fed->failed.h) return not_started(system_error_text(GetLastError()));
      given.in = r;
    }
  }
  Started s;
  const std::string why = start_in_job(cmd, s, given);
  if (!why.empty()) return not_started(why);
  // The command holds its own handles now; the pipe's read end left here would keep the feeder
  // writing into a pipe that nobody reads.
  out_file.reset();
  in_file.reset();
  in_read.reset();
  return wait_and_capture(cmd, s, deadline, timeout_s, Decoding::strict, true, fed);
}

CommandResult follow_output(const std::vector<std::string>& cmd, double settle_s,
                            const OutputSink& on_output) {
  using Clock = std::chrono::steady_clock;
  if (cmd.empty()) return run_failure(CommandFailure::not_started, "no command given");
  Started s;
  const std::string why = start_in_job(cmd, s);
  if (!why.empty())
    return run_failure(CommandFailure::not_started, "cannot run " + cmd[0] + ": " + why);
  auto f = std::make_shared<Followed>();
  std::swap(f->pipe[0].h, s.out_read.h);  // owned by the readers now
  std::swap(f->pipe[1].h, s.err_read.h);
  std::thread(read_followed, f, 0).detach();
  std::thread(read_followed, f, 1).detach();
  const auto end_all = [&](CommandResult failure) {
    end_job(s);
    return failure;
  };
  const auto ended_by_reader = [&cmd] {
    return run_failure(CommandFailure::ended_by_reader, cmd[0] + " was ended by its reader");
  };

  const auto settle_at = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(settle_s));
  bool settled = false;
  std::string pending;
  CommandResult failure;
  try {
    for (bool out_ended = false; !out_ended;) {
      std::string got;
      {
        std::unique_lock<std::mutex> lock(f->m);
        const auto ready = [&] { return !f->out.empty() || f->out_ended; };
        if (!settled) {
          f->cv.wait_until(lock, settle_at, ready);
        } else {
          f->cv.wait(lock, ready);
        }
        got.swap(f->out);
        out_ended = f->out_ended;
      }
      if (!settled && Clock::now() >= settle_at) {
        settled = true;
        if (!on_output(std::nullopt)) return end_all(ended_by_reader());
      }
      pending += got;
      if (!got.empty() && !hand_out_lines(cmd, pending, on_output, failure))
        return end_all(failure);
    }
    if (!hand_out_last_line(cmd, pending, on_output, failure)) return end_all(failure);
  } catch (...) {
    end_all(CommandResult{});
    throw;
  }

  // Its output is closed; it is given a moment to end before it is killed.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(kFollowedExitTimeoutS));
  if (WaitForSingleObject(s.process.h, static_cast<DWORD>(kFollowedExitTimeoutS * 1000)) !=
      WAIT_OBJECT_0) {
    return end_all(timed_out(cmd, kFollowedExitTimeoutS));
  }
  DWORD code = 1;
  GetExitCodeProcess(s.process.h, &code);
  std::string err;
  {
    std::unique_lock<std::mutex> lock(f->m);
    f->cv.wait_until(lock, deadline, [&] { return f->err_ended; });
    err = f->err_tail;
  }
  return finished(cmd, static_cast<int>(code), "", err, Decoding::strict);
}

// Each followed command's job object, killed when its last handle closes, ends it with the app.
void end_followed_commands() {}

}  // namespace kestrune
