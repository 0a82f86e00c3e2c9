// Start-up probe: time from exec of a server to the last byte of its first page, or from exec of
// the control app to the exec of the browser it opens.
//
//   startup_probe RUNS BINARY...           the first page; the binaries run in turn, RUNS rounds
//   startup_probe --browser RUNS BINARY    the browser: the app must find this probe as its
//                                          browser (on PATH, or through a desktop entry)
//
// The binaries inherit this process's environment (TEMP, LOCALAPPDATA and PATH are set by the
// caller); the port file is looked for under $LOCALAPPDATA. Prints one line per run: the index of
// the binary and the time in microseconds. Exits non-zero when a run does not get a complete 200
// answer, or no browser start. Started with an --app= argument, the probe is the stand-in browser:
// it writes the time of its exec to $BENCH_BROWSER_STAMP and ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

extern char** environ;

namespace {

constexpr double kGiveUpS = 5.0;

double now_s() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "startup_probe: %s\n", why.c_str());
  std::exit(1);
}

void pause_briefly() {
  timespec ts{0, 20'000};  // 20 us: fine enough for a figure measured in milliseconds
  nanosleep(&ts, nullptr);
}

// The port once the file holds a whole number; 0 while it is missing or still being written.
int read_port(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return 0;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::atoi(text.c_str());
}

// A connected socket, or -1 while nothing listens yet.
int try_connect(int port) {
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return sock;
  int err = errno;
  ::close(sock);
  if (err != ECONNREFUSED) fail(std::string("connect: ") + std::strerror(err));
  return -1;
}

// Sends GET / and reads until the body announced by Content-Length is complete.
void fetch_page(int sock, int port) {
  const std::string req =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  if (::send(sock, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    fail("short send");
  }
  std::string got;
  std::size_t want = std::string::npos;
  char buf[16384];
  while (want == std::string::npos || got.size() < want) {
    ssize_t n = ::recv(sock, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("connection ended after " + std::to_string(got.size()) + " bytes");
    got.append(buf, static_cast<std::size_t>(n));
    if (want != std::string::npos) continue;
    auto end = got.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    if (got.compare(0, 12, "HTTP/1.1 200") != 0) fail("answer: " + got.substr(0, got.find('\r')));
    std::string head = got.substr(0, end);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto cl = head.find("\r\ncontent-length:");
    if (cl == std::string::npos) fail("answer has no Content-Length");
    want = end + 4 + std::strtoul(head.c_str() + cl + 17, nullptr, 10);
  }
}

// The child stamps the time just before exec into a page shared with us; the time is read back
// once the run is over.
struct Launch {
  pid_t pid;
  double* exec_at;
};

// A child that the app started a moment before it was ended can hold the app's lock until the
// child's exec; a run started then would find another instance and hand off to it.
void wait_for_lock(const std::filesystem::path& lock_file) {
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  for (double start = now_s(); ::flock(fd, LOCK_EX | LOCK_NB) != 0; pause_briefly()) {
    if (now_s() - start > kGiveUpS) fail("the app's lock is still held");
  }
  ::close(fd);
}

Launch launch(const char* binary) {
  wait_for_lock(std::filesystem::path(std::getenv("LOCALAPPDATA")) / "KestruneServer" /
                "control-app.lock");
  auto* exec_at = static_cast<double*>(
      mmap(nullptr, sizeof(double), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (exec_at == MAP_FAILED) fail("mmap");
  *exec_at = 0;
  pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    char* argv[] = {const_cast<char*>(binary), nullptr};
    *exec_at = now_s();
    ::execve(binary, argv, environ);
    _exit(127);
  }
  return {pid, exec_at};
}

// Ends the run's process and gives the time of its exec.
double finish(const Launch& l) {
  ::kill(l.pid, SIGKILL);
  ::waitpid(l.pid, nullptr, 0);
  double at = *l.exec_at;
  munmap(l.exec_at, sizeof(double));
  return at;
}

// The time the stand-in browser wrote, once it has; 0 until then.
double read_stamp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty() || text.back() != '\n') return 0;
  return std::strtod(text.c_str(), nullptr);
}

double browser_run(const char* binary, const std::filesystem::path& stamp_file) {
  std::error_code ec;
  std::filesystem::remove(stamp_file, ec);
  Launch l = launch(binary);
  double started = 0;
  for (double start = now_s(); started == 0; started = read_stamp(stamp_file)) {
    if (now_s() - start > kGiveUpS) {
      finish(l);
      fail("no browser start within " + std::to_string(kGiveUpS) + " s");
    }
    int status = 0;
    if (::waitpid(l.pid, &status, WNOHANG) == l.pid) fail("the app quit before a browser start");
    pause_briefly();
  }
  return started - finish(l);
}

// As the stand-in browser: the time of this exec, whole or not at all.
int stamp(const char* file) {
  const double at = now_s();
  const std::string tmp = std::string(file) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return 1;
  std::fprintf(f, "%.9f\n", at);
  if (std::fclose(f) != 0) return 1;
  return std::rename(tmp.c_str(), file) == 0 ? 0 : 1;
}

double one_run(const char* binary, const std::filesystem::path& port_file) {
  std::error_code ec;
  std::filesystem::remove(port_file, ec);
  Launch l = launch(binary);
  const pid_t pid = l.pid;

  int port = 0;
  int sock = -1;
  double start = now_s();
  while (sock < 0) {
    if (now_s() - start > kGiveUpS) {
      finish(l);
      fail("no answer within " + std::to_string(kGiveUpS) + " s");
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) fail("the app quit before answering");
    if (port == 0) port = read_port(port_file);
    if (port != 0) sock = try_connect(port);
    if (sock < 0) pause_briefly();
  }
  fetch_page(sock, port);
  double done = now_s();

  ::close(sock);
  return done - finish(l);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strncmp(argv[1], "--app=", 6) == 0) {
    const char* file = std::getenv("BENCH_BROWSER_STAMP");
    return file ? stamp(file) : 1;
  }
  const bool browser = argc > 1 && std::strcmp(argv[1], "--browser") == 0;
  const int first = browser ? 2 : 1;
  if (argc < first + 2) fail("usage: startup_probe [--browser] RUNS BINARY...");
  const int runs = std::atoi(argv[first]);
  const char* local = std::getenv("LOCALAPPDATA");
  if (!local) fail("LOCALAPPDATA is not set");
  const auto port_file = std::filesystem::path(local) / "KestruneServer" / "control-port.txt";
  const char* stamp_file = std::getenv("BENCH_BROWSER_STAMP");
  if (browser && !stamp_file) fail("BENCH_BROWSER_STAMP is not set");
  for (int r = 0; r < runs; ++r) {
    for (int b = first + 1; b < argc; ++b) {
      const double took = browser ? browser_run(argv[b], stamp_file) : one_run(argv[b], port_file);
      std::printf("%d %.0f\n", b - first - 1, took * 1e6);
    }
  }
  return 0;
}
