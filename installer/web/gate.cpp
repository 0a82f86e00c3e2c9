// The control server's gate: the checks every request passes before its route's handler, the
// workers that handlers run in, and the dispatch of a request to its route.
#include <httplib.h>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base.h"
#include "web/listener.h"
#include "web/web.h"

namespace kestrune {

namespace {

// At most kServerWorkers requests are handled at once; further ones wait for a free worker.
std::counting_semaphore<kServerWorkers> WORKERS{kServerWorkers};
// Stop and restart hold their worker while Docker answers, for minutes when it hangs. They may
// take only this many workers, so polls and snapshots always find one; further actions wait
// for their turn without holding a worker.
constexpr std::ptrdiff_t kActionWorkers = kServerWorkers - 2;
std::counting_semaphore<kActionWorkers> ACTION_WORKERS{kActionWorkers};
// Only an installation request's body is read; a larger one is refused before it is read, rather
// than held in memory.
constexpr std::size_t kMaxBodyBytes = 64 * 1024;

void reply_json(httplib::Response& res, const nlohmann::json& j) {
  res.body = json_text(j);
  res.set_header("Content-Type", "application/json");
}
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

// Runs a handler once a worker is free (one that waits on Docker, once an action worker is free
// first); no exception leaves it.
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
      reply_json(res, {{"msg", cut_keeping_cause(e.what(), 200)}});
    } catch (...) {
      res.status = 500;
      reply_json(res, {{"msg", "Internal error."}});
    }
    WORKERS.release();
    if (waits_on_docker) ACTION_WORKERS.release();
  };
}

// A route as it is served: its handler runs in a worker.
struct Served {
  std::string_view method;
  std::string_view path;
  Handler handler;
};

// The route of the request's exact path and method (HEAD is served by a GET route), or null.
const Served* route_for(const std::vector<Served>& table, const httplib::Request& req) {
  const std::string_view method = req.method == "HEAD" ? std::string_view("GET") : req.method;
  for (const Served& r : table) {
    if (r.path == req.path && r.method == method) return &r;
  }
  return nullptr;
}

// Answers 405 with Allow to a known path asked with a method it does not serve (HEAD counts as
// GET); OPTIONS is left to the library.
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

// The status that refuses a request for its body before any of it is read, or 0.
int body_refusal(const httplib::Request& req) {
  // The library reads the body of these methods, and of no other.
  const bool read = req.method == "POST" || req.method == "PUT" || req.method == "PATCH" ||
                    req.method == "DELETE" || req.method == "PRI";
  // A chunked body has no limit the library keeps to, nor has one without a Content-Length,
  // which runs until the connection ends.
  if (req.has_header("Transfer-Encoding")) return 411;
  const std::size_t stated = req.get_header_value_count("Content-Length");
  if (stated == 0) return read ? 411 : 0;
  const std::string& text = req.get_header_value("Content-Length");
  if (stated > 1 || text.empty() || text.size() > 18 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return 400;
  }
  const unsigned long long length = std::stoull(text);
  // A body the library leaves unread would be taken for the next request on the connection.
  if (length > (read ? kMaxBodyBytes : 0)) return 413;
  return 0;
}

}  // namespace

void add_routes(httplib::Server& svr, int port, const std::vector<Route>& routes) {
  svr.set_payload_max_length(kMaxBodyBytes);
  // Routes are found by their exact path, not by the library's patterns.
  auto table = std::make_shared<std::vector<Served>>();
  for (const auto& r : routes) {
    table->push_back(
        {r.method, r.path, in_worker(r.handler, r.waits_on_docker, r.keeps_app_running)});
  }
  // The library reads a POST's body only when a POST handler matches, so one takes every path,
  // registered when the first such POST comes.
  auto catch_all = std::make_shared<std::once_flag>();
  auto post_handler = [&svr, table, catch_all] {
    std::call_once(*catch_all, [&svr, &table] {
      svr.Post(".*", [table](const httplib::Request& req, httplib::Response& res) {
        if (const Served* r = route_for(*table, req)) {
          r->handler(req, res);
        } else {
          res.status = 404;
        }
      });
    });
  };
  svr.set_pre_routing_handler(
      [port, &routes, table, post_handler](const httplib::Request& req, httplib::Response& res) {
        const int refusal = body_refusal(req);
        // Whatever answers here, the body is not read: the connection ends with the answer.
        const bool has_body =
            req.has_header("Content-Length") &&
            req.get_header_value("Content-Length").find_first_not_of('0') != std::string::npos;
        const bool unread_body = refusal != 0 || has_body;
        auto handled = [&] {
          if (unread_body) {
            close_after_answer();
            res.set_header("Connection", "close");
          }
          return httplib::Server::HandlerResponse::Handled;
        };
        std::optional<std::string> origin;
        if (req.has_header("Origin")) origin = req.get_header_value("Origin");
        if (!request_allowed(req.method, req.get_header_value("Host"), origin, port)) {
          res.status = 403;
          reply_json(res, {{"msg", "Forbidden."}});
          return handled();
        }
        if (refusal != 0) {
          res.status = refusal;
          reply_json(res, {{"msg", refusal == 411   ? "A request body needs a Content-Length."
                                   : refusal == 413 ? "Request body too large."
                                                    : "Bad Content-Length."}});
          return handled();
        }
        if (method_not_allowed(routes, req, res)) return handled();
        // A request with a body is served once the library has read it.
        if (!has_body) {
          if (const Served* r = route_for(*table, req)) {
            r->handler(req, res);
            return httplib::Server::HandlerResponse::Handled;
          }
        }
        // Every POST left to the library is dispatched among its POST handlers.
        if (req.method == "POST") post_handler();
        return httplib::Server::HandlerResponse::Unhandled;
      });
}

}  // namespace kestrune
