// Hostile input: requests from other web pages, archive names built to break a command line,
// and malformed, oversized and slow HTTP requests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app_process.h"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using V = std::vector<std::string>;

V lines_of(const std::string& text) {
  V out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A poll with a short time-out: the status, or 0 when the app does not answer.
int poll_status(int port) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(1s);
  cli.set_read_timeout(1s);
  auto res = cli.Get("/api/poll?since=0");
  return res ? res->status : 0;
}

TEST(Hostile, ForeignPagesCannotDriveTheApp) {
  // Not installed, with an archive: any action that got through would call docker, push events
  // or open a browser.
  ProductFolder f;
  write_file(f.product / "images" / "a.tar", "fake image");
  AppProcess app(f);
  const int port = app.wait_until_serving();
  ASSERT_GT(port, 0);
  // The app opens its own page once, shortly after it starts.
  for (int i = 0; i < 100 && lines_of(read_file(f.opened_urls_file())).empty(); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(lines_of(read_file(f.opened_urls_file())).size(), 1u);

  struct Case {
    std::string method, path, host;
    std::optional<std::string> origin;
  };
  const std::string own = "127.0.0.1:" + std::to_string(port);
  const std::string rebound = "evil.example:" + std::to_string(port);
  std::vector<Case> cases;
  for (const char* path : {"/api/get_states", "/api/open", "/api/stop", "/api/restart",
                           "/api/check_prereqs", "/api/install", "/api/finish"}) {
    cases.push_back({"POST", path, own, "http://evil.example"});  // a cross-site form or fetch
    cases.push_back({"POST", path, rebound, std::nullopt});       // DNS rebinding
  }
  for (const char* path : {"/", "/api/poll"}) cases.push_back({"GET", path, rebound, std::nullopt});

  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(2s);
  for (const auto& c : cases) {
    auto res = send_as(cli, c.method, c.path, c.host, c.origin);
    ASSERT_TRUE(res) << c.method << " " << c.path;
    EXPECT_EQ(res->status, 403) << c.method << " " << c.path << " Host " << c.host << " Origin "
                                << c.origin.value_or("-");
  }

  // Long enough for a check, an installation or the status refresher to have called docker.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(f.docker.argvs(), std::vector<V>{});
  EXPECT_EQ(lines_of(read_file(f.opened_urls_file())).size(), 1u) << "a browser was opened";
  auto res = cli.Get("/api/poll?since=0");
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body), json::parse(R"({"next":0,"events":[]})"));
  EXPECT_TRUE(app.running());
}

TEST(Hostile, ArchiveNamesReachDockerAsOneUnchangedArgument) {
  ProductFolder f;
  V names = {"with  two spaces.tar",
             "it's \"quoted\".tar",
             "a;b && c | d.tar",
             "$(touch injected).tar",
             "`touch injected`.tar",
             "-rf.tar",
             "--help.tar",
             "Ünïcødé 名前.tar",
             "*.tar"};
  for (const auto& n : names) write_file(f.product / "images" / n, "fake image");
  std::sort(names.begin(), names.end());  // the installation's order: by bytes

  auto lines = run_install(f);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "installed");
  std::vector<V> loads, expected;
  for (const auto& argv : f.docker.argvs()) {
    if (!argv.empty() && argv[0] == "load") loads.push_back(argv);
  }
  V progress, expected_progress;
  for (const auto& l : lines) {
    if (l.rfind("progress: Loading image ", 0) == 0) progress.push_back(l);
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    expected.push_back({"load", "-i", (f.product / "images" / names[i]).string()});
    expected_progress.push_back("progress: Loading image " + std::to_string(i + 1) + " of " +
                                std::to_string(names.size()) + " (" + names[i] + ")...");
  }
  EXPECT_EQ(loads, expected);
  EXPECT_EQ(progress, expected_progress);
  for (const auto& dir : {f.product, f.product / "images", f.root.path()}) {
    EXPECT_FALSE(fs::exists(dir / "injected")) << "a shell ran in " << dir;
  }
}

// --- Malformed, oversized and slow requests, on raw sockets -----------------------------------

class Connection {
 public:
  explicit Connection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Connection() { ::close(fd_); }
  bool connected() const { return connected_; }
  // Sends what the peer takes; false once it stops taking.
  bool send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // The status line of the answer ("HTTP/1.1 400 Bad Request"); "closed" when the server closed
  // the connection without one, "silent" when nothing came within `limit`.
  std::string answer(std::chrono::milliseconds limit) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (got.find("\r\n") == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd pfd{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) != 1) {
        return "silent";
      }
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return got.empty() ? "closed" : got;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got.substr(0, got.find("\r\n"));
  }

 private:
  int fd_;
  bool connected_ = false;
};

class HostileHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<AppProcess>(folder_);
    port_ = app_->wait_until_serving();
    ASSERT_GT(port_, 0);
    host_ = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  }
  // The app's peak resident memory in kB.
  long peak_kb() const {
    for (const auto& line :
         lines_of(read_file("/proc/" + std::to_string(app_->pid()) + "/status"))) {
      if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
  }

  ProductFolder folder_;
  std::unique_ptr<AppProcess> app_;
  int port_ = 0;
  std::string host_;
};

TEST_F(HostileHttp, MalformedRequestsAreRefusedAndTheServerServesOn) {
  struct Case {
    const char* name;
    std::string bytes;
    std::set<std::string> outcomes;  // any of these status lines, "closed" or "silent"
  } cases[] = {
      {"a header of 1 MB",
       "GET /api/poll HTTP/1.1\r\n" + host_ + "X-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n",
       {"HTTP/1.1 400 Bad Request", "closed"}},
      {"a path of 1 MB",
       "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\n" + host_ + "\r\n",
       {"HTTP/1.1 414 URI Too Long", "closed"}},
      {"a request line without a path",
       "GET\r\n" + host_ + "\r\n",
       {"HTTP/1.1 400 Bad Request", "closed"}},
      // The server's read time-out is 5 s.
      {"a truncated request line, then silence", "GET /api/po", {"closed"}},
      {"a TLS greeting",
       std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(64, '\0'),
       {"HTTP/1.1 400 Bad Request", "closed"}},
      {"a body shorter than its Content-Length, then silence",
       "POST /api/get_states HTTP/1.1\r\n" + host_ + "Content-Length: 100\r\n\r\n{}",
       {"closed", "HTTP/1.1 400 Bad Request"}},
  };
  // All at once, each on its own connection, with polls beside them.
  std::vector<std::future<std::string>> outcomes;
  for (const auto& c : cases) {
    outcomes.push_back(std::async(std::launch::async, [this, &c] {
      Connection conn(port_);
      if (!conn.connected()) return std::string("no connection");
      conn.send(c.bytes);
      return conn.answer(10s);
    }));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(poll_status(port_), 200);
    const auto outcome = outcomes[i].get();
    EXPECT_TRUE(cases[i].outcomes.count(outcome)) << cases[i].name << ": " << outcome;
  }
  EXPECT_EQ(poll_status(port_), 200);
  EXPECT_TRUE(app_->running());
}

TEST_F(HostileHttp, SlowClientsDoNotHoldUpPolls) {
  // More trickling clients than request workers, one byte a second each, for longer than the
  // server's 5 s read time-out.
  const std::string request = "GET /api/poll HTTP/1.1\r\n" + host_ + "\r\n";
  std::vector<std::unique_ptr<Connection>> slow;
  for (int i = 0; i < 16; ++i) {
    slow.push_back(std::make_unique<Connection>(port_));
    ASSERT_TRUE(slow.back()->connected());
  }
  for (std::size_t k = 0; k < 7; ++k) {
    for (auto& conn : slow) conn->send(request.substr(k, 1));
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(poll_status(port_), 200) << "while the slow clients are at byte " << k;
      std::this_thread::sleep_for(250ms);
    }
  }
  EXPECT_TRUE(app_->running());
}

// Request bodies are never read, so a large one is refused before it is held in memory; any
// local process could otherwise make the app take gigabytes.
TEST_F(HostileHttp, OversizedBodyIsNotHeldInMemory) {
  const std::size_t body = 64u << 20;
  const long before = peak_kb();
  Connection conn(port_);
  ASSERT_TRUE(conn.connected());
  conn.send("POST /api/get_states HTTP/1.1\r\n" + host_ +
            "Content-Length: " + std::to_string(body) + "\r\n\r\n");
  const std::string chunk(1 << 20, '{');
  for (std::size_t sent = 0; sent < body && conn.send(chunk); sent += chunk.size()) {
  }
  const auto outcome = conn.answer(10s);
  EXPECT_LT(peak_kb() - before, 16 * 1024) << "a 64 MB body was held in memory";
  EXPECT_NE(outcome, "HTTP/1.1 200 OK") << "a 64 MB body was taken";
  EXPECT_EQ(poll_status(port_), 200);
  EXPECT_TRUE(app_->running());
}

}  // namespace
}  // namespace kestrune::testing
