// The app ends itself 30 to 35 s after its last poll; the exit watch never ends one that was
// never polled (the window walk does, a minute after its last launch), and a Docker action that
// the page asked for holds it until it is done.
#include <signal.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app_process.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;

TEST(ExitWatch, EndsAfterTheLastPollAndNotWithoutOne) {
  ProductFolder polled_folder, unpolled_folder;
  // Installed, with a docker events child that would stay for a minute.
  write_file(polled_folder.product / ".env", "TLS_DISABLE=\n");
  polled_folder.docker.behave("events", {{"hang", true}, {"exit_after_s", 60}});
  AppProcess polled(polled_folder), unpolled(unpolled_folder);
  int port = polled.wait_until_serving();
  ASSERT_GT(port, 0);
  ASSERT_GT(unpolled.wait_until_serving(), 0);

  httplib::Client cli("127.0.0.1", port);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(cli.Get("/api/poll?since=0"));
    std::this_thread::sleep_for(1s);
  }
  ASSERT_TRUE(cli.Get("/api/poll?since=0"));
  auto last_poll = std::chrono::steady_clock::now();
  cli.stop();

  EXPECT_FALSE(polled.wait_exit(29s)) << "ended too early";
  auto status = polled.wait_exit(7s);
  auto waited = std::chrono::steady_clock::now() - last_poll;
  ASSERT_TRUE(status) << "still running 36 s after the last poll";
  EXPECT_EQ(*status, 0);
  EXPECT_GT(waited, 30s);
  EXPECT_NE(read_file(polled_folder.trace_file()).find("  exit-watch: UI closed, shutting down\n"),
            std::string::npos);

  EXPECT_TRUE(unpolled.running()) << "the exit watch ended a process that was never polled";

  // Its docker events child went with it.
  std::vector<long> events;
  for (const auto& c : polled_folder.docker.calls()) {
    if (c["argv"].size() > 0 && c["argv"][0] == "events") events.push_back(c["pid"]);
  }
  ASSERT_EQ(events.size(), 1u);
  const auto gone = [pid = events[0]] {
    return ::kill(static_cast<pid_t>(pid), 0) != 0 ||
           read_file("/proc/" + std::to_string(pid) + "/stat").find(") Z") != std::string::npos;
  };
  for (int i = 0; i < 100 && !gone(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(gone()) << "docker events outlived the app";
}

// The position of the first call from `from` on whose argv starts with `words`; -1 when none.
int call_from(const std::vector<std::vector<std::string>>& argvs, std::size_t from,
              const std::vector<std::string>& words) {
  for (std::size_t i = from; i < argvs.size(); ++i) {
    if (argvs[i].size() >= words.size() &&
        std::equal(words.begin(), words.end(), argvs[i].begin())) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// A restart whose stop takes longer than the app waits for a page goes through to its end
// although the page went away right after asking, and the app ends a full wait after it.
TEST(ExitWatch, ARestartRunsToItsEndAfterThePageHasGone) {
  ProductFolder folder;
  write_file(folder.product / ".env", "TLS_DISABLE=\n");
  folder.docker.set_container("running");
  folder.docker.behave("compose-down", {{"sleep_s", 40}});
  AppProcess app(folder);
  int port = app.wait_until_serving();
  ASSERT_GT(port, 0);
  {
    httplib::Client cli("127.0.0.1", port);
    ASSERT_TRUE(cli.Get("/api/poll?since=0"));
    // It asks, and is gone before the answer.
    cli.set_read_timeout(1, 0);
    EXPECT_FALSE(cli.Post("/api/restart", "{}", "application/json"));
  }

  // The restart is answered once the refresher's pass after the start has run.
  int up = -1, pass = -1;
  for (auto until = std::chrono::steady_clock::now() + 60s;
       pass < 0 && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
    ASSERT_TRUE(app.running()) << "ended in the middle of the restart";
    const auto argvs = folder.docker.argvs();
    if (up < 0) up = call_from(argvs, 0, {"compose", "up"});
    if (up >= 0) pass = call_from(argvs, static_cast<std::size_t>(up) + 1, {"compose", "ps"});
  }
  ASSERT_GE(pass, 0) << "the restart never started the container";
  const auto finished = std::chrono::steady_clock::now();
  EXPECT_NE(read_file(folder.docker.state() / "container.json").find("\"running\""),
            std::string::npos);

  EXPECT_FALSE(app.wait_exit(29s)) << "ended too early after the restart";
  auto status = app.wait_exit(std::chrono::duration_cast<std::chrono::milliseconds>(
      finished + 36s - std::chrono::steady_clock::now()));
  ASSERT_TRUE(status) << "still running 36 s after the restart";
  EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace kestrune::testing
