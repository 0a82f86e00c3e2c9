#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <semaphore>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/base.h"
#include "container/container.h"
#include "setup/setup.h"
#include "web/web.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#endif

namespace kestrune {

namespace {

// Connections, unlike requests, are not limited to the 8 workers: a browser keeps idle
// keep-alive connections open, and each one of them holds its thread while it waits.
constexpr std::size_t kMaxConnectionThreads = 256;
constexpr std::size_t kKeepAliveMaxRequests = 100000;

// One thread per open connection, grown on demand and reused.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_ && threads_.size() < kMaxConnectionThreads) {
      threads_.emplace_back([this] { work(); });
    } else {
      cv_.notify_one();
    }
  }

  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  void work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stop_ = false;
};

// At most kServerWorkers requests are handled at once; further ones wait for a free worker.
std::counting_semaphore<kServerWorkers> WORKERS{kServerWorkers};
// Stop and restart hold their worker while Docker answers, for minutes when it hangs. They may
// take only this many workers, so polls and snapshots always find one; further actions wait
// for their turn without holding a worker.
constexpr std::ptrdiff_t kActionWorkers = kServerWorkers - 2;
std::counting_semaphore<kActionWorkers> ACTION_WORKERS{kActionWorkers};
// Only an installation request's body is read; a larger one is refused rather than held in
// memory.
constexpr std::size_t kMaxBodyBytes = 64 * 1024;

void reply_json(httplib::Response& res, const nlohmann::json& j) {
  res.set_content(json_text(j), "application/json");
}

void r_poll(const httplib::Request& req, httplib::Response& res) {
  mark_poll();
  auto since = parse_since(req.has_param("since") ? req.get_param_value("since") : "");
  res.set_content(poll_answer_json(events_since(since)), "application/json");
}

void r_get_states(const httplib::Request&, httplib::Response& res) {
  res.set_content(snapshot_json(cached_states()), "application/json");
}

// Failure texts of the actions are cut to this many characters.
constexpr std::size_t kOpenErrorCutChars = 120;
constexpr std::size_t kActionErrorCutChars = 200;

void reply_msg(httplib::Response& res, const std::string& msg) {
  reply_json(res, {{"msg", msg}});
}

void r_open(const httplib::Request&, httplib::Response& res) {
  try {
    open_url_in_default_browser(app_url());
    reply_msg(res, "");
  } catch (const std::exception& e) {
    reply_msg(res, "Could not open browser: " + cut_chars(e.what(), kOpenErrorCutChars));
  }
}

// After a stop or restart the refresher takes a pass at once, and the answer waits until that
// pass has written the snapshot, so that the page's refresh on the answer shows the change. A
// pass takes well under a second; one slower than this no longer holds the answer back, and the
// page's regular refresh shows it.
constexpr double kActionRefreshWaitS = 10;

void refresh_states_after_action() {
  wait_for_states_pass(request_states_refresh(), kActionRefreshWaitS);
}

void r_stop(const httplib::Request&, httplib::Response& res) {
  CommandResult r = compose_down(kComposeDownTimeoutS);
  refresh_states_after_action();
  reply_msg(res, r.rc == 0 ? ""
                           : "Stop failed: " +
                                 cut_chars(without_progress_lines(r.err), kActionErrorCutChars));
}

void r_restart(const httplib::Request&, httplib::Response& res) {
  compose_down(kComposeDownTimeoutS);  // whatever it says, the start decides
  CommandResult r = compose({"up", "-d", "--remove-orphans"}, kComposeUpTimeoutS);
  refresh_states_after_action();
  reply_msg(res, r.rc == 0 ? ""
                           : "Start failed: " +
                                 cut_chars(without_progress_lines(r.err), kActionErrorCutChars));
}

// The product's log as the page shows it: its last lines, at most this many bytes of them.
constexpr std::size_t kLogTailBytes = 256 * 1024;

// The log is the product's own output and may hold any bytes: it is shown, never parsed.
void r_logs(const httplib::Request&, httplib::Response& res) {
  CommandResult r = compose({"logs", "--no-color", "--tail", "200", "kestrune"},
                            kComposeLogsTimeoutS, Decoding::replace);
  if (r.rc == 0) {
    // Compose writes terminal codes into the log (an erase-line before every line); the page
    // shows text. They go before the tail is cut, so that the bound counts what is shown.
    reply_json(res, {{"msg", ""},
                     {"text", tail_from_line_start(without_terminal_codes(r.out), kLogTailBytes)}});
  } else {
    reply_json(res, {{"msg", "Logs failed: " +
                                 cut_chars(without_progress_lines(r.err), kActionErrorCutChars)},
                     {"text", ""}});
  }
}

constexpr std::size_t kPrereqErrorCutChars = 200;

// Only one installation runs at a time: it writes the key pair and the environment file.
std::atomic<bool> INSTALLING{false};

// One prerequisite check at a time: its result reaches every page, so a request that comes
// while one runs needs none of its own.
std::atomic<bool> CHECKING{false};

void prerequisite_worker() {
  nlohmann::json result;
  try {
    const bool images = !image_archives(app_dir()).empty();
    const DockerCheck docker = check_docker();
    // Whether installing now would delete what Docker holds of the product; when Docker cannot
    // tell, the user is asked all the same.
    bool data = false;
    if (docker.engine && installation_clears(app_dir())) {
      const ProductData held = product_data_in_docker(app_dir());
      if (!held.error.empty()) trace("check: " + held.error);
      data = held.held || !held.error.empty();
    }
    result = {{"docker", docker.engine}, {"tool", docker.tool}, {"images", images}, {"data", data}};
  } catch (const std::exception& e) {
    result = {{"docker", false},
              {"tool", false},
              {"images", false},
              {"data", false},
              {"error", cut_chars(e.what(), kPrereqErrorCutChars)}};
  } catch (...) {
    result = {{"docker", false},
              {"tool", false},
              {"images", false},
              {"data", false},
              {"error", "unknown failure"}};
  }
  CHECKING.store(false);
  try {
    push(kEventPrereqResult, json_text(result));
  } catch (...) {
  }
}

void installation_worker(const Installer& install, bool delete_data) {
  try {
    try {
      install([](const std::string& m) { push(kEventProgress, m); }, delete_data);
      // The product's state is asked for from now on, whether or not a page is there to say so.
      start_states_refresher();
      push(kEventInstalled, "");
    } catch (const std::exception& e) {
      push(kEventFailed, e.what());
    }
  } catch (...) {
    // Not even the outcome could be recorded; the count below must still come down.
  }
  INSTALLING.store(false);
  busy(-1);
}

void r_check_prereqs(const httplib::Request&, httplib::Response& res) {
  if (CHECKING.exchange(true)) {
    reply_msg(res, "");
    return;
  }
  try {
    std::thread(prerequisite_worker).detach();
    reply_msg(res, "");
  } catch (const std::exception& e) {
    CHECKING.store(false);
    reply_msg(res, std::string("Could not start the check: ") + e.what());
  }
}

void r_finish(const httplib::Request&, httplib::Response& res) {
  start_states_refresher();
  reply_msg(res, "");
}

// Whether an installation request says that the user confirmed deleting what Docker holds of
// the product: {"deleteData": true}.
bool deletes_data(const httplib::Request& req) {
  auto body = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object()) return false;
  auto it = body.find("deleteData");
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

void r_install(const Installer& install, const httplib::Request& req, httplib::Response& res) {
  const bool delete_data = deletes_data(req);
  if (INSTALLING.exchange(true)) {
    reply_msg(res, "An installation is already running.");
    return;
  }
  // Counted as busy from here, so the process cannot end before the worker runs.
  busy(1);
  try {
    std::thread(installation_worker, install, delete_data).detach();
    reply_msg(res, "");
  } catch (const std::exception& e) {
    INSTALLING.store(false);
    busy(-1);
    reply_msg(res, std::string("Could not start the installation: ") + e.what());
  }
}

}  // namespace

Route install_route(Installer install) {
  return {"POST", "/api/install", [install](const httplib::Request& req, httplib::Response& res) {
            r_install(install, req, res);
          }};
}

const std::vector<Route>& control_routes() {
  static const std::vector<Route> table = {
      {"GET", "/",
       [](const httplib::Request&, httplib::Response& res) {
         res.set_content(index_page(), "text/html; charset=utf-8");
       }},
      {"GET", "/api/poll", r_poll},
      {"POST", "/api/get_states", r_get_states},
      {"POST", "/api/open", r_open},
      {"POST", "/api/stop", r_stop, true, true},
      {"POST", "/api/restart", r_restart, true, true},
      {"POST", "/api/logs", r_logs, true},
      {"POST", "/api/check_prereqs", r_check_prereqs},
      install_route(do_install),
      {"POST", "/api/finish", r_finish},
  };
  return table;
}

namespace {

// Counts as busy for its lifetime when `on`, whatever way the scope is left.
class BusyWhile {
 public:
  explicit BusyWhile(bool on) : on_(on) {
    if (on_) busy(1);
  }
  ~BusyWhile() {
    if (on_) busy(-1);
  }
  BusyWhile(const BusyWhile&) = delete;
  BusyWhile& operator=(const BusyWhile&) = delete;

 private:
  bool on_;
};

// Runs a handler in one of the workers; no exception leaves it.
Handler in_worker(Handler h, bool waits_on_docker, bool keeps_app_running) {
  return [h = std::move(h), waits_on_docker, keeps_app_running](const httplib::Request& req,
                                                                httplib::Response& res) {
    const BusyWhile counted(keeps_app_running);
    if (waits_on_docker) ACTION_WORKERS.acquire();
    WORKERS.acquire();
    try {
      h(req, res);
    } catch (const std::exception& e) {
      res.status = 500;
      reply_json(res, {{"msg", cut_chars(e.what(), 200)}});
    } catch (...) {
      res.status = 500;
      reply_json(res, {{"msg", "Internal error."}});
    }
    WORKERS.release();
    if (waits_on_docker) ACTION_WORKERS.release();
  };
}

// A known path asked with a method it does not serve; HEAD and OPTIONS get the library's handling.
bool method_not_allowed(const std::vector<Route>& routes, const httplib::Request& req,
                        httplib::Response& res) {
  if (req.method == "OPTIONS") return false;
  for (const auto& r : routes) {
    if (req.path != r.path) continue;
    if (req.method == r.method || (req.method == "HEAD" && std::string(r.method) == "GET")) {
      return false;
    }
    res.status = 405;
    res.set_header("Allow", std::string(r.method) == "GET" ? "GET, HEAD" : r.method);
    return true;
  }
  return false;
}

// The library listens with a backlog of 5, which drops connections when a browser or a load
// opens many at once; listening again on the bound socket raises it.
constexpr int kListenBacklog = 512;

void socket_options(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
#ifndef _WIN32
  ::fcntl(sock, F_SETFD, FD_CLOEXEC);
#endif
}

// Whether a request may be served: its Host must name the loopback address or localhost with
// our port, and a POST's Origin, when present, must be our own page's.
bool request_allowed(const std::string& method, const std::string& host,
                     const std::optional<std::string>& origin, int port) {
  const std::string suffix = ":" + std::to_string(port);
  const std::string h = lower_ascii(host);
  if (h != "127.0.0.1" + suffix && h != "localhost" + suffix) return false;
  if (method == "POST" && origin) {
    const std::string o = lower_ascii(*origin);
    if (o != "http://127.0.0.1" + suffix && o != "http://localhost" + suffix) return false;
  }
  return true;
}

}  // namespace

void add_routes(httplib::Server& svr, int port, const std::vector<Route>& routes) {
  svr.set_payload_max_length(kMaxBodyBytes);
  svr.set_pre_routing_handler([port, &routes](const httplib::Request& req, httplib::Response& res) {
    std::optional<std::string> origin;
    if (req.has_header("Origin")) origin = req.get_header_value("Origin");
    if (!request_allowed(req.method, req.get_header_value("Host"), origin, port)) {
      res.status = 403;
      reply_json(res, {{"msg", "Forbidden."}});
      return httplib::Server::HandlerResponse::Handled;
    }
    if (method_not_allowed(routes, req, res)) return httplib::Server::HandlerResponse::Handled;
    return httplib::Server::HandlerResponse::Unhandled;
  });
  for (const auto& r : routes) {
    if (std::string(r.method) == "GET") {
      svr.Get(r.path, in_worker(r.handler, r.waits_on_docker, r.keeps_app_running));
    } else {
      svr.Post(r.path, in_worker(r.handler, r.waits_on_docker, r.keeps_app_running));
    }
  }
}

bool run_server(const std::function<void(int port)>& on_listening) {
  // An installed product's state is asked for from the start; a first installation starts the
  // refresher once it has ended.
  if (!needs_install()) start_states_refresher();
  httplib::Server svr;
  svr.new_task_queue = [] { return new ConnectionThreads(); };
  svr.set_tcp_nodelay(true);
  svr.set_keep_alive_max_count(kKeepAliveMaxRequests);
  socket_t listening = INVALID_SOCKET;
  svr.set_socket_options([&listening](socket_t sock) {
    socket_options(sock);
    listening = sock;
  });
  const int port = svr.bind_to_any_port("127.0.0.1");
  if (port <= 0) return false;
  if (listening != INVALID_SOCKET) ::listen(listening, kListenBacklog);
  on_listening(port);
  add_routes(svr, port, control_routes());
  return svr.listen_after_bind();
}

}  // namespace kestrune
