// The control server in this process: its routes and checks on a server listening on a thread.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base.h"
#include "web/httplib-internals.h"
#include "web/web.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// `routes` served on a free loopback port from a thread, until the end of the scope.
class ServerOnThread {
 public:
  explicit ServerOnThread(const std::vector<Route>& routes,
                          std::function<void()> first_thread_job = {}) {
    port_ = svr_.bind_to_any_port("127.0.0.1");
    add_routes(svr_, port_, routes);
    // Connections wait in the listening socket's backlog until the loop takes them.
    thread_ =
        std::thread([this, job = std::move(first_thread_job)] { failure_ = serve(svr_, job); });
  }
  ~ServerOnThread() {
    stop_serving(svr_);
    thread_.join();
    EXPECT_EQ(failure_, "");
  }
  int port() const { return port_; }
  std::thread::id thread_id() const { return thread_.get_id(); }
  httplib::Result post(const std::string& path, const httplib::Headers& headers = {},
                       const std::string& body = "{}") {
    httplib::Client cli("127.0.0.1", port_);
    return cli.Post(path.c_str(), headers, body, "application/json");
  }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  std::string failure_;
};

std::string msg_of(const httplib::Result& r) {
  return nlohmann::json::parse(r->body, nullptr, false).value("msg", "<no msg>");
}

// The snapshot's answer keeps the container's fields as they are and adds the update check's.
TEST(ControlServer, TheSnapshotCarriesTheUpdateBesideTheStates) {
  const StatusSnapshot states{"running", "https", "https://localhost:5009", "1.1", "running"};
  const std::string running = "sha256:" + std::string(64, 'a');
  struct Case {
    const char* name;
    UpdateStatus update;
    nlohmann::json want;
  } cases[] = {
      {"an update",
       {true, "1.1", running, "1.0", true, "Go back to version 0.9."},
       {{"available", true},
        {"version", "1.1"},
        {"running_image", running},
        {"running_version", "1.0"}}},
      {"none",
       {false, "1.1", "", "1.1", true, "Go back to version 1.0."},
       {{"available", false}, {"version", "1.1"}, {"running_image", ""}, {"running_version", "1.1"}}},
      {"a version with markup and quotes",
       {true, "<b>\"2\"</b>", "", "", false, ""},
       {{"available", true},
        {"version", "<b>\"2\"</b>"},
        {"running_image", ""},
        {"running_version", ""}}},
  };
  for (const auto& c : cases) {
    for (const bool previous : {false, true}) {
      const auto got = nlohmann::json::parse(states_answer(states, c.update, previous, 42));
      nlohmann::json want = nlohmann::json::parse(snapshot_json(states));
      want["update"] = c.want;
      want["previous"] = previous;
      // The line is told only while the way back is offered.
      want["way_back"] = {{"line", previous ? c.update.way_back_line : ""}};
      want["backups"] = 42;
      EXPECT_EQ(got, want) << c.name << ", previous " << previous;
    }
  }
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
  // A long text keeps its cause, which comes last.
  const std::string long_text = std::string(300, 'x') + ": disk on fire";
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
      {"/api/long", std::string(98, 'x') + " \u2026 " + std::string(85, 'x') + ": disk on fire"},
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

// A raw TCP connection to the loopback port, for requests no client library would send.
class RawConnection {
 public:
  explicit RawConnection(int port) : sock_(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<unsigned short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = sock_ != INVALID_SOCKET &&
                 ::connect(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() { httplib_internals::close_socket(sock_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  bool connected() const { return connected_; }
  bool send(const std::string& bytes) {
    return httplib_internals::send_socket(sock_, bytes.data(), bytes.size()) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Whether the server has closed the connection (a read gives its end or an error) within
  // `limit`; false while it is open and quiet.
  bool closed_within(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
      if (httplib_internals::readable_within(sock_, 0, 0)) {
        char buf[4096];
        if (httplib_internals::read_socket(sock_, buf, sizeof buf) <= 0) return true;
      } else if (limit.count() > 0) {
        std::this_thread::sleep_for(10ms);
      }
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }
  // The status line of each answer, in order, then "closed" when the server closed the
  // connection or "silent" when nothing more came within `quiet`; or, once `most` answers have
  // come, those alone.
  std::vector<std::string> answers(std::chrono::milliseconds quiet = 3s,
                                   std::size_t most = SIZE_MAX) {
    std::vector<std::string> out;
    for (;;) {
      // Whole answers first: a head, and the body its Content-Length states.
      for (auto end = got_.find("\r\n\r\n"); end != std::string::npos;
           end = got_.find("\r\n\r\n")) {
        const std::string head = got_.substr(0, end);
        std::size_t length = 0;
        const auto at = lower_ascii(head).find("\r\ncontent-length:");
        if (at != std::string::npos) length = std::stoul(head.substr(at + 17));
        if (got_.size() < end + 4 + length) break;
        out.push_back(head.substr(0, head.find("\r\n")));
        got_.erase(0, end + 4 + length);
        if (out.size() == most) return out;
      }
      if (!httplib_internals::readable_within(sock_, quiet.count() / 1000,
                                              (quiet.count() % 1000) * 1000)) {
        out.push_back("silent");
        return out;
      }
      char buf[4096];
      const ssize_t n = httplib_internals::read_socket(sock_, buf, sizeof buf);
      if (n <= 0) {
        out.push_back("closed");
        return out;
      }
      got_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  socket_t sock_;
  // What came after the answers told so far.
  std::string got_;
  bool connected_ = false;
};

// A body is refused before any of it is read unless its length is stated and within the
// limit, and a connection whose body was left unread ends with the answer: those bytes would
// otherwise be read as the next request.
TEST(ControlServer, RefusesABodyBeforeReadingItAndEndsItsConnection) {
  ServerOnThread server(control_routes());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  const std::string poll = "GET /api/poll HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string bytes;
    V answers;
  } cases[] = {
      {"a body in chunks",
       "POST /api/get_states HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n" + poll,
       {"HTTP/1.1 411 Length Required", "closed"}},
      {"a GET in chunks",
       "GET /api/poll HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n" +
           "2\r\n{}\r\n0\r\n\r\n",
       {"HTTP/1.1 411 Length Required", "closed"}},
      // Such a body ends only with the connection.
      {"a POST with no length",
       "POST /api/get_states HTTP/1.1\r\n" + host + "\r\n{}",
       {"HTTP/1.1 411 Length Required", "closed"}},
      // Refused from the head alone: not one byte of the body is sent.
      {"a stated length over the limit",
       "POST /api/get_states HTTP/1.1\r\n" + host + "Content-Length: 65537\r\n\r\n",
       {"HTTP/1.1 413 Payload Too Large", "closed"}},
      {"a stated length of 1 TB",
       "POST /api/get_states HTTP/1.1\r\n" + host + "Content-Length: 1000000000000\r\n\r\n",
       {"HTTP/1.1 413 Payload Too Large", "closed"}},
      {"a GET with a body that is a request",
       "GET /api/poll HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(poll.size()) +
           "\r\n\r\n" + poll,
       {"HTTP/1.1 413 Payload Too Large", "closed"}},
      {"a length that is not a number",
       "POST /api/get_states HTTP/1.1\r\n" + host + "Content-Length: 2x\r\n\r\n{}",
       {"HTTP/1.1 400 Bad Request", "closed"}},
      {"two lengths",
       "POST /api/get_states HTTP/1.1\r\n" + host +
           "Content-Length: 2\r\nContent-Length: 40\r\n\r\n{}",
       {"HTTP/1.1 400 Bad Request", "closed"}},
      // Refused for its method, its body unread: that body is not answered as a request.
      {"a refused POST whose body is a request",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(poll.size()) +
           "\r\n\r\n" + poll,
       {"HTTP/1.1 405 Method Not Allowed", "closed"}},
      {"a foreign POST whose body is a request",
       "POST /api/get_states HTTP/1.1\r\nHost: kestrune.example\r\nContent-Length: " +
           std::to_string(poll.size()) + "\r\n\r\n" + poll,
       {"HTTP/1.1 403 Forbidden", "closed"}},
      // What the page sends: the connection serves on.
      {"a stated length within the limit, then a poll",
       "POST /api/get_states HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}" + poll,
       {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK", "closed"}},
      {"a POST with an empty body, then a poll",
       "POST /api/get_states HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n" + poll,
       {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK", "closed"}},
  };
  for (const auto& c : cases) {
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.connected()) << c.name;
    conn.send(c.bytes);
    EXPECT_EQ(conn.answers(), c.answers) << c.name;
  }
}

// Routes are found by their exact path, whether the library read a body first or not; the
// query is no part of the path.
TEST(ControlServer, FindsEachRouteByItsExactPath) {
  ServerOnThread server(control_routes());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  const auto ask = [&](const std::string& line, const std::string& rest = "\r\n") {
    return line + " HTTP/1.1\r\n" + host + "Connection: close\r\n" + rest;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::string status;
  } cases[] = {
      {"the poll with its query", ask("GET /api/poll?since=0"), "HTTP/1.1 200 OK"},
      {"a path that only begins with a route's", ask("GET /api/polls"), "HTTP/1.1 404 Not Found"},
      {"a route's path and more", ask("GET /api/poll/"), "HTTP/1.1 404 Not Found"},
      {"a route's path in capitals", ask("GET /API/POLL"), "HTTP/1.1 404 Not Found"},
      {"a POST with a body", ask("POST /api/get_states", "Content-Length: 2\r\n\r\n{}"),
       "HTTP/1.1 200 OK"},
      {"a POST with an empty body", ask("POST /api/get_states", "Content-Length: 0\r\n\r\n"),
       "HTTP/1.1 200 OK"},
      {"an unknown path with a body", ask("POST /api/nothing", "Content-Length: 2\r\n\r\n{}"),
       "HTTP/1.1 404 Not Found"},
      {"an unknown path without one", ask("POST /api/nothing", "Content-Length: 0\r\n\r\n"),
       "HTTP/1.1 404 Not Found"},
  };
  for (const auto& c : cases) {
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.connected()) << c.name;
    conn.send(c.bytes);
    EXPECT_EQ(conn.answers(), (std::vector<std::string>{c.status, "closed"})) << c.name;
  }
  httplib::Client cli("127.0.0.1", server.port());
  auto head = cli.Head("/");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
}

// An answer's head waits for its body before it is sent, but an interim answer that the client
// waits for before it sends the body goes out at once.
TEST(ControlServer, AnswersAnExpectedContinueBeforeTheBodyComes) {
  ServerOnThread server(control_routes());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.connected());
  conn.send("POST /api/get_states HTTP/1.1\r\n" + host +
            "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  // Under Wine with the other tests running, an answer can take a second or more to come.
  EXPECT_EQ(conn.answers(10s, 1), (std::vector<std::string>{"HTTP/1.1 100 Continue"}));
  EXPECT_EQ(conn.answers(300ms), (std::vector<std::string>{"silent"}));
  conn.send("{}GET /api/poll HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  EXPECT_EQ(conn.answers(),
            (std::vector<std::string>{"HTTP/1.1 200 OK", "HTTP/1.1 200 OK", "closed"}));
}

// The thread that takes a connection serves it, the first one on the thread that runs the
// server, and another thread takes the next: a first answer waits for no other thread to start
// or to wake, nor for the job that the second thread runs first.
TEST(ControlServer, TheThreadThatTakesAConnectionServesIt) {
  std::mutex mu;
  std::vector<std::thread::id> served_by;
  const std::vector<Route> routes = {
      {"GET", "/who", [&](const httplib::Request&, httplib::Response& res) {
         std::lock_guard<std::mutex> lock(mu);
         served_by.push_back(std::this_thread::get_id());
         res.set_content("", "text/plain");
       }}};
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<std::thread::id> job_thread;
  ServerOnThread server(routes, [&job_thread, released] {
    job_thread.set_value(std::this_thread::get_id());
    released.wait();
  });
  const auto job_on = job_thread.get_future().get();
  httplib::Client first("127.0.0.1", server.port()), second("127.0.0.1", server.port());
  // The first connection stays open, and holds its thread.
  first.set_keep_alive(true);
  auto a = first.Get("/who");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  release.set_value();
  auto b = second.Get("/who");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 200);
  auto again = first.Get("/who");
  ASSERT_TRUE(again);
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(served_by.size(), 3u);
  EXPECT_EQ(served_by[0], server.thread_id());
  EXPECT_EQ(served_by[1], job_on);
  EXPECT_EQ(served_by[2], server.thread_id());
}

// Connections that trickle their requests, more of them than there are connection threads:
// each is closed 10 s after it was taken, and polls are answered all the while.
TEST(ControlServer, ConnectionsThatTrickleTheirRequestsDoNotKeepPollsOut) {
  ServerOnThread server(control_routes());
  const std::string request =
      "GET /api/poll HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n\r\n";
  constexpr int kSlow = 300;
  std::vector<std::unique_ptr<RawConnection>> slow;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(slow.back()->connected());
    slow.back()->send(request.substr(0, 1));
  }
  // A byte every 2 s on each connection, well within the read time-out between two, from a
  // thread of its own, so that a slow round of polls on a loaded machine cannot delay it.
  std::promise<void> done;
  auto sender = std::async(std::launch::async, [&, finished = done.get_future()] {
    for (std::size_t next = 1; next < request.size() - 4; ++next) {
      if (finished.wait_for(2s) == std::future_status::ready) return;
      for (auto& conn : slow) conn->send(request.substr(next, 1));
    }
  });
  std::vector<std::chrono::duration<double>> closed_after(kSlow);
  std::vector<double> poll_s;
  // Each must be closed once its 10 s are up; the rest of the time is room for a loaded machine
  // (under Wine beside a whole suite), and far short of the minute and more that the bytes last.
  const auto all_closed = [&] {
    return std::all_of(closed_after.begin(), closed_after.end(),
                       [](const auto& d) { return d.count() != 0; });
  };
  while (std::chrono::steady_clock::now() - start < 13s ||
         (!all_closed() && std::chrono::steady_clock::now() - start < 25s)) {
    const auto asked = std::chrono::steady_clock::now();
    httplib::Client cli("127.0.0.1", server.port());
    cli.set_connection_timeout(5s);
    // Under Wine the first poll waits while the 256 threads for the slow connections are made:
    // 3.5 to 5 s on a quiet machine. A poll kept out until the slow connections end would wait
    // their 10 s.
    cli.set_read_timeout(8s);
    auto r = cli.Get("/api/poll?since=0");
    poll_s.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
    EXPECT_TRUE(r) << "a poll got no answer " << poll_s.size()
                   << " polls in: " << httplib::to_string(r.error());
    if (r) {
      EXPECT_EQ(r->status, 200);
    }
    for (int i = 0; i < kSlow; ++i) {
      if (closed_after[i].count() == 0 && slow[i]->closed_within(0ms)) {
        closed_after[i] = std::chrono::steady_clock::now() - start;
      }
    }
    std::this_thread::sleep_for(200ms);
  }
  done.set_value();
  sender.get();
  int open = 0, early = 0;
  std::vector<double> lived;
  for (const auto& d : closed_after) {
    if (d.count() == 0) {
      ++open;
      continue;
    }
    if (d < 9s) ++early;
    lived.push_back(d.count());
  }
  std::sort(lived.begin(), lived.end());
  EXPECT_EQ(open, 0) << "connections still open 25 s after their first byte";
  // Only those given up to make room for polls go before their 10 s.
  EXPECT_LT(early, kSlow / 2) << "connections were closed long before their time";
  std::sort(poll_s.begin(), poll_s.end());
  std::printf("polls: %zu, slowest %.3f s, median %.3f s; closed early: %d", poll_s.size(),
              poll_s.back(), poll_s[poll_s.size() / 2], early);
  if (!lived.empty()) {
    std::printf(", closed after %.2f s at least, %.2f s median", lived[0], lived[lived.size() / 2]);
  }
  std::printf("\n");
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
  httplib_internals::close_socket(sock);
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

// An update, a way back and an installation hold one slot between them: while one runs, every
// other action on the product (stop and restart too) is refused with the text of what runs, the
// app counts as busy, and the outcome comes as the action's own event.
TEST(ControlServer, OneActionOnTheProductAtATime) {
  struct Case {
    const char* first;
    const char* refusal;
    const char* outcome;
  };
  const Case cases[] = {
      {"/api/update", "An update is already running.", kEventUpdated},
      {"/api/rollback", "An update is already running.", kEventUpdated},
      // Failed, so that the installation starts no refresher in this process.
      {"/api/install", "An installation is already running.", kEventFailed},
  };
  for (const auto& c : cases) {
    std::promise<void> release;
    auto may_end = release.get_future().share();
    auto held = [may_end](const Progress& progress) {
      progress("step");
      may_end.wait();
    };
    std::vector<Route> routes = update_routes(held, held);
    routes.push_back(install_route([held](const Progress& p, bool) {
      held(p);
      throw std::runtime_error("ended here");
    }));
    for (const auto& r : control_routes()) {
      if (std::string(r.path) == "/api/stop" || std::string(r.path) == "/api/restart") {
        routes.push_back(r);
      }
    }
    ServerOnThread server(routes);
    const std::size_t before = event_count();
    ASSERT_EQ(msg_of(server.post(c.first)), "") << c.first;
    for (const char* other :
         {"/api/update", "/api/rollback", "/api/install", "/api/stop", "/api/restart"}) {
      EXPECT_EQ(msg_of(server.post(other)), c.refusal) << c.first << " then " << other;
    }
    EXPECT_EQ(busy_count(), 1) << c.first;
    release.set_value();
    UiEvent outcome{"none", ""};
    for (auto until = std::chrono::steady_clock::now() + 10s;
         outcome.fn == "none" && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(5ms)) {
      for (const auto& e : events_since(static_cast<std::int64_t>(before)).events) {
        if (e.fn != kEventProgress) outcome = e;
      }
    }
    EXPECT_EQ(outcome.fn, c.outcome) << c.first;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         busy_count() != 0 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(busy_count(), 0) << c.first;
  }
}

// A page served while an installation, an update or a way back runs starts reading events at the
// action's first; one served once it has ended, after its outcome.
TEST(ControlServer, APageServedDuringAnActionStartsWithItsSteps) {
  for (const char* path : {"/api/install", "/api/update", "/api/rollback"}) {
    std::promise<void> release;
    auto may_end = release.get_future().share();
    std::promise<void> stepped;
    auto step_done = stepped.get_future();
    auto held = [may_end, &stepped](const Progress& progress) {
      progress("step");
      stepped.set_value();
      may_end.wait();
    };
    std::vector<Route> routes = update_routes(held, held);
    // Failed, so that the installation starts no refresher in this process.
    routes.push_back(install_route([held](const Progress& p, bool) {
      held(p);
      throw std::runtime_error("ended here");
    }));
    ServerOnThread server(routes);
    push(kEventPrereqResult, "{}");  // before the action: no page's news once it runs
    const std::size_t before = event_count();
    ASSERT_EQ(msg_of(server.post(path)), "") << path;
    ASSERT_EQ(step_done.wait_for(10s), std::future_status::ready) << path;
    EXPECT_EQ(page_start().from, before) << path;
    EXPECT_NE(index_page().find("var pollFrom = " + std::to_string(before) + ";"),
              std::string::npos)
        << path;
    release.set_value();
    for (auto until = std::chrono::steady_clock::now() + 10s;
         busy_count() != 0 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(busy_count(), 0) << path;
    const std::size_t after = event_count();
    EXPECT_EQ(after, before + 2) << path << ": its step and its outcome";
    EXPECT_EQ(page_start().from, after) << path;
  }
}

// An update that fails reports its text as `failed`, and frees the slot for the next action.
TEST(ControlServer, AFailedUpdateReportsAndFreesTheSlot) {
  std::atomic<int> calls{0};
  const std::vector<Route> routes = update_routes(
      [&](const Progress&) {
        ++calls;
        throw std::runtime_error("Image load failed: broken");
      },
      [&](const Progress&) { ++calls; });
  ServerOnThread server(routes);
  std::size_t before = event_count();
  ASSERT_EQ(msg_of(server.post("/api/update")), "");
  auto failed = [&](std::size_t from) {
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
      for (const auto& e : events_since(static_cast<std::int64_t>(from)).events) {
        if (e.fn == kEventFailed || e.fn == kEventUpdated) return e;
      }
    }
    return UiEvent{"none", ""};
  };
  const UiEvent first = failed(before);
  EXPECT_EQ(first.fn, kEventFailed);
  EXPECT_EQ(first.arg, "Image load failed: broken");
  for (auto until = std::chrono::steady_clock::now() + 10s;
       busy_count() != 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  before = event_count();
  ASSERT_EQ(msg_of(server.post("/api/rollback")), "");
  EXPECT_EQ(failed(before).fn, kEventUpdated);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace kestrune
