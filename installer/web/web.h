// The control web interface: event channel, page frame and pages, loopback server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Appends one event for every page; any thread.
void push(std::string fn, std::string arg);
// Adds `delta` to the busy count, which never goes below 0.
void busy(int delta);
// The busy count, read without the lock.
int busy_count();
// Stamps the last-poll time with the current wall-clock time.
void mark_poll();
// Seconds since the epoch of the last poll; nullopt before the first.
std::optional<double> last_poll_time();
// A poll's `since` value: sign and decimal digits within white space, saturating when too
// large; anything else is 0.
std::int64_t parse_since(std::string_view text);
// How many events have been pushed so far.
std::size_t event_count();
// The events from position `since` on (the last -since ones when negative) and the list length.
PollAnswer events_since(std::int64_t since);
// The JSON text of a poll answer.
std::string poll_answer_json(const PollAnswer& answer);

// --- Page frame and pages ---

// The page for "/": the set-up page until the product is installed, then the status page.
std::string index_page();

// --- Control server ---

inline constexpr int kServerWorkers = 8;

// Serves on 127.0.0.1:port until the process ends; returns false when it cannot listen.
bool run_server(int port);

}  // namespace kestrune
