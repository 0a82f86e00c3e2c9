// The app ends itself 30 to 35 s after its last poll, and the exit watch never ends one that was
// never polled (the window walk does, a minute after its last launch).
#include <signal.h>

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

}  // namespace
}  // namespace kestrune::testing
