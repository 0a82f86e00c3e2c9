// The app ends itself 30 to 35 s after its last poll, and never without a first poll.
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app_process.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;

TEST(ExitWatch, EndsAfterTheLastPollAndNotWithoutOne) {
  ProductFolder polled_folder, unpolled_folder;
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

  EXPECT_TRUE(unpolled.running()) << "a process that was never polled must stay";
}

}  // namespace
}  // namespace kestrune::testing
