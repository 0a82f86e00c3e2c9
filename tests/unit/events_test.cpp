#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "web/web.h"

namespace kestrune {
namespace {

TEST(Since, ParsesSignedDecimalOrFallsBackToZero) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* text;
    std::int64_t value;
  } cases[] = {
      {"", 0},
      {"0", 0},
      {"7", 7},
      {"+7", 7},
      {"-3", -3},
      {"  12\t", 12},
      {"\xC2\xA0"
       "5\xE3\x80\x80",
       5},  // Unicode white space around
      {"abc", 0},
      {"1.5", 0},
      {"1e3", 0},
      {"0x10", 0},
      {"1 2", 0},
      {"+", 0},
      {"-", 0},
      {"--1", 0},
      {"+-1", 0},
      {"- 1", 0},
      {"1_000", 0},
      {"007", 7},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"99999999999999999999999999", kMax},
      {"-9223372036854775808", kMin},
      {"-99999999999999999999999999", kMin},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_since(c.text), c.value) << '"' << c.text << '"';
}

TEST(EventChannel, SliceByPosition) {
  // The event list belongs to the process: work relative to what earlier tests left in it.
  const std::size_t base = events_since(0).next;
  for (int i = 0; i < 5; ++i) push("progress", "step " + std::to_string(i));
  const std::size_t n = base + 5;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t since;
    std::size_t first;  // position of the first event returned; n for none
  } cases[] = {
      {0, 0},
      {static_cast<std::int64_t>(base) + 3, base + 3},
      {static_cast<std::int64_t>(n), n},
      {static_cast<std::int64_t>(n) + 10, n},
      {kMax, n},
      {-2, n - 2},
      {-static_cast<std::int64_t>(n) - 4, 0},
      {kMin, 0},
  };
  for (const auto& c : cases) {
    auto answer = events_since(c.since);
    EXPECT_EQ(answer.next, n) << c.since;
    ASSERT_EQ(answer.events.size(), n - c.first) << c.since;
    if (c.first < n && c.first >= base) {
      EXPECT_EQ(answer.events.front().arg, "step " + std::to_string(c.first - base)) << c.since;
    }
  }
  EXPECT_EQ(events_since(-1).events.at(0).fn, "progress");
}

TEST(EventChannel, ConcurrentPushesAllLandOnce) {
  const std::size_t base = events_since(0).next;
  // As many as the window keeps, so that every one of them can be seen.
  constexpr int kPerThread = static_cast<int>(kEventWindow / 2);
  std::atomic<bool> go{false};
  auto pusher = [&go](const char* who) {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kPerThread; ++i) push(who, std::to_string(i));
  };
  std::thread a(pusher, "a"), b(pusher, "b");
  go.store(true);
  a.join();
  b.join();
  auto answer = events_since(static_cast<std::int64_t>(base));
  EXPECT_EQ(answer.next, base + 2 * kPerThread);
  std::vector<int> next_of_a_b(2, 0);
  for (const auto& e : answer.events) {
    int& expected = next_of_a_b[e.fn == "a" ? 0 : 1];
    EXPECT_EQ(e.arg, std::to_string(expected));  // each pusher's events in its own order
    ++expected;
  }
  EXPECT_EQ(next_of_a_b, (std::vector<int>{kPerThread, kPerThread}));
}

// The list keeps its last kEventWindow events; sequence numbers go on counting every event, and a
// cursor from before the window gets what is left.
TEST(EventChannel, KeepsAWindowOfTheLastEventsNumberedFromTheStart) {
  const std::size_t base = events_since(0).next;
  constexpr std::size_t kPushed = kEventWindow + 50;
  for (std::size_t i = 0; i < kPushed; ++i) push("progress", "event " + std::to_string(base + i));
  const std::size_t end = base + kPushed;
  const std::size_t first = end - kEventWindow;  // the window's first event
  const auto at = [](std::size_t n) { return static_cast<std::int64_t>(n); };
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* name;
    std::int64_t since;
    std::size_t from;  // the number of the first event answered; `end` for none
  } cases[] = {
      {"the very start", 0, first},
      {"before the window", at(first) - 1, first},
      {"the window's first", at(first), first},
      {"inside the window", at(first) + 1, first + 1},
      {"the last event", at(end) - 1, end - 1},
      {"the end", at(end), end},
      {"after the end", at(end) + 10, end},
      {"the largest", kMax, end},
      {"the last three", -3, end - 3},
      {"more than the window holds, back", -at(kEventWindow) - 1, first},
      {"the smallest", kMin, first},
  };
  EXPECT_EQ(event_count(), end);
  for (const auto& c : cases) {
    const PollAnswer answer = events_since(c.since);
    EXPECT_EQ(answer.next, end) << c.name;
    ASSERT_EQ(answer.events.size(), end - c.from) << c.name;
    // The answer's first event is numbered next minus its length, as the page counts them.
    for (std::size_t i = 0; i < answer.events.size(); ++i) {
      ASSERT_EQ(answer.events[i].arg, "event " + std::to_string(c.from + i)) << c.name;
    }
  }
}

// A page starts reading events at the first of the action under way, or at the end when none
// runs: from the action's outcome on, what it did is no page's news.
TEST(EventChannel, APageStartsWithTheActionUnderWay) {
  push("prereqResult", "{}");
  const std::size_t idle = event_count();
  EXPECT_EQ(page_start().from, idle);
  EXPECT_EQ(page_start().served, idle);

  action_began();
  push("progress", "one");
  push("prereqResult", "{}");
  PageStart during = page_start();
  EXPECT_EQ(during.from, idle) << "the action's own steps, from its first";
  EXPECT_EQ(during.served, idle + 2);
  push_outcome("failed", "no");
  EXPECT_EQ(page_start().from, idle + 3) << "after the outcome";
  action_ended();
  EXPECT_EQ(page_start().from, idle + 3);

  // Without an outcome event, the end of the action ends it for pages all the same.
  action_began();
  push("progress", "two");
  action_ended();
  EXPECT_EQ(page_start().from, idle + 4);

  // An action longer than the window: its page gets what is left of it.
  action_began();
  for (std::size_t i = 0; i <= kEventWindow; ++i) push("progress", std::to_string(i));
  during = page_start();
  EXPECT_EQ(during.from, idle + 4);
  const PollAnswer answer = events_since(static_cast<std::int64_t>(during.from));
  ASSERT_EQ(answer.events.size(), kEventWindow);
  EXPECT_EQ(answer.events.front().arg, "1");
  EXPECT_EQ(answer.events.back().arg, std::to_string(kEventWindow));
  push_outcome("updated", "");
  EXPECT_EQ(page_start().from, event_count());
}

TEST(EventChannel, BusyCountNeverGoesBelowZero) {
  ASSERT_EQ(busy_count(), 0);
  busy(-1);
  EXPECT_EQ(busy_count(), 0);
  busy(1);
  busy(1);
  EXPECT_EQ(busy_count(), 2);
  busy(-1);
  busy(-1);
  busy(-1);
  EXPECT_EQ(busy_count(), 0);
}

TEST(EventChannel, PollAnswerJson) {
  PollAnswer a;
  a.next = 3;
  a.events = {{"failed", "Start failed: <b>\"x\"</b>"}};
  EXPECT_EQ(poll_answer_json(a),
            R"({"events":[{"arg":"Start failed: <b>\"x\"</b>","fn":"failed"}],"next":3})");
}

// The event names poll.js hands to the page's object are each page event's, and only those.
TEST(EventChannel, ThePageHandlesEachPageEventByName) {
  const std::string page = index_page();
  const std::string head = "var EVENTS = [";
  const auto list_at = page.find(head);
  ASSERT_NE(list_at, std::string::npos);
  const auto list_end = page.find("];", list_at);
  ASSERT_NE(list_end, std::string::npos);
  const std::string list = page.substr(list_at + head.size(), list_end - list_at - head.size());
  std::vector<std::string> names;
  for (auto open = list.find('\''); open != std::string::npos;) {
    const auto close = list.find('\'', open + 1);
    ASSERT_NE(close, std::string::npos) << list;
    names.push_back(list.substr(open + 1, close - open - 1));
    open = list.find('\'', close + 1);
  }
  std::vector<std::string> want(std::begin(kPageEvents), std::end(kPageEvents));
  std::sort(names.begin(), names.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want) << list;
}

TEST(EventChannel, LastPollIsUnsetUntilTheFirst) {
  EXPECT_FALSE(last_poll_time());
  mark_poll();
  ASSERT_TRUE(last_poll_time());
  using namespace std::chrono;
  double now = duration<double>(system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(*last_poll_time(), now, 5.0);
}

// The page that asked for some work may have closed while it ran: the end of the last work
// counts as its last poll, once there has been one, so that the app waits for a page from then.
TEST(EventChannel, TheEndOfTheLastWorkCountsAsAPoll) {
  ASSERT_EQ(busy_count(), 0);
  // The last-poll time lives for the process: the first half holds only where no other test of
  // this run has polled before (ctest runs each test in a process of its own).
  if (!last_poll_time()) {
    busy(1);
    busy(-1);
    EXPECT_FALSE(last_poll_time()) << "no page has polled yet";
  }

  mark_poll();
  const double polled = *last_poll_time();
  busy(1);
  busy(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  busy(-1);
  EXPECT_EQ(*last_poll_time(), polled) << "one of the two still runs";
  busy(-1);
  EXPECT_GE(*last_poll_time(), polled + 0.04);
  EXPECT_EQ(busy_count(), 0);
}

// The window walk waits for the first poll without waking before it: the poll wakes the waiter.
TEST(EventChannel, TheFirstPollWakesWhoWaitsForIt) {
  // As above: only where no other test of this run has polled before.
  if (last_poll_time()) GTEST_SKIP() << "a page polled earlier in this process";
  EXPECT_FALSE(wait_for_first_poll(0.05));
  auto seen = std::make_shared<std::promise<bool>>();
  auto polled = seen->get_future();
  // Left to run: without the wake-up it would wait its 10 minutes.
  std::thread([seen] { seen->set_value(wait_for_first_poll(600)); }).detach();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  mark_poll();
  ASSERT_EQ(polled.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(polled.get());
  EXPECT_TRUE(wait_for_first_poll(0));
}

}  // namespace
}  // namespace kestrune
