#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base.h"
#include "container/container.h"

namespace kestrune {

namespace {

constexpr const char* kServiceName = "kestrune";
// What docker says when it has no Compose plugin: "docker: 'compose' is not a docker command."
constexpr std::string_view kComposeMissingText = "is not a docker command";
// Between passes while no docker events come in.
constexpr double kPollingPauseS = 3;
// Between passes while following docker events: for a change whose event was missed.
constexpr double kSafetyNetPauseS = 30;
// Before docker events is started again once it could not start or has ended.
constexpr double kEventsRetryPauseS = 30;
// A docker events child still running after this long is being followed; one that cannot reach
// the engine ends well before.
constexpr double kEventsSettleS = 1;
// The container actions after which Compose's listing may read otherwise. A health check is an
// exec, and each brings exec_create, exec_start and exec_die: with those, every check would
// wake the refresher. Docker matches "health_status" to each "health_status: ..." action.
constexpr const char* kStateActions[] = {"create",  "start",         "die",    "pause",
                                         "unpause", "health_status", "destroy"};

struct StatesCache {
  std::string state = "stopped";
  std::string engine = kEngineNotRunning;
  bool operator==(const StatesCache&) const = default;
};

std::mutex states_lock;
StatesCache states_cache;  // guarded by states_lock; replaced whole by the refresher
// Told of each change of states_cache; guarded by states_lock.
std::function<void()> states_changed;
std::atomic<bool> states_thread_started{false};

std::mutex project_lock;
std::optional<ComposeProject> project_published;  // guarded by project_lock

// The refresher's wake-up: it waits on refresh_wake for its pause or a request, whichever comes
// first, and tells waiters each time a pass has written the snapshot. All three values are
// guarded by refresh_lock, which is never held together with states_lock.
std::mutex refresh_lock;
std::condition_variable refresh_wake;
bool refresh_wanted = false;
std::uint64_t passes_begun = 0;
std::uint64_t passes_done = 0;
// How the refresher learns of changes: by docker events, which wake it, or by asking every few
// seconds. Unknown until the first docker events child has settled or ended, and asked every few
// seconds meanwhile.
enum class RefreshMode { unknown, polling, following };
RefreshMode refresh_mode = RefreshMode::unknown;  // guarded by refresh_lock

// A State or Health field as lower-case text; missing and empty values (null, false, 0, "", an
// empty array or object) give "", anything else that is not text cannot be relied on.
std::string field_text(const nlohmann::json& row, const char* name) {
  auto it = row.find(name);
  if (it == row.end()) return "";
  const auto& v = *it;
  if (v.is_string()) return lower_ascii(v.get<std::string>());
  if (v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v == 0) ||
      ((v.is_array() || v.is_object()) && v.empty())) {
    return "";
  }
  throw std::runtime_error(std::string("unexpected ") + name + " in the Compose listing");
}

std::string state_of_row(const nlohmann::json& row) {
  const std::string health = field_text(row, "Health");
  const std::string state = field_text(row, "State");
  if (health == "healthy") return "running";
  // A failing health check is a state of its own: "starting" would never end.
  if (state == "running" && health == "unhealthy") return "unhealthy";
  if (state == "running") return health.empty() ? "running" : "starting";
  return state.empty() ? "stopped" : state;
}

bool is_product_row(const nlohmann::json& row) {
  auto it = row.find("Service");
  return it != row.end() && it->is_string() && it->get<std::string>() == kServiceName;
}

// The state when `row` is the product service's row; nothing for another service's row.
std::optional<std::string> product_state(const nlohmann::json& row) {
  if (!row.is_object()) throw std::runtime_error("unexpected line in the Compose listing");
  if (!is_product_row(row)) return std::nullopt;
  return state_of_row(row);
}

// Traces why Compose's listing failed once per change of the cause, and once when it answers
// again; passes come every few seconds.
void trace_listing_failure(std::string& traced, const std::string& error) {
  if (error == traced) return;
  trace(error.empty() ? "listing: compose ps answers again" : "listing: " + error);
  traced = error;
}

// One pass: the service's state and the engine's, written whole. While the engine answers but
// Compose's listing fails, the state is not known: a product that runs must not read as stopped.
void refresh_once(StatesCache& last, std::string& traced_error) {
  StatesCache fresh = last;
  std::string error;
  try {
    ServiceState s = service_state(published_compose_project());
    fresh.state = s.state;
    error = s.error;
  } catch (...) {
    // A listing that cannot be relied on keeps the previous state.
  }
  try {
    fresh.engine = engine_state();
  } catch (...) {
    fresh.engine = kEngineNotRunning;
  }
  const bool engine_runs = fresh.engine == kEngineRunning;
  // A docker without its Compose plugin still answers for the engine; only Compose's listing
  // tells.
  if (engine_runs && lower_ascii(error).find(kComposeMissingText) != std::string::npos) {
    fresh.engine = kEngineNoCompose;
  } else if (!error.empty() && engine_runs) {
    fresh.state = "unknown";
  }
  try {
    trace_listing_failure(traced_error, error);
  } catch (...) {
  }
  bool changed;
  std::function<void()> tell;
  {
    std::lock_guard<std::mutex> lock(states_lock);
    changed = !(states_cache == fresh);
    states_cache = fresh;
    if (changed) tell = states_changed;
  }
  last = std::move(fresh);
  // Called outside the lock, which whoever is told takes again to read the snapshot.
  if (tell) {
    try {
      tell();
    } catch (...) {
    }
  }
}

void states_refresher() {
  StatesCache last;
  std::string traced_error;
  for (;;) {
    try {
      {
        std::lock_guard<std::mutex> lock(refresh_lock);
        refresh_wanted = false;
        ++passes_begun;
      }
      refresh_once(last, traced_error);
      std::unique_lock<std::mutex> lock(refresh_lock);
      passes_done = passes_begun;
      refresh_wake.notify_all();
      const double pause_s =
          refresh_mode == RefreshMode::following ? kSafetyNetPauseS : kPollingPauseS;
      refresh_wake.wait_for(lock, std::chrono::duration<double>(pause_s),
                            [] { return refresh_wanted; });
    } catch (...) {
      // Nothing stops the refresher; the next round tries again after its pause.
      try {
        std::this_thread::sleep_for(std::chrono::duration<double>(kPollingPauseS));
      } catch (...) {
      }
    }
  }
}

// docker events for the containers of the product's Compose project and the actions that can
// change their listing, one JSON object a line. Chosen by the project's name, not the
// working-folder label, which holds the folder spelt however the Compose that made the container
// was given it.
std::vector<std::string> events_command(const std::string& project) {
  std::vector<std::string> cmd = {"docker", "events", "--filter", "type=container"};
  cmd.push_back("--filter");
  cmd.push_back("label=com.docker.compose.project=" + project);
  for (const char* action : kStateActions) {
    cmd.push_back("--filter");
    cmd.push_back(std::string("event=") + action);
  }
  cmd.insert(cmd.end(), {"--format", "{{json .}}"});
  return cmd;
}

bool is_container_event(std::string_view line) {
  auto event = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!event.is_object()) return false;
  auto type = event.find("Type");
  return type != event.end() && type->is_string() && type->get<std::string>() == "container";
}

// Switches the refresher's pauses; a change is traced, and asks for a pass at once when it
// starts or ends following: a change may have come between the last pass and the switch.
void set_refresh_mode(RefreshMode mode, const std::string& why) {
  RefreshMode was;
  {
    std::lock_guard<std::mutex> lock(refresh_lock);
    was = refresh_mode;
    refresh_mode = mode;
    if (was != mode && (was == RefreshMode::following || mode == RefreshMode::following)) {
      refresh_wanted = true;
      refresh_wake.notify_all();
    }
  }
  if (was == mode) return;
  char pauses[96];
  if (mode == RefreshMode::following) {
    std::snprintf(pauses, sizeof pauses, "asking Compose on each event, else every %g s",
                  kSafetyNetPauseS);
  } else {
    std::snprintf(pauses, sizeof pauses, "asking Compose every %g s, docker events again in %g s",
                  kPollingPauseS, kEventsRetryPauseS);
  }
  trace("states: " + why + " -- " + pauses);
}

// One docker events child, for as long as it lasts: each event wakes the refresher as a stop or
// restart from the page does, so that a burst shares one pass and at most one more.
void follow_events(const std::string& project) {
  std::string unreliable;
  CommandResult r =
      follow_output(events_command(project), kEventsSettleS,
                    [&unreliable](const std::optional<std::string>& line) {
                      if (line) {
                        if (strip_ws(*line).empty()) return true;
                        if (!is_container_event(*line)) {
                          unreliable = "docker events wrote a line that is not a container event";
                          return false;
                        }
                        request_states_refresh();
                      }
                      set_refresh_mode(RefreshMode::following, "following docker events");
                      return true;
                    });
  set_refresh_mode(RefreshMode::polling,
                   unreliable.empty() ? failure_text("docker events", r) : unreliable);
}

void events_watcher() {
  // The project's name, asked once for each project published; while Compose cannot tell it,
  // nothing can be followed, and the refresher asks every few seconds as for a stream that
  // cannot be relied on.
  ComposeProject project;
  for (;;) {
    try {
      if (ComposeProject now = published_compose_project();
          project.name.empty() || now.folder != project.folder || now.files != project.files) {
        ProjectName asked = compose_project_name(now);
        project = std::move(now);
        project.name = asked.name;
        if (project.name.empty()) {
          set_refresh_mode(RefreshMode::polling, "docker events not started: " + asked.error);
        }
      }
      if (!project.name.empty()) follow_events(project.name);
    } catch (...) {
      // Nothing stops the watcher either; the refresher asks every few seconds meanwhile.
      try {
        set_refresh_mode(RefreshMode::polling, "docker events could not be followed");
      } catch (...) {
      }
    }
    try {
      std::this_thread::sleep_for(std::chrono::duration<double>(kEventsRetryPauseS));
    } catch (...) {
    }
  }
}

}  // namespace

std::string state_from_listing(const std::string& out) {
  for (const auto& raw : split_lines(out)) {
    auto line = strip_ws(raw);
    if (line.empty()) continue;
    auto parsed = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) continue;
    // Compose before v2.21 prints the whole listing as one array. The rows are looked at in
    // place: copying a value recurses once per level, and a deeply nested row could exhaust the
    // stack.
    if (parsed.is_array()) {
      for (const auto& row : parsed) {
        if (auto state = product_state(row)) return *state;
      }
    } else if (auto state = product_state(parsed)) {
      return *state;
    }
  }
  return "stopped";
}

ServiceState service_state(const ComposeProject& project) {
  CommandResult r = compose(project, {"ps", "--format", "json"});
  if (!r.ok()) return {"stopped", failure_text("compose ps", r)};
  return {state_from_listing(r.out), ""};
}

void publish_compose_project(ComposeProject project) {
  std::lock_guard<std::mutex> lock(project_lock);
  project_published = std::move(project);
}

ComposeProject published_compose_project() {
  {
    std::lock_guard<std::mutex> lock(project_lock);
    if (project_published) return *project_published;
  }
  return folder_project(app_dir());
}

void start_states_refresher() {
  if (states_thread_started.exchange(true)) return;
  std::thread(states_refresher).detach();
  std::thread(events_watcher).detach();
}

std::uint64_t request_states_refresh() {
  std::lock_guard<std::mutex> lock(refresh_lock);
  refresh_wanted = true;
  refresh_wake.notify_all();
  // A pass under way may have asked Compose before the caller's change: the next one answers.
  return passes_begun + 1;
}

bool wait_for_states_pass(std::uint64_t pass, double timeout_s) {
  if (!states_thread_started.load()) return false;
  std::unique_lock<std::mutex> lock(refresh_lock);
  return refresh_wake.wait_for(lock, std::chrono::duration<double>(timeout_s),
                               [pass] { return passes_done >= pass; });
}

void on_states_change(std::function<void()> changed) {
  std::lock_guard<std::mutex> lock(states_lock);
  states_changed = std::move(changed);
}

StatusSnapshot cached_states() {
  StatusSnapshot s;
  {
    std::lock_guard<std::mutex> lock(states_lock);
    s.state = states_cache.state;
    s.engine = states_cache.engine;
  }
  s.scheme = app_scheme();
  s.url = url_for_scheme(s.scheme);
  s.version = APP_VERSION;
  return s;
}

std::string snapshot_json(const StatusSnapshot& s) {
  nlohmann::json j = {{"state", s.state},
                      {"scheme", s.scheme},
                      {"url", s.url},
                      {"version", s.version},
                      {"engine", s.engine}};
  return json_text(j);
}

}  // namespace kestrune
