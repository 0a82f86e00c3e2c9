#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/base.h"
#include "container/container.h"

namespace kestrune {

namespace {

constexpr const char* kServiceName = "kestrune";
constexpr auto kRefreshPause = std::chrono::seconds(3);

struct StatesCache {
  std::string state = "stopped";
  bool engine = false;
};

std::mutex states_lock;
StatesCache states_cache;  // guarded by states_lock; replaced whole by the refresher
std::atomic<bool> states_thread_started{false};

// The refresher's wake-up: it waits on refresh_wake for its pause or a request, whichever comes
// first, and tells waiters each time a pass has written the snapshot. All three values are
// guarded by refresh_lock, which is never held together with states_lock.
std::mutex refresh_lock;
std::condition_variable refresh_wake;
bool refresh_wanted = false;
std::uint64_t passes_begun = 0;
std::uint64_t passes_done = 0;

// A State or Health field as lower-case text; missing and "empty" values (null, false, 0, "")
// give "", anything else that is not text cannot be relied on.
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

// One pass: the service's state and whether the engine answers, written whole.
void refresh_once(StatesCache& last) {
  StatesCache fresh = last;
  try {
    fresh.state = service_state();
  } catch (...) {
    // A listing that cannot be relied on keeps the previous state.
  }
  try {
    fresh.engine = engine_answers();
  } catch (...) {
    fresh.engine = false;
  }
  {
    std::lock_guard<std::mutex> lock(states_lock);
    states_cache = fresh;
  }
  last = std::move(fresh);
}

void states_refresher() {
  StatesCache last;
  for (;;) {
    try {
      {
        std::lock_guard<std::mutex> lock(refresh_lock);
        refresh_wanted = false;
        ++passes_begun;
      }
      refresh_once(last);
      std::unique_lock<std::mutex> lock(refresh_lock);
      passes_done = passes_begun;
      refresh_wake.notify_all();
      refresh_wake.wait_for(lock, kRefreshPause, [] { return refresh_wanted; });
    } catch (...) {
      // Nothing stops the refresher; the next round tries again after its pause.
      try {
        std::this_thread::sleep_for(kRefreshPause);
      } catch (...) {
      }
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
    // place: copying a deeply nested value would recurse once per level.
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

std::string service_state() {
  CommandResult r = compose({"ps", "--format", "json"}, kComposePsTimeoutS);
  if (r.rc != 0) return "stopped";
  return state_from_listing(r.out);
}

void start_states_refresher() {
  if (states_thread_started.exchange(true)) return;
  std::thread(states_refresher).detach();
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
