// Start-up probe: time from exec of the control app to the last byte of its first page.
//
//   startup_probe BINARY [RUNS]
//
// The app inherits this process's environment (TEMP, LOCALAPPDATA and PATH are set by the
// caller); the port file is looked for under $LOCALAPPDATA. Prints one line per run: the time in
// microseconds. Exits non-zero when a run does not get a complete 200 answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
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
  const std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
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

double one_run(const char* binary, const std::filesystem::path& port_file) {
  std::error_code ec;
  std::filesystem::remove(port_file, ec);

  // The child stamps the time just before exec into a page shared with us.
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

  int port = 0;
  int sock = -1;
  double start = now_s();
  while (sock < 0) {
    if (now_s() - start > kGiveUpS) {
      ::kill(pid, SIGKILL);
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
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  double took = done - *exec_at;
  munmap(exec_at, sizeof(double));
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: startup_probe BINARY [RUNS]");
  const char* local = std::getenv("LOCALAPPDATA");
  if (!local) fail("LOCALAPPDATA is not set");
  const auto port_file = std::filesystem::path(local) / "KestruneServer" / "control-port.txt";
  int runs = argc > 2 ? std::atoi(argv[2]) : 1;
  for (int i = 0; i < runs; ++i) std::printf("%.0f\n", one_run(argv[1], port_file) * 1e6);
  return 0;
}
