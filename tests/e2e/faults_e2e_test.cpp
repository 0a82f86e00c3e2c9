// Faults from outside the app: a Docker that never answers, a full disk, a process killed in the
// middle of a rewrite of .env, a product folder that cannot be written.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app_process.h"

extern char** environ;

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using V = std::vector<std::string>;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The process ids whose parent is `pid`, with their process group ids.
std::vector<std::pair<int, int>> children_of(int pid) {
  std::vector<std::pair<int, int>> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream in(stat.substr(close + 1));
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (in >> state >> ppid >> pgrp && ppid == pid) {
      out.emplace_back(std::stoi(name), pgrp);
    }
  }
  return out;
}

// The app runs each docker command in a process group of its own; ends those groups, so that
// hanging doubles do not outlive the test.
void end_command_groups(int app_pid) {
  for (auto [child, group] : children_of(app_pid)) {
    if (child == group) ::kill(-group, SIGKILL);
  }
}

// An installed product whose docker hangs on every command.
struct HangingDocker {
  HangingDocker() {
    write_file(folder.product / ".env", "TLS_DISABLE=\n");
    for (const char* command :
         {"version", "compose-version", "compose-ps", "compose-up", "compose-down", "load"}) {
      folder.docker.behave(command, {{"hang", true}});
    }
    app = std::make_unique<AppProcess>(folder);
    port = app->wait_until_serving();
  }
  ~HangingDocker() {
    if (app) end_command_groups(app->pid());
  }
  std::size_t calls_of(const V& argv) const {
    auto all = folder.docker.argvs();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), argv));
  }
  // Waits until the double has seen `n` calls of `argv`.
  bool wait_for_calls(const V& argv, std::size_t n) const {
    for (int i = 0; i < 200 && calls_of(argv) < n; ++i) std::this_thread::sleep_for(50ms);
    return calls_of(argv) >= n;
  }
  // A request that gives up after `limit`, as the page's user would; the status, or 0 without an
  // answer.
  int request(const std::string& method, const std::string& path,
              std::chrono::milliseconds limit = 2s) const {
    httplib::Client cli("127.0.0.1", port);
    cli.set_connection_timeout(limit);
    cli.set_read_timeout(limit);
    auto res = method == "GET" ? cli.Get(path) : cli.Post(path);
    return res ? res->status : 0;
  }
  // Polls and status snapshots, each answered at once.
  void expect_instant_answers(const std::string& when) const {
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(request("GET", "/api/poll?since=0", 1s), 200) << "poll " << when;
      EXPECT_EQ(request("POST", "/api/get_states", 1s), 200) << "get_states " << when;
    }
  }

  ProductFolder folder;
  std::unique_ptr<AppProcess> app;
  int port = 0;
};

const V kDown = {"compose", "down", "--remove-orphans"};

// The real time-outs (300 s for the stop, 900 s more for the start) are not waited for: the page
// gives up on the actions after a few seconds, and the app must serve on meanwhile and after.
TEST(Faults, DockerHangingOnEveryCommand) {
  HangingDocker p;
  ASSERT_GT(p.port, 0);
  ASSERT_TRUE(p.wait_for_calls({"compose", "ps", "--format", "json"}, 1));
  auto stop = std::async(std::launch::async, [&] { return p.request("POST", "/api/stop", 4s); });
  auto restart =
      std::async(std::launch::async, [&] { return p.request("POST", "/api/restart", 4s); });
  ASSERT_TRUE(p.wait_for_calls(kDown, 2)) << "stop and restart should both be in compose down";

  p.expect_instant_answers("while stop and restart hang");
  EXPECT_EQ(p.request("POST", "/api/check_prereqs", 1s), 200);
  EXPECT_EQ(stop.get(), 0) << "stop answered although docker hangs";
  EXPECT_EQ(restart.get(), 0) << "restart answered although docker hangs";

  ASSERT_TRUE(p.app->running()) << p.app->stderr_text();
  p.expect_instant_answers("after the page gave up on stop and restart");
  EXPECT_EQ(p.request("GET", "/", 1s), 200);
  EXPECT_TRUE(p.app->running()) << p.app->stderr_text();
}

// Stop and restart hold their request worker for as long as docker takes (up to 300 s and
// 1200 s). Eight of them pending on a hanging docker must still leave workers for the page's
// polls and snapshots, or the page freezes and the exit watch, seeing no polls, ends the app.
TEST(Faults, PollsAnswerWhileEightActionsHang) {
  HangingDocker p;
  ASSERT_GT(p.port, 0);
  std::vector<std::future<int>> actions;
  for (int i = 0; i < 8; ++i) {
    const char* path = i % 2 ? "/api/restart" : "/api/stop";
    actions.push_back(
        std::async(std::launch::async, [&p, path] { return p.request("POST", path, 4s); }));
  }
  // As many actions as may hold a worker are in docker; the others wait their turn.
  ASSERT_TRUE(p.wait_for_calls(kDown, 6));
  EXPECT_EQ(p.request("GET", "/api/poll?since=0", 2s), 200)
      << "hanging stop/restart requests hold every request worker";
  EXPECT_EQ(p.request("POST", "/api/get_states", 2s), 200)
      << "hanging stop/restart requests hold every request worker";
  for (auto& a : actions) a.wait();
  EXPECT_TRUE(p.app->running());
}

// --- Installation in a folder that cannot take what is written --------------------------------

std::string outcome_of(const V& lines) {
  for (const auto& l : lines) {
    if (l == "installed" || l.rfind("failed: ", 0) == 0) return l;
  }
  return "";
}

bool has_line(const V& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Runs the install driver already in the product folder; its output lines.
V drive_install(const ProductFolder& f) {
  AppProcess p(f, {}, "install-driver");
  if (!p.wait_exit(120s)) return {"driver did not finish"};
  V lines;
  std::istringstream in(p.stdout_text());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every entry under `dir` (relative path, "/" after folders) with each file's bytes, or just
// its size for the programs.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const auto rel = fs::relative(e.path(), dir).string();
    if (e.is_directory()) {
      out[rel + "/"] = "";
    } else if (e.file_size() > 1'000'000) {
      out[rel] = std::to_string(e.file_size()) + " bytes";
    } else {
      out[rel] = read_file(e.path());
    }
  }
  return out;
}

V temp_files_in(const fs::path& dir) {
  V out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (contains(e.path().filename().string(), ".tmp")) out.push_back(e.path().string());
  }
  return out;
}

// A mount for one test, taken off again with the object; ok() false (and why() says why) when
// the system does not allow it.
class Mount {
 public:
  // `mount -t tmpfs -o size=BYTES tmpfs DIR`
  static Mount tmpfs(const fs::path& dir, std::uintmax_t bytes) {
    const std::string opts = "size=" + std::to_string(bytes);
    Mount m(dir);
    m.attempt(::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()));
    return m;
  }
  // `mount --bind DIR DIR && mount -o remount,bind,ro DIR`
  static Mount read_only(const fs::path& dir) {
    Mount m(dir);
    if (m.attempt(::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr))) {
      m.attempt(::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr));
    }
    return m;
  }
  Mount(Mount&& o) noexcept
      : dir_(o.dir_), mounted_(std::exchange(o.mounted_, false)), error_(o.error_) {}
  ~Mount() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool ok() const { return mounted_ && error_.empty(); }
  std::string why() const { return "cannot mount on " + dir_.string() + ": " + error_; }

 private:
  explicit Mount(fs::path dir) : dir_(std::move(dir)) {}
  bool attempt(int rc) {
    if (rc == 0) {
      mounted_ = true;
      return true;
    }
    error_ = std::strerror(errno);
    return false;
  }
  fs::path dir_;
  bool mounted_ = false;
  std::string error_;
};

// Writes `file` until the file system has no room left.
void fill_up(const fs::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const std::string chunk(4096, 'f');
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  while (::write(fd, "f", 1) > 0) {
  }
  ::close(fd);
}

TEST(Faults, FullDiskDuringInstallation) {
  struct Case {
    const char* name;
    std::optional<std::string> env_before;
  } cases[] = {
      {"first installation", std::nullopt},
      {"later installation", std::string("# mine\nSECRET_KEY=s\nTLS_DISABLE=\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProductFolder f;
    // Room for the driver and a little more, which the filler then takes.
    const auto driver_size = fs::file_size(KESTRUNE_INSTALL_DRIVER_PATH);
    auto disk = Mount::tmpfs(f.product, (driver_size / 4096 + 16) * 4096);
    if (!disk.ok()) GTEST_SKIP() << disk.why();
    fs::copy_file(KESTRUNE_INSTALL_DRIVER_PATH, f.product / "install-driver");
    write_file(f.product / "docker-compose.yml", "services:\n  kestrune:\n    image: kestrune\n");
    if (c.env_before) write_file(f.product / ".env", *c.env_before);
    fill_up(f.product / "filler");
    const auto before = tree_of(f.product);

    auto lines = drive_install(f);
    const auto outcome = outcome_of(lines);
    EXPECT_EQ(outcome.rfind("failed: ", 0), 0u) << outcome;
    EXPECT_TRUE(contains(outcome, "No space left on device")) << outcome;
    EXPECT_TRUE(
        has_line(lines, "progress: Certificate generation failed -- falling back to HTTP."));
    EXPECT_EQ(temp_files_in(f.product), V{});
    // Nothing new but the empty folders data/ and data/tls/, and .env exactly as it was.
    auto after = tree_of(f.product);
    after.erase("data/");
    after.erase("data/tls/");
    EXPECT_EQ(after, before);
  }
}

// A read-only product folder: the installation fails with a text that names the file it could
// not write (.env, never the temporary file beside it), and leaves the folder as it was.
TEST(Faults, ReadOnlyProductFolder) {
  struct Case {
    const char* name;
    bool data_folder;  // data/tls already there, so the installation gets as far as writing
  } cases[] = {{"bare product folder", false}, {"with data/tls in place", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProductFolder f;
    if (c.data_folder) fs::create_directories(f.product / "data" / "tls");
    fs::copy_file(KESTRUNE_INSTALL_DRIVER_PATH, f.product / "install-driver");
    auto ro = Mount::read_only(f.product);
    if (!ro.ok()) GTEST_SKIP() << ro.why();
    ASSERT_FALSE(std::ofstream(f.product / "probe")) << "the bind mount is not read-only";
    const auto before = tree_of(f.product);

    auto lines = drive_install(f);
    const auto outcome = outcome_of(lines);
    EXPECT_EQ(outcome.rfind("failed: ", 0), 0u) << outcome;
    EXPECT_TRUE(contains(outcome, f.product.string())) << outcome;
    EXPECT_TRUE(contains(outcome, "Read-only file system")) << outcome;
    EXPECT_FALSE(contains(outcome, ".tmp-"))
        << "the failure text names a temporary file -- " << outcome;
    EXPECT_EQ(tree_of(f.product), before);
  }
}

// --- A kill in the middle of a rewrite of .env ------------------------------------------------

// Starts env-set-loop on `folder`; returns its pid once it reports its first rewrite, or -1.
int start_env_loop(const fs::path& folder, const std::string& key, const std::string& a,
                   const std::string& b) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string exe = KESTRUNE_ENV_SET_LOOP_PATH, dir = folder.string();
  std::string k = key, va = a, vb = b;
  char* argv[] = {exe.data(), dir.data(), k.data(), va.data(), vb.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return -1;
  }
  pollfd pfd{out[0], POLLIN, 0};
  char buf[16];
  bool ready = ::poll(&pfd, 1, 10000) == 1 && ::read(out[0], buf, sizeof buf) > 0;
  ::close(out[0]);
  if (!ready) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

TEST(Faults, EnvFileIsWholeAfterAKillDuringItsRewrite) {
  TempDir dir;
  // Values of different lengths: a torn file cannot pass for either version.
  const std::string short_value = "1", long_value(6000, 'x');
  const auto env_with = [](const std::string& v) {
    return "# mine\nSECRET_KEY=s\nTLS_CERT=" + v + "\nOTHER=1\n";
  };
  const std::set<std::string> whole = {env_with(short_value), env_with(long_value)};
  write_file(dir.path() / ".env", env_with(long_value));
  for (int i = 0; i < 100; ++i) {
    int pid = start_env_loop(dir.path(), "TLS_CERT", short_value, long_value);
    ASSERT_GT(pid, 0) << "env-set-loop did not start";
    // Kill moments spread over 0 to 5 ms into the loop.
    std::this_thread::sleep_for(std::chrono::microseconds((i * 2371) % 5000));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    const std::string text = read_file(dir.path() / ".env");
    ASSERT_TRUE(whole.count(text)) << "kill " << i << " left " << text.size() << " bytes";
  }
  // Left by kills between creating a temporary file and renaming it (informational).
  std::cout << "temporary files left behind by 100 kills: " << temp_files_in(dir.path()).size()
            << "\n";
}

// accept() fails as the system makes it fail when a pending connection goes wrong (a peer
// that resets it) or descriptors run out: the app serves on. Any other failure ends it at once
// with status 1 and a line in the trace log, however its threads stand then.
TEST(Faults, AcceptFailures) {
  struct Case {
    const char* name;
    int err;
    int count;  // failing calls; 0: every one
    bool lasting;
  } cases[] = {
      {"a connection aborted before it was taken", ECONNABORTED, 1, false},
      {"protocol errors of pending connections", EPROTO, 3, false},
      {"no descriptor left", EMFILE, 3, false},
      {"no memory for the socket", ENOBUFS, 2, false},
      {"an invalid listening socket", EINVAL, 0, true},
      {"not a socket", ENOTSOCK, 0, true},
  };
  for (const auto& c : cases) {
    ProductFolder folder;
    // Installed: the status refresher runs too, as it did when the app crashed on its way out.
    write_file(folder.product / ".env", "TLS_DISABLE=\n");
    AppOptions options;
    options.env = {{"LD_PRELOAD", KESTRUNE_ACCEPT_FAULT_PATH},
                   {"KESTRUNE_ACCEPT_FAULT", std::to_string(c.err) + ":" + std::to_string(c.count)},
                   // The sanitizer's runtime must come first otherwise.
                   {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    AppProcess app(folder, options);
    const int port = app.wait_until_serving();
    if (c.lasting) {
      EXPECT_EQ(port, 0) << c.name;
      EXPECT_EQ(app.wait_exit(5s), std::optional<int>(1)) << c.name << ": " << app.stderr_text();
      const std::string e = std::to_string(c.err);
      const auto lines = folder.traced("server: accept: ");
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_TRUE(contains(lines[0], "(" + e + "); no more connections are taken")) << lines[0];
      continue;
    }
    ASSERT_GT(port, 0) << c.name;
    for (int i = 0; i < 10; ++i) {
      httplib::Client cli("127.0.0.1", port);
      cli.set_read_timeout(1s);
      auto res = cli.Get("/api/poll?since=0");
      ASSERT_TRUE(res) << c.name << ", poll " << i;
      EXPECT_EQ(res->status, 200) << c.name;
    }
    EXPECT_TRUE(app.running()) << c.name;
    EXPECT_EQ(folder.traced("server: "), V{}) << c.name;
  }
}

// Accepting fails for good while the refresher, the exit watch and connection threads run:
// the app ends with status 1 every time, never through a crash of a thread that outlived main.
TEST(Faults, ALastingAcceptFailureEndsTheAppWithoutACrash) {
  std::map<int, int> statuses;
  for (int run = 0; run < 20; ++run) {
    ProductFolder folder;
    write_file(folder.product / ".env", "TLS_DISABLE=\n");
    AppOptions options;
    options.env = {{"LD_PRELOAD", KESTRUNE_ACCEPT_FAULT_PATH},
                   {"KESTRUNE_ACCEPT_FAULT", std::to_string(EINVAL) + ":0"},
                   {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    AppProcess app(folder, options);
    // The refresher is in its first pass.
    for (int i = 0; i < 100 && folder.docker.argvs().empty(); ++i) std::this_thread::sleep_for(5ms);
    app.wait_until_serving(2s);
    ++statuses[app.wait_exit(5s).value_or(-1)];
  }
  EXPECT_EQ(statuses, (std::map<int, int>{{1, 20}}));
}

}  // namespace
}  // namespace kestrune::testing
