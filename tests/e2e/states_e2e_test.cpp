// The status snapshot of an installed product, through the real binary and the docker double.
#include <algorithm>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app_process.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

json post_json(int port, const std::string& path) {
  httplib::Client cli("127.0.0.1", port);
  auto res = cli.Post(path);
  if (!res || res->status != 200) return nullptr;
  return json::parse(res->body, nullptr, false);
}

// Waits (up to `limit`) for the snapshot's `key` to become `want`; returns the last snapshot.
json wait_for_field(int port, const char* key, const json& want,
                    std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  json snap;
  do {
    snap = post_json(port, "/api/get_states");
    if (snap.is_object() && snap[key] == want) break;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return snap;
}

json wait_for_state(int port, const std::string& state, std::chrono::milliseconds limit = 10s) {
  return wait_for_field(port, "state", state, limit);
}

// How many times the double was called with exactly `argv`.
std::size_t calls_of(const DockerDouble& docker, const std::vector<std::string>& argv) {
  const auto argvs = docker.argvs();
  return static_cast<std::size_t>(std::count(argvs.begin(), argvs.end(), argv));
}

std::size_t ps_calls(const DockerDouble& docker) {
  return calls_of(docker, {"compose", "ps", "--format", "json"});
}

struct Installed {
  Installed() {
    write_file(folder.product / ".env", "TLS_DISABLE=\n");
    write_file(folder.product / "__version__.txt", "version = '2.3.1'\n");
  }
  int start() {
    app = std::make_unique<AppProcess>(folder);
    return app->wait_until_serving();
  }
  ProductFolder folder;
  std::unique_ptr<AppProcess> app;
};

TEST(States, SnapshotFollowsTheContainer) {
  Installed p;
  p.folder.docker.set_container("running", "healthy");
  int port = p.start();
  ASSERT_GT(port, 0);
  json running = wait_for_state(port, "running");
  // A number that changes with the list of backups.
  EXPECT_TRUE(running["backups"].is_number_unsigned()) << running;
  running.erase("backups");
  EXPECT_EQ(running, json({{"state", "running"},
                           {"scheme", "https"},
                           {"url", "https://localhost:5009"},
                           {"version", "2.3.1"},
                           {"engine", "running"},
                           {"update",
                            {{"available", false},
                             {"version", "2.3.1"},
                             {"running_image", ""},
                             {"running_version", "2.3.1"}}},
                           {"previous", false},
                           {"way_back", {{"line", ""}}}}));
  p.folder.docker.set_container("exited");
  EXPECT_EQ(wait_for_state(port, "exited")["state"], "exited");
  p.folder.docker.remove_container();
  EXPECT_EQ(wait_for_state(port, "stopped")["state"], "stopped");

  replace_file(p.folder.product / ".env", "TLS_DISABLE=1  \n");
  auto snap = post_json(port, "/api/get_states");
  EXPECT_EQ(snap["scheme"], "http");
  EXPECT_EQ(snap["url"], "http://localhost:5009");

  // Compose ran in the product folder, and nothing of the app's reached it.
  auto calls = p.folder.docker.calls();
  ASSERT_FALSE(calls.empty());
  for (const auto& c : calls) {
    EXPECT_EQ(c["cwd"], std::filesystem::canonical(p.folder.product).string());
    EXPECT_EQ(c["fds"], json::array()) << "descriptors leaked into docker";
  }
}

// With PATH holding nothing but the app's own folder, the docker program taken away reads as not
// installed, and put back as running.
TEST(States, WithoutTheDockerProgramTheEngineReadsNotInstalled) {
  Installed p;
  p.folder.docker.set_container("running");
  p.app = std::make_unique<AppProcess>(
      p.folder, std::map<std::string, std::string>{{"PATH", p.folder.bin.string()}});
  const int port = p.app->wait_until_serving();
  ASSERT_GT(port, 0);
  ASSERT_EQ(wait_for_field(port, "engine", "running")["engine"], "running");
  const auto docker = p.folder.bin / "docker";
  const auto away = p.folder.bin / "docker.away";
  std::filesystem::rename(docker, away);
  EXPECT_EQ(wait_for_field(port, "engine", "not-installed")["engine"], "not-installed");
  std::filesystem::rename(away, docker);
  EXPECT_EQ(wait_for_field(port, "engine", "running")["engine"], "running");
}

// Starts `n` installed apps side by side, each with an exited container; returns their ports
// (0 for one that did not serve).
std::vector<int> start_exited(std::vector<std::unique_ptr<Installed>>& apps, std::size_t n) {
  std::vector<int> ports;
  for (std::size_t i = 0; i < n; ++i) {
    apps.push_back(std::make_unique<Installed>());
    apps.back()->folder.docker.set_container("exited");
    ports.push_back(apps.back()->start());
  }
  return ports;
}

TEST(States, ListingFormsThroughTheDouble) {
  struct Case {
    const char* name;
    json ps;  // how the double answers compose ps
    const char* state;
  } cases[] = {
      {"array form of older Compose", {{"ps_array", true}}, "running"},
      {"health starting",
       {{"stdout", R"({"Service":"kestrune","State":"running","Health":"starting"})"}},
       "starting"},
      // The engine answers all the same: what runs is not known.
      {"compose ps fails", {{"rc", 1}, {"stderr", "permission denied"}}, "unknown"},
      // A listing that is not text fails the command as the runner reads it.
      {"invalid bytes", {{"invalid_bytes", true}}, "unknown"},
  };
  // One app per case, all at once: each first shows the plain listing's "exited", then the
  // state that follows from the case's answer.
  std::vector<std::unique_ptr<Installed>> apps;
  const std::vector<int> ports = start_exited(apps, std::size(cases));
  for (int port : ports) ASSERT_GT(port, 0);
  for (std::size_t i = 0; i < apps.size(); ++i) {
    ASSERT_EQ(wait_for_state(ports[i], "exited")["state"], "exited");
    apps[i]->folder.docker.set_container("running");
    apps[i]->folder.docker.behave("compose-ps", cases[i].ps);
  }
  for (std::size_t i = 0; i < apps.size(); ++i) {
    EXPECT_EQ(wait_for_state(ports[i], cases[i].state)["state"], cases[i].state) << cases[i].name;
  }
}

json wait_for_engine(int port, const std::string& engine, std::chrono::milliseconds limit = 10s) {
  return wait_for_field(port, "engine", engine, limit);
}

std::size_t engine_calls(const DockerDouble& docker) {
  return calls_of(docker, {"version", "--format", "{{.Server.Version}} {{.Server.Os}}"});
}

TEST(States, EachPassAsksTheEngine) {
  struct Case {
    const char* name;
    const char* command;  // the double's behaviour that the case changes
    json how;
    const char* engine;  // the snapshot's word for it
  } cases[] = {
      {"the daemon cannot be reached",
       "engine",
       {{"rc", 1}, {"stdout", "\n"}, {"stderr", "Cannot connect to the Docker daemon"}},
       "not-running"},
      {"an answer without a version", "engine", {{"stdout", " \n"}}, "not-running"},
      {"Docker Desktop starting",
       "engine",
       {{"rc", 1},
        {"stderr", "request returned 500 Internal Server Error for API route and version x"}},
       "starting"},
      {"no access",
       "engine",
       {{"rc", 1}, {"stderr", "permission denied while trying to connect to the Docker daemon"}},
       "no-access"},
      {"Windows containers", "engine", {{"stdout", "27.4.0 windows\n"}}, "windows-containers"},
      // Only Compose's listing tells that the plugin has gone.
      {"no Compose plugin",
       "compose-ps",
       {{"rc", 1}, {"stderr", "docker: 'compose' is not a docker command.\nSee 'docker --help'\n"}},
       "no-compose"},
  };
  // One app per case, all at once: each first sees the engine answer, then the case's answer,
  // then the engine again; the container's state is reported beside it throughout.
  std::vector<std::unique_ptr<Installed>> apps;
  const std::vector<int> ports = start_exited(apps, std::size(cases));
  for (int port : ports) ASSERT_GT(port, 0);
  for (std::size_t i = 0; i < apps.size(); ++i) {
    json snap = wait_for_engine(ports[i], "running");
    EXPECT_EQ(snap["engine"], "running") << cases[i].name;
    EXPECT_EQ(snap["state"], "exited") << cases[i].name;
    apps[i]->folder.docker.behave(cases[i].command, cases[i].how);
  }
  for (std::size_t i = 0; i < apps.size(); ++i) {
    json snap = wait_for_engine(ports[i], cases[i].engine);
    EXPECT_EQ(snap["engine"], cases[i].engine) << cases[i].name;
    if (std::string(cases[i].command) == "engine") {
      EXPECT_EQ(snap["state"], "exited") << cases[i].name;
    }
    apps[i]->folder.docker.normal(cases[i].command);
  }
  for (std::size_t i = 0; i < apps.size(); ++i) {
    EXPECT_EQ(wait_for_engine(ports[i], "running")["engine"], "running") << cases[i].name;
    // One engine query per Compose query: every pass asks both.
    auto ps = ps_calls(apps[i]->folder.docker);
    auto engine = engine_calls(apps[i]->folder.docker);
    EXPECT_LE(engine > ps ? engine - ps : ps - engine, 1u) << cases[i].name;
  }
}

// A stop or restart answers only once the refresher has taken a pass after Docker's answer, so
// the snapshot asked right after it already shows the change.
TEST(States, AStopOrRestartAnswersWithTheSnapshotAlreadyFresh) {
  struct Case {
    const char* path;
    const char* before;  // the container's state before the action
    const char* after;   // the snapshot's state right after the answer
  } cases[] = {
      {"/api/stop", "running", "stopped"},
      {"/api/restart", "exited", "running"},
  };
  Installed p;
  // A slow listing: a pass that happens to fall between Docker's answer and the snapshot
  // request cannot explain a fresh snapshot.
  p.folder.docker.behave("compose-ps", {{"sleep_s", 0.3}});
  int port = p.start();
  ASSERT_GT(port, 0);
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      p.folder.docker.set_container(c.before);
      ASSERT_EQ(wait_for_state(port, c.before)["state"], c.before) << c.path;
      json answer = post_json(port, c.path);
      ASSERT_TRUE(answer.is_object()) << c.path;
      EXPECT_EQ(answer["msg"], "") << c.path;
      EXPECT_EQ(post_json(port, "/api/get_states")["state"], c.after) << c.path << " " << round;
    }
  }
}

// Restart takes the container down only when the engine holds every image the compose files
// name, so that the start after it needs nothing from a registry; the start says --pull never.
TEST(States, ARestartNeedingAnImageTheEngineLacksTouchesNothing) {
  using V = std::vector<std::string>;
  const std::string daemon_down = "Cannot connect to the Docker daemon at unix:///x.sock.";
  const V inspect_latest = {"image", "inspect", "--format", "{{.Id}}", "kestrune/server:latest"};
  const V inspect_new = {"image", "inspect", "--format", "{{.Id}}", "kestrune/server:2.0"};
  const V down = {"compose", "down", "--remove-orphans"};
  const V up = {"compose", "up", "--pull", "never", "-d", "--remove-orphans"};
  const struct {
    const char* name;
    std::string held;        // image-ids.json
    nlohmann::json inspect;  // how image inspect answers, null as the double does
    std::string msg;
    std::vector<V> calls;  // beside the refresher's
    const char* after;     // the container's state afterwards
  } cases[] = {
      {"both held",
       R"({"kestrune/server:latest":"sha256:1","kestrune/server:2.0":"sha256:2"})",
       nullptr,
       "",
       {inspect_latest, inspect_new, down, up},
       "running"},
      {"the new tag not loaded",
       R"({"kestrune/server:latest":"sha256:1"})",
       nullptr,
       "The image kestrune/server:2.0 is not loaded: press Update to load this folder's images.",
       {inspect_latest, inspect_new},
       "exited"},
      {"the engine cannot tell",
       "{}",
       {{"rc", 1}, {"stderr", daemon_down + "\n"}},
       "Start failed: " + daemon_down,
       {inspect_latest},
       "exited"},
  };
  Installed p;
  // The folder's compose files as Compose reads them: a release that names a new tag beside the
  // one that runs.
  p.folder.docker.behave("compose-config",
                         {{"rc", 0},
                          {"stdout", json({{"name", "product"},
                                           {"services",
                                            {{"kestrune", {{"image", "kestrune/server:latest"}}},
                                             {"next", {{"image", "kestrune/server:2.0"}}}}}})
                                         .dump()}});
  int port = p.start();
  ASSERT_GT(port, 0);
  for (const auto& c : cases) {
    write_file(p.folder.docker.state() / "image-ids.json", c.held);
    if (c.inspect.is_null()) {
      p.folder.docker.normal("image");
    } else {
      p.folder.docker.behave("image", c.inspect);
    }
    p.folder.docker.set_container("exited");
    ASSERT_EQ(wait_for_state(port, "exited")["state"], "exited") << c.name;
    const auto from = p.folder.docker.argvs().size();
    json answer = post_json(port, "/api/restart");
    ASSERT_TRUE(answer.is_object()) << c.name;
    EXPECT_EQ(answer["msg"], c.msg) << c.name;
    const auto argvs = p.folder.docker.argvs();
    std::vector<V> calls;
    for (auto i = from; i < argvs.size(); ++i) {
      if (!is_refresher_call(argvs[i])) calls.push_back(argvs[i]);
    }
    EXPECT_EQ(calls, c.calls) << c.name;
    EXPECT_EQ(json::parse(read_file(p.folder.docker.state() / "container.json"))["state"], c.after)
        << c.name;
  }
}

// Requests that come while a pass runs share the one pass after it.
TEST(States, ABurstOfStopsTakesOnePassAndAtMostOneMore) {
  Installed p;
  p.folder.docker.set_container("running");
  int port = p.start();
  ASSERT_GT(port, 0);
  ASSERT_EQ(wait_for_state(port, "running")["state"], "running");
  // The next pass is held until every stop has been asked for.
  p.folder.docker.hold("compose-ps", json::object(), "pass");

  // As many as may wait on Docker at once (the server holds further ones back until one ends).
  constexpr int kStops = 6;
  const auto before = ps_calls(p.folder.docker);
  std::vector<std::thread> clients;
  std::vector<int> status(kStops, 0);
  for (int i = 0; i < kStops; ++i) {
    clients.emplace_back([port, &status, i] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_read_timeout(30, 0);
      auto res = cli.Post("/api/stop");
      status[static_cast<std::size_t>(i)] = res ? res->status : 0;
    });
  }
  const auto downs = [&p] {
    return calls_of(p.folder.docker, {"compose", "down", "--remove-orphans"});
  };
  EXPECT_TRUE(p.folder.docker.wait_held("pass"));
  for (auto until = std::chrono::steady_clock::now() + 20s;
       downs() < kStops && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(downs(), static_cast<std::size_t>(kStops)) << "stops that ran while the pass was held";
  p.folder.docker.release("pass");
  for (auto& t : clients) t.join();
  const auto passes = ps_calls(p.folder.docker) - before;
  EXPECT_EQ(status, std::vector<int>(kStops, 200));
  EXPECT_GE(passes, 1u);
  EXPECT_LE(passes, 2u);
  EXPECT_EQ(post_json(port, "/api/get_states")["state"], "stopped");
}

TEST(States, AUtf8ListingReadsInTheCLocale) {
  // Docker's listing is UTF-8 whatever the locale, with an ellipsis in cut fields and the
  // folder's path in its labels.
  Installed p;
  p.folder.docker.behave(
      "compose-ps",
      {{"stdout",
        "{\"Service\":\"kestrune\",\"State\":\"running\",\"Health\":\"\","
        "\"Command\":\"\\\"/bin/sh -c\xE2\x80\xA6\\\"\","
        "\"Labels\":\"com.docker.compose.project.working_dir=/home/\xC3\x81gnes\"}\n"}});
  p.app = std::make_unique<AppProcess>(
      p.folder, std::map<std::string, std::string>{{"LC_ALL", "C"}, {"LANG", "C"}});
  int port = p.app->wait_until_serving();
  ASSERT_GT(port, 0);
  EXPECT_EQ(wait_for_state(port, "running")["state"], "running");
}

TEST(States, AListingThatCannotBeReliedOnKeepsThePreviousState) {
  Installed p;
  p.folder.docker.set_container("running");
  int port = p.start();
  ASSERT_GT(port, 0);
  ASSERT_EQ(wait_for_state(port, "running")["state"], "running");
  p.folder.docker.behave("compose-ps",
                         {{"stdout", "42\n{\"Service\":\"kestrune\",\"State\":\"exited\"}\n"}});
  auto seen = ps_calls(p.folder.docker);
  for (int k = 0; k < 120 && ps_calls(p.folder.docker) < seen + 2; ++k) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GE(ps_calls(p.folder.docker), seen + 2);
  EXPECT_EQ(post_json(port, "/api/get_states")["state"], "running");
}

TEST(States, RequestsNeverWaitOnAHangingDocker) {
  Installed p;
  p.folder.docker.behave("compose-ps", {{"hang", true}});
  int port = p.start();
  ASSERT_GT(port, 0);
  for (int k = 0; k < 50 && ps_calls(p.folder.docker) < 1; ++k) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(ps_calls(p.folder.docker), 1u) << "the refresher should be stuck in its first query";
  httplib::Client cli("127.0.0.1", port);
  for (int i = 0; i < 20; ++i) {
    auto begin = std::chrono::steady_clock::now();
    auto snap = cli.Post("/api/get_states");
    auto poll = cli.Get("/api/poll?since=0");
    ASSERT_TRUE(snap && poll);
    EXPECT_EQ(json::parse(snap->body)["state"], "stopped");
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
  }
}

TEST(States, NoRefresherBeforeInstallation) {
  ProductFolder folder;
  folder.docker.set_container("running");
  AppProcess app(folder);
  int port = app.wait_until_serving();
  ASSERT_GT(port, 0);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(ps_calls(folder.docker), 0u);
  EXPECT_EQ(post_json(port, "/api/get_states")["state"], "stopped");
  httplib::Client cli("127.0.0.1", port);
  auto res = cli.Get("/api/get_states");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 405);
}

// While the engine answers but Compose's listing fails, the state is not known: the product
// may run. The cause is traced once for each change, not for each pass; with the engine down
// too, the state reads stopped as before.
TEST(States, AFailingListingIsNotKnownAndItsCauseTracedOncePerChange) {
  Installed p;
  p.folder.docker.set_container("running");
  int port = p.start();
  ASSERT_GT(port, 0);
  ASSERT_EQ(wait_for_state(port, "running")["state"], "running");

  const auto passes = [&p](std::size_t n) {
    const auto until = ps_calls(p.folder.docker) + n;
    for (int k = 0; k < 200 && ps_calls(p.folder.docker) < until; ++k) {
      std::this_thread::sleep_for(50ms);
    }
    return ps_calls(p.folder.docker) >= until;
  };
  p.folder.docker.behave("compose-ps", {{"rc", 1}, {"stderr", "permission denied\n"}});
  json snap = wait_for_state(port, "unknown");
  EXPECT_EQ(snap["state"], "unknown");
  EXPECT_EQ(snap["engine"], "running");
  ASSERT_TRUE(passes(2));
  p.folder.docker.behave(
      "compose-ps",
      {{"rc", 15}, {"stderr", "yaml: line 2: did not find\nexpected node content\n"}});
  ASSERT_TRUE(passes(3));
  EXPECT_EQ(post_json(port, "/api/get_states")["state"], "unknown");
  p.folder.docker.behave("engine", {{"rc", 1}, {"stdout", "\n"}});
  EXPECT_EQ(wait_for_engine(port, "not-running")["state"], "stopped");
  p.folder.docker.normal("engine");
  p.folder.docker.normal("compose-ps");
  EXPECT_EQ(wait_for_state(port, "running")["engine"], "running");
  ASSERT_TRUE(passes(2));
  EXPECT_EQ(
      p.folder.traced("listing: "),
      (std::vector<std::string>{
          "listing: compose ps failed (rc 1): permission denied",
          "listing: compose ps failed (rc 15): yaml: line 2: did not find expected node content",
          "listing: compose ps answers again"}));
}

// How many `states` events the poll channel holds.
std::size_t states_events(int port) {
  httplib::Client cli("127.0.0.1", port);
  auto res = cli.Get("/api/poll?since=0");
  if (!res || res->status != 200) return 0;
  const json answer = json::parse(res->body, nullptr, false);
  if (!answer.is_object() || !answer["events"].is_array()) return 0;
  std::size_t n = 0;
  for (const auto& e : answer["events"]) n += e.value("fn", "") == "states" ? 1 : 0;
  return n;
}

// A pass that changes the snapshot pushes one `states` event, once the snapshot holds the change:
// the page that asks on it gets the change. A pass that changes nothing pushes none.
TEST(States, EachChangeOfTheSnapshotPushesOneStatesEvent) {
  Installed p;
  p.folder.docker.set_container("running", "healthy");
  int port = p.start();
  ASSERT_GT(port, 0);
  const auto passes = [&p](std::size_t n) {
    const auto until = ps_calls(p.folder.docker) + n;
    for (int k = 0; k < 200 && ps_calls(p.folder.docker) < until; ++k) {
      std::this_thread::sleep_for(50ms);
    }
    return ps_calls(p.folder.docker) >= until;
  };
  const auto engine_up = [](const json& snap) {
    return snap["engine"] == true || snap["engine"] == "running";
  };
  struct Step {
    const char* name;
    std::function<void(DockerDouble&)> change;
    std::function<bool(const json&)> shows;
  } steps[] = {
      {"the first pass", [](DockerDouble&) {},
       [&](const json& s) { return s["state"] == "running" && engine_up(s); }},
      {"the container exits", [](DockerDouble& d) { d.set_container("exited"); },
       [](const json& s) { return s["state"] == "exited"; }},
      {"the engine stops answering",
       [](DockerDouble& d) {
         d.behave("engine", {{"rc", 1}, {"stderr", "Cannot connect to the Docker daemon"}});
       },
       [&](const json& s) { return !engine_up(s); }},
      {"the engine answers again", [](DockerDouble& d) { d.normal("engine"); },
       [&](const json& s) { return s["state"] == "exited" && engine_up(s); }},
  };
  std::size_t pushed = 0;
  for (const auto& step : steps) {
    step.change(p.folder.docker);
    std::size_t now = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         (now = states_events(port)) == pushed && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(now, pushed + 1) << step.name;
    const json snap = post_json(port, "/api/get_states");
    EXPECT_TRUE(step.shows(snap)) << step.name << ": " << snap.dump();
    pushed = now;
    ASSERT_TRUE(passes(2)) << step.name;
    EXPECT_EQ(states_events(port), pushed) << step.name << ": a pass without a change pushed";
  }
}

// An installation that ends while no page polls or asks to finish starts the refresher itself:
// the snapshot follows the container from then on.
TEST(States, AnInstallationThatEndsWithNoPageStartsTheRefresher) {
  ProductFolder folder;
  AppProcess app(folder);
  int port = app.wait_until_serving();
  ASSERT_GT(port, 0);
  httplib::Client cli("127.0.0.1", port);
  auto res = cli.Post("/api/install", "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body)["msg"], "");
  EXPECT_EQ(wait_for_state(port, "running")["state"], "running");
  folder.docker.set_container("exited");
  EXPECT_EQ(wait_for_state(port, "exited")["state"], "exited");
}

// Compose refuses a .env with a stray character in a key, and quotes that line, value and all.
// The user is told which line is not valid; its content reaches no answer and no trace.
TEST(States, ARefusedEnvFileIsToldByItsLineAlone) {
  Installed p;
  const std::string secret = "s3cr3t-value";
  write_file(p.folder.product / ".env",
             "TLS_DISABLE=1\nSECRET_KEY=" + secret + "\nA\xE2\x82\xAC=" + secret + "\n");
  const std::string refusal = "failed to read " + p.folder.product.string() +
                              "/.env: line 3: unexpected character \"\xE2\x82\xAC\" in variable "
                              "name \"A\xE2\x82\xAC=" +
                              secret + "\"\n";
  for (const char* command : {"compose-ps", "compose-up", "compose-down"})
    p.folder.docker.behave(command, {{"rc", 1}, {"stderr", refusal}});
  int port = p.start();
  ASSERT_GT(port, 0);
  const std::string problem =
      ".env is not valid (line 3): Docker Compose refuses to read it. Correct that line, then "
      "restart.";
  EXPECT_EQ(post_json(port, "/api/open")["msg"], problem);
  EXPECT_EQ(post_json(port, "/api/restart")["msg"], "Start failed: " + problem);
  EXPECT_EQ(post_json(port, "/api/stop")["msg"], "Stop failed: " + problem);
  EXPECT_EQ(read_file(p.folder.opened_urls_file()).find("5009"), std::string::npos)
      << "the product was opened";
  const auto listing = p.folder.traced("listing: ");
  ASSERT_FALSE(listing.empty());
  EXPECT_EQ(listing[0], "listing: compose ps failed (rc 1): " + problem);
  EXPECT_EQ(read_file(p.folder.trace_file()).find(secret), std::string::npos);
}

}  // namespace
}  // namespace kestrune::testing
