/*
 * Builds a throwaway product folder and runs a program from it as a child process whose
 * environment, output and exit status the test controls. A ProductFolder comes first and must
 * outlive its AppProcess, which keeps a reference to it and takes its paths from there. The
 * constructor spawns the child, wait_until_serving polls the port file and then the server, and
 * the destructor ends what still runs. wait_exit reaps the child and keeps the result in status_,
 * which later calls and the destructor consult before they touch the pid again.
 */
#include "app_process.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <httplib.h>

extern char** environ;

namespace kestrune::testing {

// The members initialise in the order the header declares them, so root exists before the paths
// built on it, and bin is set before docker, whose constructor creates that folder and puts the
// double in it.
ProductFolder::ProductFolder(bool with_compose_file, const std::string& product_name)
    : product(root.path() / product_name),
      temp(root.path() / "temp"),
      local(root.path() / "local"),
      bin(root.path() / "bin"),
      docker(bin, root.path() / "docker-state") {
  // bin is there already, made by the DockerDouble constructor; create_directories accepts that.
  for (const auto& d : {product, temp, local, bin}) std::filesystem::create_directories(d);
  std::filesystem::copy_file(KESTRUNE_BIN_PATH, product / "kestrune-control");
  if (with_compose_file) {
    write_file(product / "docker-compose.yml", "services:\n  kestrune:\n    image: kestrune\n");
  }
  // Each start appends one line with its arguments joined by spaces, so repeated openings stay
  // countable.
  write_file(bin / "xdg-open",
             "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" + opened_urls_file().string() + "\"\n");
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
}

std::filesystem::path ProductFolder::trace_file() const {
  return temp / "kestrune_control_trace.log";
}

std::vector<std::string> ProductFolder::traced(const std::string& tag) const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(trace_file()));
  for (std::string line; std::getline(in, line);) {
    // The tag counts only after two spaces, which at + 2 then skips: with the tag "states: ", the
    // line "12:00  states: up" gives "states: up". A missing trace file reads as empty and gives
    // no lines.
    auto at = line.find("  " + tag);
    if (at != std::string::npos) lines.push_back(line.substr(at + 2));
  }
  return lines;
}
std::filesystem::path ProductFolder::port_file() const {
  return local / "KestruneServer" / "control-port.txt";
}
std::filesystem::path ProductFolder::opened_urls_file() const {
  return root.path() / "opened.txt";
}

namespace {

// The file a program started with this PATH runs as `name`: the first on it that may be run.
std::optional<std::filesystem::path> on_path(const std::string& name, const std::string& path) {
  std::istringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const auto file = std::filesystem::path(dir) / name;
    // With an error code, a folder on PATH that is missing or unreadable counts as a miss instead
    // of throwing.
    std::error_code ec;
    if (std::filesystem::is_regular_file(file, ec) && ::access(file.c_str(), X_OK) == 0) {
      return file;
    }
  }
  return std::nullopt;
}

// While the folder's docker double stands (only a real-engine test takes it away), nothing but
// the double may answer the app as docker: never the machine's own engine.
void check_docker_on_path(const ProductFolder& folder, const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(folder.bin / "docker", ec)) return;
  const auto docker = on_path("docker", path);
  // equivalent follows links, so the symlink in bin counts as the double itself. No docker on PATH
  // at all passes; a comparison that fails counts as a different program and throws.
  if (docker && !std::filesystem::equivalent(*docker, KESTRUNE_DOCKER_DOUBLE_PATH, ec)) {
    throw std::runtime_error("the app would run " + docker->string() +
                             " as docker instead of the docker double");
  }
}

}  // namespace

AppProcess::AppProcess(const ProductFolder& folder,
                       const std::map<std::string, std::string>& extra_env,
                       const std::string& program)
    : AppProcess(folder, AppOptions{extra_env, {}, program, false}) {}

AppProcess::AppProcess(const ProductFolder& folder, const AppOptions& options)
    : folder_(folder),
      stderr_file_(folder.root.path() / (options.program + ".stderr")),
      stdout_file_(folder.root.path() / (options.program + ".stdout")) {
  const std::string& program = options.program;
  std::map<std::string, std::string> env;
  // Split at the first '=' only, so "A=b=c" keeps "b=c" as the value of A.
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["TEMP"] = folder.temp.string();
  env["LOCALAPPDATA"] = folder.local.string();
  env["PATH"] = folder.bin.string() + ":" + env["PATH"];
  env["KESTRUNE_DOCKER_STATE"] = folder.docker.state().string();
  env.erase("DISPLAY");
  env.erase("WAYLAND_DISPLAY");
  // A name that is both set and unset ends up unset. The docker check below must come after these
  // two steps, as either may change PATH.
  for (const auto& [k, v] : options.env) env[k] = v;
  for (const auto& k : options.unset_env) env.erase(k);
  // Without PATH, the C library looks in /bin and /usr/bin.
  const auto path = env.find("PATH");
  check_docker_on_path(folder, path != env.end() ? path->second : "/bin:/usr/bin");
  // All strings are in place before any pointer is taken: growth of kvs could move them and leave
  // envp dangling. kvs and exe must also live until the spawn.
  std::vector<std::string> kvs;
  for (const auto& [k, v] : env) kvs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& kv : kvs) envp.push_back(kv.data());
  envp.push_back(nullptr);

  std::string exe = (folder.product / program).string();
  std::vector<char*> argv = {exe.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  int terminal_side = -1;
  if (options.stderr_on_terminal) {
    if (::openpty(&terminal_, &terminal_side, nullptr, nullptr, nullptr) != 0) {
      throw std::runtime_error("cannot open a pseudo-terminal");
    }
    // Neither side may reach other programs the tests start.
    ::fcntl(terminal_, F_SETFD, FD_CLOEXEC);
    ::fcntl(terminal_, F_SETFL, ::fcntl(terminal_, F_GETFL) | O_NONBLOCK);
    ::fcntl(terminal_side, F_SETFD, FD_CLOEXEC);
    // The copy made by dup2 does not inherit close-on-exec, so the child keeps descriptor 2 while
    // both original descriptors close when the program starts.
    posix_spawn_file_actions_adddup2(&actions, terminal_side, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  // The child starts in root, one level above product, so its relative paths do not resolve inside
  // the product folder.
  posix_spawn_file_actions_addchdir_np(&actions, folder.root.path().c_str());
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child holds its own copy. Were this one kept, the terminal would still have an open slave
  // side after the child has ended.
  if (terminal_side >= 0) ::close(terminal_side);
  if (rc != 0) throw std::runtime_error("cannot start the app");
  pid_ = pid;
}

AppProcess::~AppProcess() {
  // SIGTERM first, on which the app ends its docker events child: killed outright, it would leave
  // that child behind until the engine's next event for the product.
  if (!status_) ::kill(pid_, SIGTERM);
  // wait_exit fills status_ when the child ends in time. A reaped pid may be given to another
  // process, so no signal is sent once status_ is set.
  if (!status_ && !wait_exit(std::chrono::seconds(5))) {
    ::kill(pid_, SIGKILL);
    // SIGKILL cannot be caught, so this wait may block; it reaps the child, which would otherwise
    // stay a zombie.
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  if (terminal_ >= 0) ::close(terminal_);
}

// A limit of 0 still makes one waitpid call, so asking may itself reap the child and record its
// status.
bool AppProcess::running() {
  return !wait_exit(std::chrono::milliseconds(0));
}

std::optional<int> AppProcess::wait_exit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The child is asked before the clock is, so every limit gets at least one try. Once set,
  // status_ answers later calls without waitpid, which knows a reaped child no more. Death by a
  // signal gives 128 plus its number: SIGKILL (9) reads as 137.
  while (!status_) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

int AppProcess::wait_until_serving(std::chrono::milliseconds limit) {
  return wait_until_serving(folder_.port_file(), limit);
}

int AppProcess::wait_until_serving(const std::filesystem::path& port_file,
                                   std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // running() ends the wait early when the child has died, instead of using up the limit.
  while (std::chrono::steady_clock::now() < deadline && running()) {
    std::string text = read_file(port_file);
    // A file that is missing, empty or does not begin with a number gives 0 here and is read again
    // in the next round. A port alone is not enough, as the file may be there before the server
    // answers.
    int port = text.empty() ? 0 : std::atoi(text.c_str());
    if (port > 0) {
      httplib::Client cli("127.0.0.1", port);
      cli.set_connection_timeout(std::chrono::milliseconds(200));
      // HEAD on "/" answers without counting as a poll.
      if (auto res = cli.Head("/")) return port;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

std::string AppProcess::stderr_text() const {
  if (terminal_ < 0) return read_file(stderr_file_);
  char buf[4096];
  // Reading takes the bytes out of the terminal, so they are gathered in terminal_text_ and each
  // call returns everything so far. The master side does not block: read fails when nothing is
  // waiting or the other side is closed, which ends the loop.
  for (ssize_t n; (n = ::read(terminal_, buf, sizeof buf)) > 0;) terminal_text_.append(buf, n);
  return terminal_text_;
}
std::string AppProcess::stdout_text() const {
  return read_file(stdout_file_);
}

httplib::Result send_as(httplib::Client& cli, const std::string& method, const std::string& path,
                        const std::string& host, const std::optional<std::string>& origin) {
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.set_header("Host", host);
  if (origin) req.set_header("Origin", *origin);
  if (method == "POST") {
    req.set_header("Content-Type", "application/json");
    req.body = "{}";
  }
  return cli.send(req);
}

std::vector<std::string> run_install(const ProductFolder& folder) {
  const auto driver = folder.product / "install-driver";
  // Overwriting lets the installation run more than once in the same folder.
  std::filesystem::copy_file(KESTRUNE_INSTALL_DRIVER_PATH, driver,
                             std::filesystem::copy_options::overwrite_existing);
  AppProcess p(folder, {}, "install-driver");
  // This tests whether there is a status, not its value: a driver that ends with a failure still
  // has its lines returned. After a timeout, the destructor of p ends the driver.
  if (!p.wait_exit(std::chrono::seconds(120))) return {"driver did not finish"};
  std::vector<std::string> lines;
  std::istringstream in(p.stdout_text());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace kestrune::testing
