#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "container/container.h"
#include "container/text.h"
#include "launcher/launcher.h"

namespace kestrune {

namespace {

constexpr const char* kServiceName = "kestrune";
constexpr auto kRefreshPause = std::chrono::seconds(3);

struct StatesCache {
  std::string state = "stopped";
};

std::mutex _states_lock;
StatesCache _states_cache;  // guarded by _states_lock; replaced whole by the refresher
std::atomic<bool> _states_thread_started{false};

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

void _states_refresher() {
  for (;;) {
    try {
      StatesCache fresh{service_state()};
      std::lock_guard<std::mutex> lock(_states_lock);
      _states_cache = std::move(fresh);
    } catch (...) {
      // Keep the previous state; the next round tries again.
    }
    std::this_thread::sleep_for(kRefreshPause);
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
  if (_states_thread_started.exchange(true)) return;
  std::thread(_states_refresher).detach();
}

StatusSnapshot cached_states() {
  StatusSnapshot s;
  {
    std::lock_guard<std::mutex> lock(_states_lock);
    s.state = _states_cache.state;
  }
  s.scheme = app_scheme();
  s.url = url_for_scheme(s.scheme);
  s.version = APP_VERSION;
  return s;
}

std::string snapshot_json(const StatusSnapshot& s) {
  nlohmann::json j = {
      {"state", s.state}, {"scheme", s.scheme}, {"url", s.url}, {"version", s.version}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kestrune
