// Hostile input: requests from other web pages, archive names built to break a command line,
// and malformed, oversized and slow HTTP requests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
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

// The account another user's client runs as: made on first use and kept, so that runs after
// the first find it.
constexpr const char* kOtherAccount = "kestrune-other";

struct Account {
  uid_t uid;
  gid_t gid;
};

std::optional<Account> other_account() {
  if (::geteuid() != 0) return std::nullopt;
  if (!::getpwnam(kOtherAccount)) {
    const std::string add = std::string("useradd --system --no-create-home --shell ") +
                            "/usr/sbin/nologin " + kOtherAccount + " >/dev/null 2>&1";
    (void)std::system(add.c_str());  // a run beside this one may have made it first
  }
  const passwd* pw = ::getpwnam(kOtherAccount);
  if (!pw) return std::nullopt;
  return Account{pw->pw_uid, pw->pw_gid};
}

struct Answer {
  int status = 0;  // 0: no answer
  std::string body;
};

// curl's answer to one request, run as `account` (the test's own user when none is given).
Answer curl_as(const std::optional<Account>& account, const std::string& method,
               const std::string& url) {
  std::string cmd;
  if (account) {
    cmd = "setpriv --reuid=" + std::to_string(account->uid) +
          " --regid=" + std::to_string(account->gid) + " --clear-groups ";
  }
  cmd += "curl -s -m 10 -w '\\n%{http_code}' ";
  if (method == "POST") cmd += "-X POST -H 'Content-Type: application/json' --data '{}' ";
  cmd += "'" + url + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  const auto nl = out.rfind('\n');
  if (nl == std::string::npos) return {};
  return {std::atoi(out.c_str() + nl + 1), out.substr(0, nl)};
}

// 127.0.0.1 is shared by every user of the computer: a process of another account gets 403 on
// every route and nothing runs for it, while the same client run as the app's user is served.
TEST(Hostile, AnotherUsersProcessIsRefusedOnEveryRoute) {
  const auto other = other_account();
  if (!other) {
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << "no account " << kOtherAccount;
    GTEST_SKIP() << "running a client as another account needs root";
  }
  // Installed: a stop or a log that got through would call docker.
  ProductFolder f;
  write_file(f.product / ".env", "TLS_DISABLE=\n");
  AppProcess app(f);
  const int port = app.wait_until_serving();
  ASSERT_GT(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const struct {
    const char* method;
    const char* path;
  } routes[] = {
      {"GET", "/"}, {"GET", "/api/poll?since=0"}, {"POST", "/api/stop"}, {"POST", "/api/logs"}};
  auto product_calls = [&f] {
    V out;
    for (const auto& argv : f.docker.argvs()) {
      if (!is_refresher_call(argv)) out.push_back(argv.size() > 1 ? argv[1] : argv[0]);
    }
    return out;
  };

  for (const auto& r : routes) {
    const Answer a = curl_as(other, r.method, base + r.path);
    EXPECT_EQ(a.status, 403) << "another user: " << r.method << " " << r.path;
    if (a.status == 403) {
      EXPECT_EQ(a.body, "This control app belongs to another user of this computer.") << r.path;
    }
  }
  // Long enough for a stop or a log to have called docker.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(product_calls(), V{});
  EXPECT_TRUE(app.running());

  for (const auto& r : routes) {
    EXPECT_EQ(curl_as(std::nullopt, r.method, base + r.path).status, 200)
        << "the app's user: " << r.method << " " << r.path;
  }
  V calls = product_calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (V{"down", "logs"}));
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
  // A send that the peer stops taking fails after `limit` instead of blocking for ever.
  void set_send_timeout(std::chrono::seconds limit) {
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  // Whether the server has closed the connection: a read gives its end or an error now.
  bool closed() {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 0) != 1) return false;
    char buf[4096];
    return ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) <= 0;
  }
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

// Request bodies are never used, so a large one is refused before it is read: any local
// process could otherwise make the app take gigabytes. A body in chunks or one that ends with
// the connection states no length to check, and is refused for that.
TEST_F(HostileHttp, LargeBodiesAreRefusedBeforeTheyAreRead) {
  constexpr std::size_t kMB = 1 << 20;
  const std::string head = "POST /api/get_states HTTP/1.1\r\n" + host_;
  const std::string mb(kMB, '{');
  const std::string chunk = "100000\r\n" + mb + "\r\n";  // 1 MB in chunked framing
  struct Case {
    const char* name;
    std::string head;
    std::string piece;  // sent again and again after the head
    std::size_t total;
    std::string answer;
  } cases[] = {
      {"64 MB with its length stated",
       head + "Content-Length: " + std::to_string(64 * kMB) + "\r\n\r\n", mb, 64 * kMB,
       "HTTP/1.1 413 Payload Too Large"},
      {"1 GB in chunks", head + "Transfer-Encoding: chunked\r\n\r\n", chunk, 1024 * kMB,
       "HTTP/1.1 411 Length Required"},
      {"1 GB with no length, to the connection's end", head + "\r\n", mb, 1024 * kMB,
       "HTTP/1.1 411 Length Required"},
  };
  for (const auto& c : cases) {
    const long before = peak_kb();
    Connection conn(port_);
    ASSERT_TRUE(conn.connected());
    conn.set_send_timeout(10s);
    ASSERT_TRUE(conn.send(c.head)) << c.name;
    // The body goes on being sent while the answer is awaited, as a hostile sender would.
    auto sent = std::async(std::launch::async, [&] {
      std::size_t n = 0;
      while (n < c.total && conn.send(c.piece)) n += c.piece.size();
      return n;
    });
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(conn.answer(5s), c.answer) << c.name;
    const auto answered = std::chrono::steady_clock::now() - asked;
    const std::size_t taken = sent.get();
    EXPECT_LT(answered, 2s) << c.name << ": the answer waited for the body";
    // The server stops taking it: what got through is what the socket buffers hold, and the
    // little the server drops before it closes.
    EXPECT_LT(taken, 32 * kMB) << c.name << ": the body was taken";
    EXPECT_LT(peak_kb() - before, 16 * 1024) << c.name << ": the body was held in memory";
    EXPECT_EQ(poll_status(port_), 200);
  }
  EXPECT_TRUE(app_->running());
}

// Connections that trickle their requests, one byte every 3 s, more of them than there are
// connection threads and wave after wave, while the page polls: each poll is answered, so
// the app stays up past the 30 s its exit watch allows without one, and each trickling
// connection is closed 10 s after it was taken, or sooner when it made room for a poll.
TEST_F(HostileHttp, TricklingConnectionsDoNotKeepPollsOut) {
  const std::string request = "GET /api/poll HTTP/1.1\r\n" + host_ + "\r\n";
  constexpr int kPerWave = 300;
  constexpr auto kWaveEvery = 12s;
  constexpr auto kLasts = 40s;
  struct Slow {
    std::unique_ptr<Connection> conn;
    std::chrono::steady_clock::time_point opened;
    std::size_t sent = 0;
    std::optional<std::chrono::duration<double>> lived;
  };
  std::vector<Slow> slow;
  std::vector<double> poll_s;
  const auto start = std::chrono::steady_clock::now();
  auto next_wave = start;
  auto next_byte = start + 3s;
  int unanswered = 0;
  while (std::chrono::steady_clock::now() - start < kLasts) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_wave && now - start < kLasts - 15s) {
      for (int i = 0; i < kPerWave; ++i) {
        Slow s{std::make_unique<Connection>(port_), std::chrono::steady_clock::now(), 0,
               std::nullopt};
        ASSERT_TRUE(s.conn->connected());
        s.sent = s.conn->send(request.substr(0, 1)) ? 1 : 0;
        slow.push_back(std::move(s));
      }
      next_wave += kWaveEvery;
    }
    if (now >= next_byte) {
      for (auto& s : slow) {
        // Never the last line end: the head stays unfinished.
        if (!s.lived && s.sent < request.size() - 2 && s.conn->send(request.substr(s.sent, 1))) {
          ++s.sent;
        }
      }
      next_byte += 3s;
    }
    const auto asked = std::chrono::steady_clock::now();
    httplib::Client cli("127.0.0.1", port_);
    cli.set_connection_timeout(2s);
    cli.set_read_timeout(2s);
    auto res = cli.Get("/api/poll?since=0");
    poll_s.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
    if (!res || res->status != 200) ++unanswered;
    for (auto& s : slow) {
      if (!s.lived && s.conn->closed()) s.lived = std::chrono::steady_clock::now() - s.opened;
    }
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(unanswered, 0) << "of " << poll_s.size() << " polls";
  EXPECT_TRUE(app_->running()) << "the app ended while polls came";
  std::vector<double> lived;
  for (const auto& s : slow) {
    if (s.lived) lived.push_back(s.lived->count());
  }
  EXPECT_EQ(lived.size(), slow.size()) << "trickling connections are still open";
  std::sort(lived.begin(), lived.end());
  std::sort(poll_s.begin(), poll_s.end());
  ASSERT_FALSE(lived.empty());
  EXPECT_LT(lived.back(), 14.0) << "a trickling connection was kept past its time";
  // Most wait out their 10 s; only those given up for polls and for the wave over the thread
  // count go sooner.
  EXPECT_GT(lived[lived.size() / 2], 9.0);
  std::printf(
      "polls: %zu, median %.3f s, slowest %.3f s; trickling connections: %zu, closed "
      "after %.2f s at least, %.2f s median, %.2f s at most\n",
      poll_s.size(), poll_s[poll_s.size() / 2], poll_s.back(), lived.size(), lived[0],
      lived[lived.size() / 2], lived.back());
}

}  // namespace
}  // namespace kestrune::testing
