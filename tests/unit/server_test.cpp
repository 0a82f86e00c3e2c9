// The control server in this process: its routes and checks on a server listening on a thread.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "web/web.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// `routes` served on a free loopback port from a thread, until the end of the scope.
class ServerOnThread {
 public:
  explicit ServerOnThread(const std::vector<Route>& routes) {
    port_ = svr_.bind_to_any_port("127.0.0.1");
    add_routes(svr_, port_, routes);
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~ServerOnThread() {
    svr_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  httplib::Result post(const std::string& path, const httplib::Headers& headers = {},
                       const std::string& body = "{}") {
    httplib::Client cli("127.0.0.1", port_);
    return cli.Post(path.c_str(), headers, body, "application/json");
  }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
};

std::string msg_of(const httplib::Result& r) {
  return nlohmann::json::parse(r->body, nullptr, false).value("msg", "<no msg>");
}

TEST(ControlServer, RefusesWhatItMustNotServe) {
  ServerOnThread server(control_routes());
  const std::string port = std::to_string(server.port());
  constexpr std::size_t kLimit = 64 * 1024;
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    httplib::Headers headers;
    std::string body;
    int status;
    const char* allow;  // the Allow header a 405 names
  } cases[] = {
      {"foreign host", "GET", "/", {{"Host", "kestrune.example:" + port}}, "", 403, ""},
      {"loopback host, other port", "GET", "/", {{"Host", "127.0.0.1:1"}}, "", 403, ""},
      {"foreign origin",
       "POST",
       "/api/get_states",
       {{"Origin", "http://kestrune.example"}},
       "{}",
       403,
       ""},
      {"our own origin",
       "POST",
       "/api/get_states",
       {{"Origin", "http://localhost:" + port}},
       "{}",
       200,
       ""},
      {"the page", "GET", "/", {}, "", 200, ""},
      {"action asked with GET", "GET", "/api/stop", {}, "", 405, "POST"},
      {"page asked with POST", "POST", "/", {}, "{}", 405, "GET, HEAD"},
      {"body at the limit", "POST", "/api/get_states", {}, std::string(kLimit, ' '), 200, ""},
      {"body over the limit", "POST", "/api/get_states", {}, std::string(kLimit + 1, ' '), 413, ""},
  };
  for (const auto& c : cases) {
    httplib::Client cli("127.0.0.1", server.port());
    auto r = std::string(c.method) == "GET"
                 ? cli.Get(c.path, c.headers)
                 : cli.Post(c.path, c.headers, c.body, "application/json");
    ASSERT_TRUE(r) << c.name << ": " << httplib::to_string(r.error());
    EXPECT_EQ(r->status, c.status) << c.name;
    if (c.status == 403) {
      EXPECT_EQ(msg_of(r), "Forbidden.") << c.name;
    }
    if (c.status == 405) {
      EXPECT_EQ(r->get_header_value("Allow"), c.allow) << c.name;
    }
  }
}

TEST(ControlServer, AHandlerThatThrowsAnswers500WithItsMessage) {
  const std::string long_text(300, 'x');
  const std::vector<Route> routes = {
      {"POST", "/api/what",
       [](const httplib::Request&, httplib::Response&) {
         throw std::runtime_error("disk on fire");
       }},
      {"POST", "/api/long",
       [&](const httplib::Request&, httplib::Response&) { throw std::runtime_error(long_text); }},
      {"POST", "/api/odd", [](const httplib::Request&, httplib::Response&) { throw 7; }},
  };
  ServerOnThread server(routes);
  struct Case {
    const char* path;
    std::string msg;
  } cases[] = {
      {"/api/what", "disk on fire"},
      {"/api/long", std::string(200, 'x')},
      {"/api/odd", "Internal error."},
  };
  for (const auto& c : cases) {
    auto r = server.post(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, 500) << c.path;
    EXPECT_EQ(msg_of(r), c.msg) << c.path;
  }
  // The workers were all given back: as many requests again still find one each.
  for (int i = 0; i < 2 * kServerWorkers; ++i) EXPECT_EQ(server.post("/api/odd")->status, 500);
}

// Stop and restart keep the app from ending from the moment they are taken, through their wait
// for a worker, until their answer is ready, whatever way they end; other requests do not.
TEST(ControlServer, ActionsCountAsBusyUntilTheirAnswer) {
  std::promise<void> release;
  auto may_end = release.get_future().share();
  std::atomic<int> running{0};
  const std::vector<Route> routes = {
      {"POST", "/api/action",
       [&](const httplib::Request&, httplib::Response&) {
         ++running;
         may_end.wait();
       },
       true, true},
      {"POST", "/api/read", [&](const httplib::Request&, httplib::Response&) { may_end.wait(); },
       true},
      {"POST", "/api/fails",
       [](const httplib::Request&, httplib::Response&) { throw std::runtime_error("no"); }, true,
       true},
  };
  ServerOnThread server(routes);
  ASSERT_EQ(busy_count(), 0);

  // More actions than may run at once: some of them wait for a worker.
  constexpr int kActions = kServerWorkers;
  const auto status_of = [&server](const char* path) {
    auto r = server.post(path);
    return r ? r->status : -1;
  };
  std::vector<std::future<int>> answers;
  answers.push_back(std::async(std::launch::async, status_of, "/api/read"));
  for (int i = 0; i < kActions; ++i) {
    answers.push_back(std::async(std::launch::async, status_of, "/api/action"));
  }
  for (auto until = std::chrono::steady_clock::now() + 10s;
       busy_count() != kActions && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(busy_count(), kActions);
  EXPECT_LT(running.load(), kActions);

  release.set_value();
  for (auto& a : answers) EXPECT_EQ(a.get(), 200);
  EXPECT_EQ(running.load(), kActions);
  EXPECT_EQ(busy_count(), 0);

  EXPECT_EQ(status_of("/api/fails"), 500);
  EXPECT_EQ(busy_count(), 0);
}

// The outcome event of the installation that began after event `from`: its name and text.
UiEvent outcome_after(std::size_t from) {
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
    for (const auto& e : events_since(static_cast<std::int64_t>(from)).events) {
      if (e.fn == kEventInstalled || e.fn == kEventFailed) return e;
    }
  }
  return {"none", ""};
}

TEST(ControlServer, OneInstallationAtATime) {
  std::promise<void> release_first;
  auto first_may_end = release_first.get_future().share();
  std::atomic<int> calls{0};
  const std::vector<Route> routes = {install_route([&](const Progress& progress, bool) {
    if (++calls == 1) {
      progress("first");
      first_may_end.wait();
      return;
    }
    throw std::runtime_error("second failed");
  })};
  ServerOnThread server(routes);

  const std::size_t before = event_count();
  ASSERT_EQ(msg_of(server.post("/api/install")), "");
  EXPECT_EQ(msg_of(server.post("/api/install")), "An installation is already running.");
  EXPECT_EQ(busy_count(), 1);
  release_first.set_value();
  auto first = outcome_after(before);
  EXPECT_EQ(first.fn, kEventInstalled);

  // Once it has ended, the next one may begin.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       busy_count() != 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  const std::size_t middle = event_count();
  EXPECT_EQ(msg_of(server.post("/api/install")), "");
  auto second = outcome_after(middle);
  EXPECT_EQ(second.fn, kEventFailed);
  EXPECT_EQ(second.arg, "second failed");
  EXPECT_EQ(calls, 2);
}

// Whether a TCP connection to the loopback port is taken, answered or not.
bool connects(int port) {
  socket_t sock = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (sock == INVALID_SOCKET) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<unsigned short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  httplib::detail::close_socket(sock);
  return ok;
}

// The port is told while the server has not answered anything yet, and a connection to it is
// taken already then: the port file never names a port nobody listens on.
TEST(ControlServer, TellsItsPortOnceItTakesConnections) {
  std::promise<int> told;
  auto port_told = told.get_future();
  bool connected_when_told = false;
  // It serves until the process ends: its thread is left running.
  std::thread([&told, &connected_when_told] {
    run_server([&told, &connected_when_told](int port) {
      connected_when_told = connects(port);
      told.set_value(port);
    });
  }).detach();
  ASSERT_EQ(port_told.wait_for(10s), std::future_status::ready);
  const int port = port_told.get();
  EXPECT_TRUE(connected_when_told);

  // The control server answers there, with its checks: a foreign host is refused.
  httplib::Client cli("127.0.0.1", port);
  auto r = cli.Get("/", {{"Host", "kestrune.example:" + std::to_string(port)}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
}

}  // namespace
}  // namespace kestrune
