#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/base.h"
#include "web/web.h"

namespace kestrune {

namespace {

std::mutex EV_LOCK;
// Guarded by EV_LOCK: the last kEventWindow events, the first of them numbered FIRST_EVENT.
std::deque<UiEvent> EVENTS;
std::size_t FIRST_EVENT = 0;
// Guarded by EV_LOCK: the number of the first event of the action under way, if one runs.
std::optional<std::size_t> ACTION_FROM;
// Changed under EV_LOCK; atomic so that the exit watch (start_exit_watch) reads it without the
// lock.
std::atomic<int> BUSY{0};
// Wall-clock seconds of the last poll; negative until the first.
std::atomic<double> LAST_POLL{-1.0};
// Signalled by the first poll, for whoever waits for it.
std::mutex FIRST_POLL_LOCK;
std::condition_variable FIRST_POLL;

// Under EV_LOCK.
std::size_t end_of_events() {
  return FIRST_EVENT + EVENTS.size();
}

// Under EV_LOCK.
void append(std::string fn, std::string arg) {
  EVENTS.push_back({std::move(fn), std::move(arg)});
  if (EVENTS.size() > kEventWindow) {
    EVENTS.pop_front();
    ++FIRST_EVENT;
  }
}

}  // namespace

void push(std::string fn, std::string arg) {
  std::lock_guard<std::mutex> lock(EV_LOCK);
  append(std::move(fn), std::move(arg));
}

void action_began() {
  std::lock_guard<std::mutex> lock(EV_LOCK);
  ACTION_FROM = end_of_events();
}

void push_outcome(std::string fn, std::string arg) {
  std::lock_guard<std::mutex> lock(EV_LOCK);
  append(std::move(fn), std::move(arg));
  ACTION_FROM.reset();
}

void action_ended() {
  std::lock_guard<std::mutex> lock(EV_LOCK);
  ACTION_FROM.reset();
}

PageStart page_start() {
  std::lock_guard<std::mutex> lock(EV_LOCK);
  const std::size_t end = end_of_events();
  return {ACTION_FROM.value_or(end), end};
}

void busy(int delta) {
  std::lock_guard<std::mutex> lock(EV_LOCK);
  int next = BUSY.load() + delta;
  // The page that asked for the work may have closed while it ran. Stamped before the count
  // comes down, so that the exit watch, which reads the count first, never meets a zero count
  // with the time before the work.
  if (next <= 0 && delta < 0 && LAST_POLL.load() >= 0) mark_poll();
  BUSY.store(next < 0 ? 0 : next);
}

int busy_count() {
  return BUSY.load();
}

void mark_poll() {
  using namespace std::chrono;
  const double now = duration<double>(system_clock::now().time_since_epoch()).count();
  if (LAST_POLL.exchange(now) < 0) {
    // Taken and released between the stamp and the signal: a waiter either saw the stamp or
    // waits already.
    { std::lock_guard<std::mutex> lock(FIRST_POLL_LOCK); }
    FIRST_POLL.notify_all();
  }
}

bool wait_for_first_poll(double seconds) {
  std::unique_lock<std::mutex> lock(FIRST_POLL_LOCK);
  return FIRST_POLL.wait_for(lock, std::chrono::duration<double>(seconds),
                             [] { return LAST_POLL.load() >= 0; });
}

std::optional<double> last_poll_time() {
  double t = LAST_POLL.load();
  if (t < 0) return std::nullopt;
  return t;
}

std::int64_t parse_since(std::string_view text) {
  std::string_view s = strip_ws(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (ec == std::errc::result_out_of_range || magnitude > static_cast<std::uint64_t>(kMax)) {
    return negative ? std::numeric_limits<std::int64_t>::min() : kMax;
  }
  auto value = static_cast<std::int64_t>(magnitude);
  return negative ? -value : value;
}

std::size_t event_count() {
  std::lock_guard<std::mutex> lock(EV_LOCK);
  return end_of_events();
}

PollAnswer events_since(std::int64_t since) {
  std::lock_guard<std::mutex> lock(EV_LOCK);
  PollAnswer answer;
  const std::size_t kept = EVENTS.size();
  answer.next = end_of_events();
  // The position in EVENTS of the first event to send.
  std::size_t from;
  if (since >= 0) {
    // A cursor from before the window gets what is left, from its start.
    const auto at = static_cast<std::uint64_t>(since);
    from = at <= FIRST_EVENT   ? 0
           : at >= answer.next ? kept
                               : static_cast<std::size_t>(at) - FIRST_EVENT;
  } else {
    // -since would overflow for the smallest value; it is beyond any list length anyway.
    auto back = since == std::numeric_limits<std::int64_t>::min()
                    ? std::numeric_limits<std::uint64_t>::max()
                    : static_cast<std::uint64_t>(-since);
    from = back >= kept ? 0 : kept - static_cast<std::size_t>(back);
  }
  answer.events.assign(EVENTS.begin() + static_cast<std::ptrdiff_t>(from), EVENTS.end());
  return answer;
}

std::string poll_answer_json(const PollAnswer& answer) {
  nlohmann::json events = nlohmann::json::array();
  for (const auto& e : answer.events) events.push_back({{"fn", e.fn}, {"arg", e.arg}});
  nlohmann::json j = {{"next", answer.next}, {"events", std::move(events)}};
  return json_text(j);
}

}  // namespace kestrune
