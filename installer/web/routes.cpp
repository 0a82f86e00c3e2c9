// The control server's routes: the page, the poll, the snapshot, and the actions on the product
// with the slot that lets one run at a time.
#include <httplib.h>

#include <exception>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/base.h"
#include "container/container.h"
#include "setup/setup.h"
#include "web/web.h"

namespace kestrune {

std::string states_answer(const StatusSnapshot& states, const UpdateStatus& update, bool previous,
                          std::uint64_t backups) {
  auto j = nlohmann::json::parse(snapshot_json(states));
  j["update"] = {{"available", update.available},
                 {"version", update.version},
                 {"running_image", update.running_image},
                 {"running_version", update.running_version}};
  j["previous"] = previous;
  j["way_back"] = {{"line", previous ? update.way_back_line : ""}};
  j["backups"] = backups;
  return json_text(j);
}

namespace {

void set_body(httplib::Response& res, std::string body, const char* type) {
  res.body = std::move(body);
  res.set_header("Content-Type", type);
}

void reply_json(httplib::Response& res, const nlohmann::json& j) {
  set_body(res, json_text(j), "application/json");
}

void r_poll(const httplib::Request& req, httplib::Response& res) {
  mark_poll();
  auto since = parse_since(req.has_param("since") ? req.get_param_value("since") : "");
  set_body(res, poll_answer_json(events_since(since)), "application/json");
}

void r_get_states(const httplib::Request&, httplib::Response& res) {
  // Whether the way back's image is still there is the update check's to ask.
  UpdateStatus update = update_status();
  // The version that runs is the record's, which an update or a way back has just written.
  update.running_version = version_running(app_dir());
  set_body(res,
           states_answer(cached_states(), update, update.way_back, backups_stamp(app_dir())),
           "application/json");
}

// One Docker action on the product at a time: an installation, an update or a way back, or any
// number of stops and restarts. What runs is asked and taken under one brief lock.
enum class Action { none, installation, update, backup, restore, stop, recovery };
std::mutex action_lock;
Action action_running = Action::none;
int stops_running = 0;

// Set while the start has yet to put right what the last run left unfinished.
bool recovery_pending = false;
constexpr const char* kUnfinishedText =
    "What the last run of the app left unfinished is put right first, as soon as Docker answers.";

// Takes the action slot for `what`; the refusal's text when another action holds it.
std::string take_action(Action what) {
  std::lock_guard<std::mutex> lock(action_lock);
  if (action_running == Action::installation) return "An installation is already running.";
  if (action_running == Action::update) return "An update is already running.";
  if (action_running == Action::backup) return "A backup is already running.";
  if (action_running == Action::restore) return "A restore is already running.";
  if (action_running == Action::recovery) return kUnfinishedText;
  if (action_running == Action::stop && what != Action::stop) {
    return "Wait until the stop or restart has ended.";
  }
  // Nothing runs on what a killed app left half done until the start has put it right.
  if (what != Action::recovery && recovery_pending) return kUnfinishedText;
  action_running = what;
  if (what == Action::stop) ++stops_running;
  return "";
}

void end_action() {
  std::lock_guard<std::mutex> lock(action_lock);
  if (action_running == Action::stop && --stops_running > 0) return;
  action_running = Action::none;
}

// Holds the slot for a stop or restart while it lasts.
class StopSlot {
 public:
  StopSlot() : refusal_(take_action(Action::stop)) {
    if (refusal_.empty()) forget_kept_log();
  }
  ~StopSlot() {
    if (refusal_.empty()) end_action();
  }
  StopSlot(const StopSlot&) = delete;
  StopSlot& operator=(const StopSlot&) = delete;
  const std::string& refusal() const { return refusal_; }

 private:
  std::string refusal_;
};

// Failure texts of the actions are cut to this many characters.
constexpr std::size_t kOpenErrorCutChars = 120;
constexpr std::size_t kActionErrorCutChars = 200;

void reply_msg(httplib::Response& res, const std::string& msg) {
  reply_json(res, {{"msg", msg}});
}

void r_open(const httplib::Request&, httplib::Response& res) {
  try {
    // From a .env that Compose refuses no product has started, and the address cannot be read:
    // the user is told which line to correct.
    if (std::string problem = env_file_problem(app_dir()); !problem.empty()) {
      reply_msg(res, problem);
      return;
    }
    open_url_in_default_browser(app_url());
    reply_msg(res, "");
  } catch (const std::exception& e) {
    reply_msg(res, "Could not open browser: " + cut_keeping_cause(e.what(), kOpenErrorCutChars));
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
  const StopSlot slot;
  if (!slot.refusal().empty()) {
    reply_msg(res, slot.refusal());
    return;
  }
  // The files that started the container, not a release unpacked over them since.
  const ComposeProject project = compose_project_in_force(app_dir());
  publish_compose_project(project);
  CommandResult r = compose_down(project);
  refresh_states_after_action();
  reply_msg(res, r.ok() ? "" : "Stop failed: " + docker_error(r, kActionErrorCutChars));
}

void r_restart(const httplib::Request&, httplib::Response& res) {
  const StopSlot slot;
  if (!slot.refusal().empty()) {
    reply_msg(res, slot.refusal());
    return;
  }
  const ComposeProject project = compose_project_in_force(app_dir());
  publish_compose_project(project);
  // Nothing is taken down that could not start again from what the engine holds.
  const ComposeImages images = missing_compose_image(project);
  if (!images.error.empty()) {
    reply_msg(res, "Start failed: " + images.error);
    return;
  }
  if (!images.missing.empty()) {
    reply_msg(res, "The image " + images.missing +
                       " is not loaded: press Update to load this folder's images.");
    return;
  }
  compose_down(project);  // whatever it says, the start decides
  CommandResult r = compose(project, {"up", "-d", "--remove-orphans"});
  if (r.ok()) note_compose_files_ran(app_dir(), project);
  refresh_states_after_action();
  reply_msg(res, r.ok() ? "" : "Start failed: " + docker_error(r, kActionErrorCutChars));
}

// The product's log as the page shows it: its last lines, at most this many bytes of them.
constexpr std::size_t kLogTailBytes = 256 * 1024;

// The log is the product's own output and may hold any bytes: it is shown, never parsed.
void r_logs(const httplib::Request&, httplib::Response& res) {
  CommandResult r = compose(compose_project_in_force(app_dir()),
                            {"logs", "--no-color", "--tail", "200", "kestrune"}, Decoding::replace);
  nlohmann::json answer;
  if (r.ok()) {
    // Compose writes terminal codes into the log (an erase-line before every line); the page
    // shows text. They go before the tail is cut, so that the bound counts what is shown.
    answer = {{"msg", ""},
              {"text", tail_from_line_start(without_terminal_codes(r.out), kLogTailBytes)}};
  } else {
    answer = {{"msg", "Logs failed: " + docker_error(r, kActionErrorCutChars)}, {"text", ""}};
  }
  // The log of a version that did not start and was put back, until the next action.
  if (const KeptLog kept = kept_log(); !kept.version.empty()) {
    answer["kept"] = {{"version", kept.version},
                      {"text", tail_from_line_start(kept.text, kLogTailBytes)}};
  }
  reply_json(res, answer);
}

constexpr std::size_t kPrereqErrorCutChars = 200;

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
    const bool engine_runs = docker.engine == kEngineRunning;
    if (engine_runs && installation_clears(app_dir())) {
      const ProductData held = product_data_in_docker(app_dir());
      if (!held.error.empty()) trace("check: " + held.error);
      data = held.held || !held.error.empty();
    }
    result = {{"docker", engine_runs},
              {"tool", docker.tool},
              {"engine", docker.engine},
              {"images", images},
              {"data", data}};
  } catch (const std::exception& e) {
    result = {{"docker", false},
              {"tool", false},
              {"engine", kEngineNotRunning},
              {"images", false},
              {"data", false},
              {"error", cut_keeping_cause(e.what(), kPrereqErrorCutChars)}};
  } catch (...) {
    result = {{"docker", false}, {"tool", false}, {"engine", kEngineNotRunning},
              {"images", false}, {"data", false}, {"error", "unknown failure"}};
  }
  CHECKING.store(false);
  try {
    push(kEventPrereqResult, json_text(result));
  } catch (...) {
  }
}

// What an action's worker ends with: the outcome's event and its argument, or no event.
struct Outcome {
  const char* event = nullptr;
  std::string arg;
};
using Work = std::function<Outcome()>;

void action_worker(const Work& work) {
  try {
    try {
      const Outcome outcome = work();
      if (outcome.event) push_outcome(outcome.event, outcome.arg);
    } catch (const PutBackFailure& e) {
      push_outcome(kEventPutBack, e.what());
    } catch (const std::exception& e) {
      push_outcome(kEventFailed, e.what());
    }
  } catch (...) {
    // Not even the outcome could be recorded; the count below must still come down.
  }
  action_ended();
  // The container changed (or did not): the page's next snapshot says which, and whether the
  // folder's version is offered is decided again at once.
  request_states_refresh();
  request_update_check();
  end_action();
  busy(-1);
}

// Takes the slot for `what` and runs `work` on a thread of its own, its steps and outcome as
// page events; "" when it runs, else the text the page shows.
std::string start_action(Action what, const std::string& named, Work work) {
  if (auto refusal = take_action(what); !refusal.empty()) return refusal;
  forget_kept_log();
  // Counted as busy from here, so the process cannot end before the worker runs.
  busy(1);
  action_began();
  try {
    std::thread(action_worker, std::move(work)).detach();
    return "";
  } catch (const std::exception& e) {
    action_ended();
    end_action();
    busy(-1);
    return "Could not start the " + named + ": " + e.what();
  }
}

void progress_event(const std::string& m) {
  push(kEventProgress, m);
}

// An installed product's state, and whether its folder holds an update, are asked for from
// now on, whether or not a page is there to say so.
void start_installed_services() {
  start_states_refresher();
  start_update_checker();
}

void r_backups(const httplib::Request&, httplib::Response& res) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& b : list_backups(app_dir())) {
    nlohmann::json one = {{"name", b.name}, {"created", b.created}, {"version", b.version},
                          {"kind", b.kind}, {"bytes", b.bytes},     {"readable", b.readable}};
    if (!b.readable) one["why"] = b.why;
    list.push_back(std::move(one));
  }
  reply_json(res, {{"backups", list}, {"running", version_running(app_dir())}});
}

// The name a request's body gives ({"name": NAME}); "" when it gives none.
std::string named_in(const httplib::Request& req) {
  auto body = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  auto it = body.is_object() ? body.find("name") : body.end();
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

void r_delete_backup(const httplib::Request& req, httplib::Response& res) {
  // A backup being written or read must not go from under it.
  if (auto refusal = take_action(Action::backup); !refusal.empty()) {
    reply_msg(res, refusal);
    return;
  }
  try {
    delete_backup(app_dir(), named_in(req));
    reply_msg(res, "");
  } catch (const std::exception& e) {
    reply_msg(res, e.what());
  }
  end_action();
  request_states_refresh();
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
  start_installed_services();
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

}  // namespace

Route install_route(Installer install) {
  return {"POST", "/api/install", [install](const httplib::Request& req, httplib::Response& res) {
            const bool delete_data = deletes_data(req);
            reply_msg(res, start_action(Action::installation, "installation", [=] {
                        install(progress_event, delete_data);
                        start_installed_services();
                        return Outcome{kEventInstalled, ""};
                      }));
          }};
}

std::vector<Route> update_routes(Updater update, Updater roll_back) {
  const auto route = [](const char* path, Updater run, const char* named) {
    return Route{"POST", path, [run, named](const httplib::Request&, httplib::Response& res) {
                   reply_msg(res, start_action(Action::update, named, [run] {
                               run(progress_event);
                               return Outcome{kEventUpdated, ""};
                             }));
                 }};
  };
  return {route("/api/update", std::move(update), "update"),
          route("/api/rollback", std::move(roll_back), "way back")};
}

std::vector<Route> backup_routes(BackerUp backup, Restorer restore) {
  return {{.method = "POST",
           .path = "/api/restore",
           .handler =
               [restore](const httplib::Request& req, httplib::Response& res) {
                 const std::string name = named_in(req);
                 const bool delete_data = deletes_data(req);
                 // A name that is not a backup of the folder runs nothing.
                 try {
                   backup_path(app_dir(), name);
                 } catch (const std::exception& e) {
                   reply_msg(res, e.what());
                   return;
                 }
                 reply_msg(res, start_action(Action::restore, "restore", [=] {
                             const std::string outcome = restore(name, delete_data, progress_event);
                             // A restore that installed leaves an installed product.
                             start_installed_services();
                             return Outcome{kEventRestored, outcome};
                           }));
               }},
          {.method = "POST",
           .path = "/api/backup",
           .handler =
               [backup](const httplib::Request&, httplib::Response& res) {
                 reply_msg(res, start_action(Action::backup, "backup", [backup] {
                             return Outcome{kEventBackedUp, backup(progress_event)};
                           }));
               }},
          {.method = "GET", .path = "/api/backups", .handler = r_backups},
          {.method = "POST", .path = "/api/delete_backup", .handler = r_delete_backup}};
}

// How often the recovery asks again whether the engine answers, or the action slot is free.
constexpr auto kRecoveryRetry = std::chrono::seconds(2);

void start_recovery() {
  if (!backup_unfinished(app_dir()) && !update_unfinished(app_dir())) return;
  {
    std::lock_guard<std::mutex> lock(action_lock);
    recovery_pending = true;
  }
  const auto recover = [] {
    // After a reboot the engine may come up after the app: nothing is put right before it answers.
    bool told = false;
    while (!docker_ok()) {
      if (!told) trace("main: waiting for Docker to put right what the last run left unfinished");
      told = true;
      std::this_thread::sleep_for(kRecoveryRetry);
    }
    for (;;) {
      const std::string refusal = start_action(Action::recovery, "recovery", [] {
        // Whatever its outcome, the user's actions are taken again afterwards.
        struct Done {
          ~Done() {
            std::lock_guard<std::mutex> lock(action_lock);
            recovery_pending = false;
          }
        } done;
        finish_unfinished_backup(app_dir(), progress_event);
        if (!update_unfinished(app_dir())) return Outcome{};
        finish_unfinished_update(app_dir(), progress_event);
        return Outcome{kEventUpdated, ""};
      });
      if (refusal.empty()) return;
      std::this_thread::sleep_for(kRecoveryRetry);
    }
  };
  try {
    std::thread(recover).detach();
  } catch (const std::exception& e) {
    trace(std::string("main: cannot start putting right the last run: ") + e.what());
  }
}

const std::vector<Route>& control_routes() {
  static const std::vector<Route> table = [] {
    std::vector<Route> t = {
        {.method = "GET",
         .path = "/",
         .handler =
             [](const httplib::Request&, httplib::Response& res) {
               set_body(res, index_page(), "text/html; charset=utf-8");
             }},
        {.method = "GET", .path = "/api/poll", .handler = r_poll},
        {.method = "POST", .path = "/api/get_states", .handler = r_get_states},
        {.method = "POST", .path = "/api/open", .handler = r_open},
        {.method = "POST",
         .path = "/api/stop",
         .handler = r_stop,
         .waits_on_docker = true,
         .keeps_app_running = true},
        {.method = "POST",
         .path = "/api/restart",
         .handler = r_restart,
         .waits_on_docker = true,
         .keeps_app_running = true},
        {.method = "POST", .path = "/api/logs", .handler = r_logs, .waits_on_docker = true},
        {.method = "POST", .path = "/api/check_prereqs", .handler = r_check_prereqs},
        install_route(do_install),
        {.method = "POST", .path = "/api/finish", .handler = r_finish},
    };
    for (auto& r : update_routes([](const Progress& p) { update_product(app_dir(), p); },
                                 [](const Progress& p) { roll_back(app_dir(), p); })) {
      t.push_back(std::move(r));
    }
    for (auto& r : backup_routes(
             [](const Progress&p) { return make_backup(app_dir(), kBackupManual, p); },
             [](const std::string&name, bool delete_data, const Progress&p) {
               return needs_install() ? install_from_backup(app_dir(), name, p, delete_data)
                                      : restore_backup(app_dir(), name, p);
             })) {
      t.push_back(std::move(r));
    }
    return t;
  }();
  return table;
}

}  // namespace kestrune
