// The product's log for the status page, through the real binary and the docker double: what
// Compose answers, its failures and time-out, a long log's tail, and bytes that are not text.
#include <algorithm>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app_process.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Asks the running app for the product's log while the docker double plays the part of Compose.
// Constructing Installed writes the .env that makes the folder count as installed, start()
// launches the app and gives its port, and logs() sends the request. The double can be told how to
// answer before or after the start, as long as it is before the request.
struct Installed {
  Installed() { write_file(folder.product / ".env", "TLS_DISABLE=\n"); }
  int start() {
    app = std::make_unique<AppProcess>(folder);
    return app->wait_until_serving();
  }
  // Declared before app so that it is destroyed after it.
  ProductFolder folder;
  std::unique_ptr<AppProcess> app;
};

json logs(int port) {
  httplib::Client cli("127.0.0.1", port);
  // Longer than the app's own limit of 30 seconds, so a hanging log ends with the app's answer and
  // not with the client giving up.
  cli.set_read_timeout(60s);
  auto res = cli.Post("/api/logs", "{}", "application/json");
  // A null value stands for a failed request; callers check for an object or compare with the full
  // answer.
  if (!res || res->status != 200) return nullptr;
  return json::parse(res->body, nullptr, false);
}

TEST(Logs, AnswersWithComposesLogOrItsFailure) {
  struct Case {
    const char* name;
    json how;  // how the double answers compose logs
    json answer;
  } cases[] = {
      {"the log", json::object(),
       {{"msg", ""},
        {"text", "kestrune-1  | kestrune server starting\nkestrune-1  | serving on port 5009\n"}}},
      {"a failure, without Compose's progress lines",
       {{"rc", 1}, {"stderr", " Container x  Starting\nno such service: kestrune\n"}},
       {{"msg", "Logs failed: no such service: kestrune\n"}, {"text", ""}}},
      {"bytes that are not UTF-8", {{"stdout", "caf"}, {"invalid_bytes", true}},
       {{"msg", ""}, {"text", "caf\xEF\xBF\xBD\xEF\xBF\xBD caf\xEF\xBF\xBD\n"}}},
  };
  for (const auto& c : cases) {
    Installed p;
    int port = p.start();
    ASSERT_GT(port, 0);
    p.folder.docker.behave("compose-logs", c.how);
    EXPECT_EQ(logs(port), c.answer) << c.name;
    const std::vector<std::string> asked = {"compose", "logs", "--no-color", "--tail", "200",
                                            "kestrune"};
    auto argvs = p.folder.docker.argvs();
    // Counts this exact call, since the app asks Docker other things too.
    EXPECT_EQ(std::count(argvs.begin(), argvs.end(), asked), 1) << c.name;
  }
}

TEST(Logs, ALongLogGivesItsTailFromALineStart) {
  Installed p;
  std::string log;
  for (int i = 0; log.size() < 2 * 1024 * 1024; ++i) {
    log += "kestrune-1  | line " + std::to_string(i) + " \xC3\xBC" + std::string(40, 'x') + "\n";
  }
  p.folder.docker.behave("compose-logs", {{"stdout", log}});
  int port = p.start();
  ASSERT_GT(port, 0);
  json a = logs(port);
  ASSERT_TRUE(a.is_object());
  const std::string text = a["text"];
  EXPECT_LE(text.size(), 256u * 1024);
  // The 2 MiB log is cut to 256 KiB and then on to the next line start. That costs less than one
  // short line, so more than 255 KiB must remain.
  EXPECT_GT(text.size(), 255u * 1024);
  EXPECT_EQ(text.rfind("kestrune-1  | line ", 0), 0u) << text.substr(0, 80);
  EXPECT_EQ(log.substr(log.size() - text.size()), text) << "the log's very end";
}

TEST(Logs, AHangingLogTimesOutWhilePollsAnswer) {
  Installed p;
  p.folder.docker.behave("compose-logs", {{"hang", true}});
  int port = p.start();
  ASSERT_GT(port, 0);
  json answer;
  std::thread asking([&] { answer = logs(port); });
  httplib::Client cli("127.0.0.1", port);
  // A poll held up by the log request would fail after 2 s instead of waiting for it to end.
  cli.set_read_timeout(2s);
  for (int i = 0; i < 5; ++i) {
    auto res = cli.Get("/api/poll?since=0");
    EXPECT_TRUE(res && res->status == 200) << "poll " << i << " while the log hangs";
    std::this_thread::sleep_for(500ms);
  }
  // The thread writes answer by reference, so it may be read only after the join.
  asking.join();
  ASSERT_TRUE(answer.is_object());
  EXPECT_EQ(answer["msg"].get<std::string>().rfind("Logs failed: timed out after 30 seconds", 0),
            0u)
      << answer;
}

}  // namespace
}  // namespace kestrune::testing
