// The control web interface: event channel, page frame and pages, loopback server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "container/container.h"
#include "setup/setup.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace kestrune {

// --- Event channel ---

struct UiEvent {
  std::string fn;
  std::string arg;
};

struct PollAnswer {
  std::size_t next = 0;
  std::vector<UiEvent> events;
};

// The page events, named once here and once in poll.js's handler table; the page ignores any
// other name.
inline constexpr const char* kEventPrereqResult = "prereqResult";
inline constexpr const char* kEventProgress = "progress";
inline constexpr const char* kEventInstalled = "installed";
inline constexpr const char* kEventFailed = "failed";
inline constexpr const char* kEventUpdated = "updated";
inline constexpr const char* kEventBackedUp = "backedUp";
inline constexpr const char* kEventRestored = "restored";
// The step under way failed, and the action goes on to put back what ran before it.
inline constexpr const char* kEventStepFailed = "stepFailed";
// The outcome of an update or a way back that failed and put back what ran before it.
inline constexpr const char* kEventPutBack = "putBack";
// The status snapshot changed; the page asks for it at once.
inline constexpr const char* kEventStates = "states";
inline constexpr const char* kPageEvents[] = {
    kEventPrereqResult, kEventProgress, kEventInstalled, kEventFailed,     kEventUpdated,
    kEventStates,       kEventBackedUp, kEventRestored,  kEventStepFailed, kEventPutBack};

// The events a poll can still get: the last this many. Their sequence numbers count every event
// since the process started.
inline constexpr std::size_t kEventWindow = 200;

// Appends one event for every page; any thread.
void push(std::string fn, std::string arg);
// An action whose steps and outcome are page events begins: a page served until its outcome
// starts with its steps. One at a time.
void action_began();
// Appends the action's outcome, which ends it: a page served from then on starts after it.
void push_outcome(std::string fn, std::string arg);
// Ends the action without an outcome event (none could be pushed); after push_outcome, nothing.
void action_ended();

// Where a page served now starts reading events (`from`: the first event of the action under
// way, or the end), and the end then (`served`: the events before it came before the page).
struct PageStart {
  std::size_t from = 0;
  std::size_t served = 0;
};
PageStart page_start();
// Adds `delta` to the busy count, which never goes below 0. Once polled, the count's return to 0
// stamps the last-poll time, so that the app waits for the page from the end of the work.
void busy(int delta);
// The busy count, read without the lock.
int busy_count();
// Stamps the last-poll time with the current wall-clock time.
void mark_poll();
// Seconds since the epoch of the last poll; nullopt before the first.
std::optional<double> last_poll_time();
// Waits at most `seconds` for the process's first poll, without waking before it comes;
// whether one has come.
bool wait_for_first_poll(double seconds);
// A poll's `since` value: sign and decimal digits within white space, saturating when too
// large; anything else is 0.
std::int64_t parse_since(std::string_view text);
// How many events have been pushed so far: the sequence number of the next.
std::size_t event_count();
// The events from sequence number `since` on (from the window's first when it has been trimmed
// away; the last -since ones when negative), and the sequence number of the next.
PollAnswer events_since(std::int64_t since);
// The JSON text of a poll answer.
std::string poll_answer_json(const PollAnswer& answer);

// --- Page frame and pages ---

// The page for "/": the set-up page until the product is installed, then the status page.
std::string index_page();

// --- Control server ---

inline constexpr int kServerWorkers = 8;

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Declared with named fields, so that each flag says what it is:
//   {.method = "POST", .path = "/api/stop", .handler = h, .waits_on_docker = true}
struct Route {
  const char* method;
  const char* path;
  Handler handler;
  bool waits_on_docker = false;
  // A Docker action of the page's: the app does not end from the moment one is taken, while it
  // waits for a worker and while it runs, until its answer is ready.
  bool keeps_app_running = false;
};

// Installs the product, reporting each stage; throws with the text the user sees. The flag
// says that the user confirmed deleting what Docker holds of the product.
using Installer = std::function<void(const Progress&, bool delete_data)>;

// Updates or goes back in the product folder, reporting each step; throws with the user's text.
using Updater = std::function<void(const Progress&)>;
// POST /api/update and POST /api/rollback: each runs its action on a thread of its own, its steps
// and outcome (`updated` or `failed`) as page events. One action at a time with installation,
// stop and restart: a request while another runs is refused with a message. The app does not end
// while one runs.
std::vector<Route> update_routes(Updater update, Updater roll_back);
// The snapshot's answer: the container's state, whether the folder holds an update, whether
// a way back from the last update exists (`previous`), and a number that changes whenever the
// list of backups does (`backups`).
std::string states_answer(const StatusSnapshot& states, const UpdateStatus& update,
                          bool previous = false, std::uint64_t backups = 0);
// Makes a backup in the product folder, reporting each step; returns the file's name, throws
// with the user's text.
using BackerUp = std::function<std::string(const Progress&)>;
// POST /api/backup: runs `backup` on a thread of its own, its steps and outcome (`backedUp` with
// the file's name, or `failed`) as page events, one action at a time with the others.
// GET /api/backups: the list. POST /api/delete_backup {"name": NAME}: deletes one.
// POST /api/restore {"name": NAME}: runs `restore` likewise (`restored` with the outcome's text,
// or `failed`); a name that is not a backup of the folder is refused before anything runs.
// The flag says that the user confirmed deleting what Docker holds of the product, for a
// restore that installs.
using Restorer =
    std::function<std::string(const std::string& name, bool delete_data, const Progress&)>;
std::vector<Route> backup_routes(BackerUp backup, Restorer restore);
// Puts right a backup, a restore, an update or a way back that a killed app left unfinished, once
// the engine answers: on a thread of its own, after the port is served, holding the action slot
// while it works, its steps and outcome as page events.
void start_recovery();

// The control server's routes: the page, the poll, the snapshot and the actions.
const std::vector<Route>& control_routes();
// POST /api/install: runs `install` on a thread of its own, its stages and outcome as page
// events; one installation at a time in the process, a further request is refused. A body of
// {"deleteData": true} passes the user's confirmation on. Once an installation has ended well,
// the status refresher runs.
Route install_route(Installer install);
// Registers `routes` on svr behind the checks: 403 for a request that request_allowed refuses;
// before any body is read, 411 for a body in chunks or a POST without a Content-Length, 413 for
// a stated length over 64 KB (over 0 for a GET); 405 for a known path with another method. Each
// handler runs in a worker, and an exception from it is a 500. `routes` must outlive svr.
void add_routes(httplib::Server& svr, int port, const std::vector<Route>& routes);
// Takes connections on svr's bound socket and serves svr's routes on them until stop_serving,
// then returns "" once every connection has closed. The thread that accepts a connection serves
// it while another accepts the next; the calling thread accepts the first, and `first_thread_job`,
// when given, runs on the second thread before it joins in (connections may wait for it, so it
// must be short). A connection is closed when it has sent no whole request within
// kRequestTimeoutS (10 s) of its acceptance or its previous answer, and, while every connection
// thread is taken, the one that has waited longest for a request head is closed for a new one. An
// accept() error that later calls may not share is passed over; any other stops the accepting
// and gives up every connection: `on_failure`, when given, gets its text on the thread that met
// it (and may end the process), and serve returns that text once the calling thread has no
// request left to answer, leaving the other threads running: the process must end next.
std::string serve(httplib::Server& svr, std::function<void()> first_thread_job = {},
                  std::function<void(const std::string&)> on_failure = {});
// Closes svr's listening socket, so that serve returns.
void stop_serving(httplib::Server& svr);
// Serves the control routes on a port of 127.0.0.1 that the system picks, until the process
// ends. As soon as the port accepts connections (they wait for their answer), `on_listening` gets
// it on this thread, so that whoever is told the port finds a listening server; then
// `beside_first_connection` gets it on another thread while this one accepts the first
// connection. Returns false when no port could be bound. When accepting fails for good (traced),
// `on_failure` runs on the thread that met it, no more connections are taken, and this returns
// false once this thread has no request left to answer. Either way other threads may still run,
// so the process must end at once. The launcher starts the app's services (the status
// refresher, the update check).
bool run_server(const std::function<void(int port)>& on_listening,
                std::function<void(int port)> beside_first_connection = {},
                std::function<void()> on_failure = {});

}  // namespace kestrune
