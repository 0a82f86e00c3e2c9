// The status refresher and its docker events child, through the real binary and the docker
// double: what a real engine cannot be made to do on demand (garbage, a stream that ends at once,
// a burst of events). What Docker itself prints, and when, is checked in tests/engine/.
#include <signal.h>

#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app_process.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kFollowing =
    "states: following docker events -- asking Compose on each event, else every 30 s";
const std::string kPolling = " -- asking Compose every 3 s, docker events again in 30 s";

const json kEvent = {{"Type", "container"}, {"Action", "pause"}, {"id", "abc"}};

// An installed product whose double answers docker events as `events` says.
struct Installed {
  explicit Installed(const json& events) {
    write_file(folder.product / ".env", "TLS_DISABLE=\n");
    folder.docker.set_container("running", "healthy");
    if (!events.is_null()) folder.docker.behave("events", events);
  }

  int start(const std::map<std::string, std::string>& env = {}) {
    app = std::make_unique<AppProcess>(folder, env);
    port = app->wait_until_serving();
    return port;
  }

  std::string state() const {
    httplib::Client cli("127.0.0.1", port);
    auto res = cli.Post("/api/get_states");
    if (!res || res->status != 200) return "";
    return json::parse(res->body, nullptr, false).value("state", "");
  }

  // Waits for the snapshot to show `want`; true when it did within `limit`.
  bool shows(const std::string& want, std::chrono::milliseconds limit) const {
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
      if (state() == want) return true;
      std::this_thread::sleep_for(20ms);
    }
    return state() == want;
  }

  // The refresher's traced changes of mode, without their times.
  std::vector<std::string> modes() const { return folder.traced("states: "); }

  // Waits until `n` changes of mode are traced; returns them.
  std::vector<std::string> wait_for_modes(std::size_t n, std::chrono::seconds limit = 10s) const {
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline && modes().size() < n;) {
      std::this_thread::sleep_for(20ms);
    }
    return modes();
  }

  std::size_t ps_calls() const {
    std::size_t n = 0;
    for (const auto& argv : folder.docker.argvs()) {
      if (argv == std::vector<std::string>{"compose", "ps", "--format", "json"}) ++n;
    }
    return n;
  }

  std::vector<json> events_calls() const {
    std::vector<json> calls;
    for (const auto& c : folder.docker.calls()) {
      if (c["argv"].size() > 0 && c["argv"][0] == "events") calls.push_back(c);
    }
    return calls;
  }

  ProductFolder folder;
  std::unique_ptr<AppProcess> app;
  int port = 0;
};

// Gone, or a zombie that kill(0) still finds, within `limit`.
bool ends(long pid, std::chrono::milliseconds limit = 2s) {
  for (auto deadline = Clock::now() + limit;; std::this_thread::sleep_for(20ms)) {
    if (::kill(static_cast<pid_t>(pid), 0) != 0 ||
        read_file("/proc/" + std::to_string(pid) + "/stat").find(") Z") != std::string::npos) {
      return true;
    }
    if (Clock::now() >= deadline) return false;
  }
}

// docker events is asked for the containers of the product's Compose project, by the name
// Compose itself gives the project, asked once: not by the working-folder label, which holds the
// folder in whatever spelling the Compose that made the container was given. The double writes
// the events only for a filter that matches the container.
TEST(RefresherEvents, FollowsTheProductsContainersByTheirProjectsName) {
  struct Case {
    const char* name;
    json config;          // how compose config answers; null: the name of the product folder
    std::string project;  // the container's project and the filter's name
  } cases[] = {
      {"the folder's name", nullptr, "productfolder"},
      {"a name of the project's own",
       {{"stdout", json({{"name", "kestrune-prod"}, {"services", json::object()}}).dump()}},
       "kestrune-prod"},
  };
  for (const auto& c : cases) {
    // Made from a shell that sat in the folder in another letter case, as on Windows.
    Installed p(json{{"when_exists", "event"},
                     {"lines", {kEvent.dump()}},
                     {"project", c.project},
                     {"working_dir", "C:\\PRODUCT FOLDER"},
                     {"hang", true},
                     {"exit_after_s", 40}});
    if (!c.config.is_null()) p.folder.docker.behave("compose-config", c.config);
    ASSERT_GT(p.start(), 0);
    ASSERT_EQ(p.wait_for_modes(1), std::vector<std::string>{kFollowing}) << c.name;
    ASSERT_TRUE(p.shows("running", 5s)) << c.name;
    std::this_thread::sleep_for(1s);  // the pass that began the following is done
    auto calls = p.events_calls();
    ASSERT_EQ(calls.size(), 1u) << c.name;
    const std::vector<std::string> argv = calls[0]["argv"];
    auto has = [&argv](const std::vector<std::string>& pair) {
      return std::search(argv.begin(), argv.end(), pair.begin(), pair.end()) != argv.end();
    };
    EXPECT_TRUE(has({"--filter", "label=com.docker.compose.project=" + c.project}))
        << c.name << ": " << calls[0]["argv"].dump();
    EXPECT_TRUE(has({"--filter", "type=container"})) << c.name;
    EXPECT_TRUE(has({"--format", "{{json .}}"})) << c.name;
    EXPECT_EQ(calls[0]["fds"], json::array()) << c.name;

    // The container's event wakes the refresher, which would otherwise ask again only 30 s after
    // its last pass.
    p.folder.docker.set_container("paused");
    write_file(p.folder.docker.state() / "event", "");
    EXPECT_TRUE(p.shows("paused", 5s)) << c.name << ": the event did not reach the refresher";
    std::size_t configs = 0;
    for (const auto& argv : p.folder.docker.argvs()) {
      if (argv == std::vector<std::string>{"compose", "config", "--format", "json"}) ++configs;
    }
    EXPECT_EQ(configs, 1u) << c.name << ": the project's name is asked once";
  }
}

// A stream that cannot be relied on sends the refresher back to its 3 s passes, and the
// snapshot keeps following the container.
TEST(RefresherEvents, AStreamThatCannotBeReliedOnFallsBackToPolling) {
  const std::string daemon_down =
      "Cannot connect to the Docker daemon at unix:///x.sock. Is the docker daemon running?";
  const std::string not_event = "docker events wrote a line that is not a container event";
  const std::string no_config = "compose config failed (rc 1): open .env: permission denied";
  struct Case {
    const char* name;
    json events;
    std::vector<std::string> modes;
    bool killed;            // the app ended the child
    json config = nullptr;  // how compose config answers, when not as Compose does
    std::size_t children = 1;
  } cases[] = {
      {"cannot reach the engine",
       {{"rc", 1}, {"stderr", daemon_down + "\n"}},
       {"states: docker events failed (rc 1): " + daemon_down + kPolling},
       false},
      {"garbage at once",
       {{"stdout", "Error: garbage\n"}, {"hang", true}, {"exit_after_s", 60}},
       {"states: " + not_event + kPolling},
       true},
      // Held until the app follows the stream.
      {"garbage while followed",
       {{"when_exists", "followed"}, {"lines", {kEvent.dump(), "[1,2]"}}, {"exit_after_s", 60}},
       {kFollowing, "states: " + not_event + kPolling},
       true},
      {"another kind of event while followed",
       {{"when_exists", "followed"},
        {"lines", {R"({"Type":"network","Action":"connect"})"}},
        {"exit_after_s", 60}},
       {kFollowing, "states: " + not_event + kPolling},
       true},
      {"ends while followed",
       {{"exit_after_s", 2}, {"rc", 1}, {"stderr", "unexpected EOF\n"}},
       {kFollowing, "states: docker events failed (rc 1): unexpected EOF" + kPolling},
       false},
      // With no project's name there is nothing to follow.
      {"the project's name cannot be had",
       {{"hang", true}},
       {"states: docker events not started: " + no_config + kPolling},
       false,
       {{"rc", 1}, {"stderr", "open .env: permission denied\n"}},
       0},
  };
  // One app per case, all at once.
  std::vector<std::unique_ptr<Installed>> apps;
  for (const auto& c : cases) {
    apps.push_back(std::make_unique<Installed>(c.events));
    if (!c.config.is_null()) apps.back()->folder.docker.behave("compose-config", c.config);
    ASSERT_GT(apps.back()->start(), 0) << c.name;
  }
  for (std::size_t i = 0; i < apps.size(); ++i) {
    const auto& c = cases[i];
    auto& p = *apps[i];
    if (c.events.contains("when_exists")) {
      EXPECT_EQ(p.wait_for_modes(1), std::vector<std::string>{kFollowing}) << c.name;
      p.folder.docker.release(c.events["when_exists"]);
    }
    EXPECT_EQ(p.wait_for_modes(c.modes.size()), c.modes) << c.name;
    auto calls = p.events_calls();
    ASSERT_EQ(calls.size(), c.children) << c.name;
    if (c.killed) {
      EXPECT_TRUE(ends(calls[0]["pid"])) << c.name << ": the child was left running";
    }
    p.folder.docker.set_container("paused");
  }
  for (std::size_t i = 0; i < apps.size(); ++i) {
    // A pass every 3 s, not every 30 s.
    EXPECT_TRUE(apps[i]->shows("paused", 6s)) << cases[i].name;
  }
  // Then docker events again, 30 s after it ended.
  auto& first = *apps[0];
  for (auto deadline = Clock::now() + 40s;
       Clock::now() < deadline && first.events_calls().size() < 2;) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(first.events_calls().size(), 2u) << "docker events was not tried again";
  EXPECT_EQ(first.modes().size(), 1u) << "a failed retry is no change of mode";
}

// Each event wakes the refresher; a burst of them shares one pass and at most one more.
TEST(RefresherEvents, ABurstOfEventsGivesAtMostTwoPasses) {
  std::vector<std::string> burst(100, kEvent.dump());
  Installed p(json{{"when_exists", "burst"}, {"lines", burst}, {"hang", true}});
  ASSERT_GT(p.start(), 0);
  ASSERT_EQ(p.wait_for_modes(1), std::vector<std::string>{kFollowing});
  ASSERT_TRUE(p.shows("running", 5s));
  std::this_thread::sleep_for(1s);  // the pass that began the following is done

  const auto before = p.ps_calls();
  p.folder.docker.set_container("paused");
  write_file(p.folder.docker.state() / "burst", "");
  const auto sent = Clock::now();
  // Following, the refresher would otherwise ask again only 30 s after its last pass.
  EXPECT_TRUE(p.shows("paused", 5s)) << "the burst did not wake the refresher";
  std::this_thread::sleep_until(sent + 10s);
  const auto passes = p.ps_calls() - before;
  EXPECT_GE(passes, 1u);
  EXPECT_LE(passes, 2u);
}

// However the app ends, the docker events child ends too, though in a process group of its own
// and so out of reach of signals meant for the app: a SIGKILL leaves the app no say.
TEST(RefresherEvents, TheEventsChildEndsWithTheApp) {
  for (int sig : {SIGTERM, SIGKILL}) {
    Installed p(json{{"hang", true}, {"exit_after_s", 60}});
    ASSERT_GT(p.start(), 0);
    ASSERT_EQ(p.wait_for_modes(1), std::vector<std::string>{kFollowing});
    auto calls = p.events_calls();
    ASSERT_EQ(calls.size(), 1u);
    ::kill(p.app->pid(), sig);
    EXPECT_EQ(p.app->wait_exit(5s), 128 + sig);
    EXPECT_TRUE(ends(calls[0]["pid"])) << "docker events outlived the app after signal " << sig;
  }
}

}  // namespace
}  // namespace kestrune::testing
