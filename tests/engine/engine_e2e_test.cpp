// The real binary against the real Docker engine and its Compose plugin: what Docker itself
// decides (what Compose prints, when it fails, how health moves) is checked here, not against
// the double. Every test works in a product folder whose path holds a space and non-ASCII
// letters, and removes what it made in Docker by its own project name, also when it fails.
//
// The test image (scripts/docker-images test) starts its server a few seconds after the
// container, has a health check that fails while data/unhealthy exists, and writes the values
// it sees of SECRET_KEY and TLS_DISABLE to data/seen-env.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app_process.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using V = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// Single-quoted for sh.
std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct Shell {
  int rc;
  std::string out;  // standard output and error together
};

Shell sh(const std::string& cmd) {
  Shell r{-1, ""};
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  int st = ::pclose(p);
  r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

bool engine_answers() {
  const Shell r = sh("docker version --format '{{.Server.Version}}'");
  return r.rc == 0 && !trimmed(r.out).empty();
}

std::string image_archive() {
  const char* p = std::getenv("KESTRUNE_ENGINE_IMAGE");
  return p ? p : "";
}

// Skips where there is no engine to test against, except in CI, where that is a failure.
#define REQUIRE_ENGINE()                                                             \
  do {                                                                               \
    const bool ci = std::getenv("CI") && std::string(std::getenv("CI")) == "true";   \
    if (!engine_answers() || image_archive().empty()) {                              \
      if (ci) FAIL() << "no Docker engine or test image (run scripts/setup-docker)"; \
      GTEST_SKIP() << "no Docker engine or test image (run scripts/setup-docker)";   \
    }                                                                                \
  } while (0)

constexpr const char* kComposeFile =
    "services:\n"
    "  kestrune:\n"
    "    image: kestrune/server:latest\n"
    "    pull_policy: never\n"  // no registry is there to ask
    "    restart: unless-stopped\n"
    "    env_file: .env\n"
    "    ports:\n"
    "      - \"127.0.0.1:5009:5009\"\n"
    "    volumes:\n"
    "      - ./data:/data\n"
    "      - state:/state\n"
    "    healthcheck:\n"
    "      test: [\"CMD\", \"/bin/health\"]\n"
    "      interval: 1s\n"
    "      timeout: 2s\n"
    "      retries: 2\n"
    "volumes:\n"
    "  state:\n";

// The ID the engine holds under `tag`; "" when it holds none.
std::string tag_id(const std::string& tag) {
  return trimmed(
      sh("docker image inspect --format '{{.Id}}' " + quoted(tag) + " 2>/dev/null || true").out);
}

// The product folder with the real docker on PATH, the test image in images/, and the
// project's Docker objects removed on both ends.
struct EngineProduct {
  EngineProduct()
      : folder(true, "pro duct \xC3\x81gnes " + std::to_string(std::random_device{}() % 100000)) {
    std::filesystem::remove(folder.bin / "docker");  // the real one, from here on
    write_file(folder.product / "docker-compose.yml", kComposeFile);
    std::filesystem::create_directories(folder.product / "images");
    std::filesystem::copy_file(image_archive(), folder.product / "images" / "kestrune.tar");
    project = project_name(folder.product.filename().string());
    clean();
  }
  ~EngineProduct() {
    stop_polling();
    app.reset();
    clean();
  }

  // The name Compose gives the project of a folder: lower case, only a-z 0-9 _ -.
  static std::string project_name(const std::string& dir) {
    std::string name;
    for (char c : dir) {
      char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '_' || l == '-') name += l;
    }
    return name;
  }

  std::string label() const { return "label=com.docker.compose.project=" + project; }

  void clean() const {
    const std::string f = quoted(label());
    sh("docker ps -aq --filter " + f + " | xargs -r docker rm -f");
    sh("docker volume ls -q --filter " + f + " | xargs -r docker volume rm -f");
    sh("docker network ls -q --filter " + f + " | xargs -r docker network rm");
    sh("docker image rm -f kestrune/server:latest kestrune/server:kestrune-previous "
       "kestrune/server:1.0 kestrune/server:1.1");
  }

  // The ids of the project's containers, running or not.
  std::string containers() const {
    return trimmed(sh("docker ps -aq --filter " + quoted(label())).out);
  }

  // Starts the app and, as an open page does, polls it every second, so that its exit watch
  // keeps it alive however long a test takes.
  int start(const std::map<std::string, std::string>& env = {}) {
    stop_polling();
    app = std::make_unique<AppProcess>(folder, env);
    port = app->wait_until_serving();
    polling = true;
    poller = std::thread([this, port = port] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_read_timeout(2s);
      while (polling) {
        cli.Get("/api/poll?since=-1");
        for (int i = 0; i < 10 && polling; ++i) std::this_thread::sleep_for(100ms);
      }
    });
    return port;
  }
  void stop_polling() {
    polling = false;
    if (poller.joinable()) poller.join();
  }

  json post(const std::string& path, std::chrono::seconds timeout = 60s,
            const std::string& body = "{}") {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(timeout);
    auto res = cli.Post(path, body, "application/json");
    if (!res || res->status != 200) return nullptr;
    return json::parse(res->body, nullptr, false);
  }

  // The first `n` progress texts from event `from` on, asked for every 10 ms so that the caller
  // can act as soon as the last arrives; fewer when 60 s pass first.
  V first_progress(long from, std::size_t n) {
    V seen;
    httplib::Client poll("127.0.0.1", port);
    for (auto deadline = Clock::now() + 60s; Clock::now() < deadline && seen.size() < n;) {
      if (auto res = poll.Get("/api/poll?since=" + std::to_string(from))) {
        const json answer = json::parse(res->body);
        for (const auto& e : answer["events"]) {
          ++from;
          if (e["fn"].get<std::string>() == "progress" && seen.size() < n) seen.push_back(e["arg"]);
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return seen;
  }

  // Events from `since` on, waiting until one named `until` arrives (or `limit` passes).
  std::vector<json> events_until(const std::set<std::string>& until, std::chrono::seconds limit) {
    httplib::Client cli("127.0.0.1", port);
    std::vector<json> got;
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      auto res = cli.Get("/api/poll?since=" + std::to_string(since));
      if (res && res->status == 200) {
        json a = json::parse(res->body, nullptr, false);
        since = a["next"].get<long>();
        for (const auto& e : a["events"]) {
          got.push_back(e);
          if (until.count(e["fn"].get<std::string>())) return got;
        }
      }
      std::this_thread::sleep_for(200ms);
    }
    return got;
  }

  json prerequisites() {
    post("/api/check_prereqs");
    auto ev = events_until({"prereqResult"}, 60s);
    if (ev.empty() || ev.back()["fn"] != "prereqResult") return nullptr;
    return json::parse(ev.back()["arg"].get<std::string>());
  }

  // Runs an installation from the page's endpoints; returns the progress messages and then
  // "installed" or "failed: TEXT".
  V install(const std::string& body = "{}") {
    post("/api/install", 60s, body);
    V lines;
    for (const auto& e : events_until({"installed", "failed"}, 300s)) {
      if (e["fn"] == "progress") lines.push_back(e["arg"]);
      if (e["fn"] == "installed") lines.push_back("installed");
      if (e["fn"] == "failed") lines.push_back("failed: " + e["arg"].get<std::string>());
    }
    return lines;
  }

  std::string state() {
    json s = post("/api/get_states");
    return s.is_object() ? s["state"].get<std::string>() : "";
  }

  // Waits for the snapshot to show `want`; returns the last state seen.
  std::string wait_for(const std::string& want, std::chrono::seconds limit = 60s) {
    auto deadline = Clock::now() + limit;
    std::string s;
    while (Clock::now() < deadline) {
      s = state();
      if (s == want) break;
      std::this_thread::sleep_for(200ms);
    }
    return s;
  }

  std::string env_value(const std::string& key) const {
    std::istringstream in(read_file(folder.product / ".env"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    return "";
  }

  // docker exec in the product's container.
  Shell exec(const std::string& cmd) const {
    return sh("docker exec " + containers() + " sh -c " + quoted(cmd));
  }

  // Puts a shim first on the app's PATH that records each docker call, as "PID ARGS", and then
  // becomes the real docker: the recorded pid is docker's own.
  void record_docker_calls() {
    const std::string real = trimmed(sh("command -v docker").out);
    write_file(folder.bin / "docker", "#!/bin/sh\necho \"$$ $*\" >> " +
                                          quoted(calls_file().string()) + "\nexec " + quoted(real) +
                                          " \"$@\"\n");
    std::filesystem::permissions(folder.bin / "docker", std::filesystem::perms::owner_all);
  }
  std::filesystem::path calls_file() const { return folder.root.path() / "docker-calls.txt"; }
  // A shim like record_docker_calls's that holds the first docker call whose arguments start
  // with `args`: it writes "held" with its pid and waits, never running docker, until killed.
  // A '*' in `args` stands for any arguments between (a project's flags before its command).
  void hold_docker_call(const std::string& args) {
    const std::string real = trimmed(sh("command -v docker").out);
    const std::string held = (folder.root.path() / "held").string();
    std::string pattern;
    std::size_t from = 0;
    for (std::size_t star; (star = args.find('*', from)) != std::string::npos; from = star + 1) {
      pattern += quoted(args.substr(from, star - from)) + "*";
    }
    pattern += quoted(args.substr(from));
    write_file(folder.bin / "docker",
               "#!/bin/sh\necho \"$$ $*\" >> " + quoted(calls_file().string()) +
                   "\ncase \"$*\" in " + pattern + "*) if [ ! -e " + quoted(held) +
                   " ]; then echo $$ > " + quoted(held) + "; while :; do sleep 1; done; fi;; esac\n"
                   "exec " + quoted(real) + " \"$@\"\n");
    std::filesystem::permissions(folder.bin / "docker", std::filesystem::perms::owner_all);
    std::filesystem::remove(held);
  }
  // Waits for the held call; its shim's pid, or 0 when none came.
  long wait_for_held(std::chrono::seconds limit = 120s) const {
    const auto held = folder.root.path() / "held";
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
      const std::string pid = trimmed(read_file(held));
      if (!pid.empty()) return std::stol(pid);
      std::this_thread::sleep_for(50ms);
    }
    return 0;
  }
  void real_docker() { std::filesystem::remove(folder.bin / "docker"); }
  // Kills the app while the shim holds a docker call (the shim's pid `held`), then the shim;
  // whatever docker commands the app started before run on to their end.
  void kill_while_held(long held) {
    ::kill(app->pid(), SIGKILL);
    app->wait_exit(5s);
    ::kill(static_cast<pid_t>(held), SIGKILL);
    for (auto deadline = Clock::now() + 120s;
         Clock::now() < deadline &&
         sh("pgrep -f '[d]ocker (cp|compose|volume|create|rm|load|tag|image)'").rc == 0;) {
      std::this_thread::sleep_for(200ms);
    }
  }
  // Waits up to `limit` for the held call and kills the app there; then the real docker is back
  // and the next start sees the events from the first. False when no call came.
  bool kill_at_held_call(std::chrono::seconds limit) {
    const long held = wait_for_held(limit);
    if (held == 0) return false;
    kill_while_held(held);
    real_docker();
    since = 0;
    return true;
  }


  // The recorded calls whose arguments start with `args`, as their process ids.
  std::vector<long> calls_of(const std::string& args) const {
    std::vector<long> pids;
    std::istringstream in(read_file(calls_file()));
    for (std::string line; std::getline(in, line);) {
      auto space = line.find(' ');
      if (space != std::string::npos && line.compare(space + 1, args.size(), args) == 0) {
        pids.push_back(std::stol(line.substr(0, space)));
      }
    }
    return pids;
  }
  std::size_t ps_calls() const { return calls_of("compose ps --format json").size(); }

  // The refresher's traced changes of mode so far.
  std::vector<std::string> modes() const { return folder.traced("states: "); }
  // Waits until `n` changes of mode are traced; returns them.
  std::vector<std::string> wait_for_modes(std::size_t n, std::chrono::seconds limit) const {
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline && modes().size() < n;) {
      std::this_thread::sleep_for(50ms);
    }
    return modes();
  }

  // Runs an action from the page's endpoints (POST `path` with `body`): the steps, then the
  // outcome event's name (with its argument when it has one) or "failed: TEXT".
  V action(const std::string& path, const std::string& done, const std::string& body = "{}") {
    json r = post(path, 60s, body);
    if (!r.is_object() || r["msg"] != "") return {"refused: " + (r.is_object() ? r.dump() : "")};
    V lines;
    for (const auto& e : events_until({done, "failed", "putBack"}, 600s)) {
      const std::string arg = e["arg"].is_string() ? e["arg"].get<std::string>() : "";
      const std::string fn = e["fn"].get<std::string>();
      if (fn == "progress") lines.push_back(arg);
      if (fn == "stepFailed") lines.push_back("(the step failed)");
      if (fn == done) lines.push_back(arg.empty() ? done : done + " " + arg);
      if (fn == "failed" || fn == "putBack") lines.push_back(fn + ": " + arg);
    }
    return lines;
  }
  // An update or a way back.
  V change(const std::string& what) { return action("/api/" + what, "updated"); }
  V backup() { return action("/api/backup", "backedUp"); }
  V restore(const std::string& name) {
    return action("/api/restore", "restored", json({{"name", name}}).dump());
  }

  // The ID of the image the product's container runs.
  std::string running_id() const {
    return trimmed(sh("docker inspect --format '{{.Image}}' " + containers()).out);
  }

  // Waits until the snapshot's `update.available` is `want`; returns the last value seen.
  bool wait_for_offer(bool want, std::chrono::seconds limit = 30s) {
    bool seen = !want;
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
      json s = post("/api/get_states");
      if (s.is_object() && s.contains("update")) seen = s["update"]["available"] == true;
      if (seen == want) break;
      std::this_thread::sleep_for(200ms);
    }
    return seen;
  }

  // Waits until the start has put right what a killed app left unfinished: its outcome event.
  void wait_for_recovery() {
    const auto events = events_until({"updated", "failed", "putBack"}, 300s);
    ASSERT_FALSE(events.empty()) << "nothing was put right";
    ASSERT_EQ(events.back()["fn"], "updated") << events.back().dump();
  }

  // Whether the snapshot offers a way back.
  bool previous() {
    json s = post("/api/get_states");
    return s.is_object() && s["previous"] == true;
  }

  ProductFolder folder;
  std::string project;
  std::unique_ptr<AppProcess> app;
  int port = 0;
  long since = 0;
  std::atomic<bool> polling{false};
  std::thread poller;
};

const V kFirstInstallation = {"Preparing folders...",
                              "Clearing any previous installation...",
                              "Generating TLS certificate...",
                              "Creating configuration...",
                              "Loading image 1 of 1 (kestrune.tar)...",
                              "Starting the container...",
                              "Done.",
                              "installed"};

// Starts the app on a fresh product folder, installs it from the page's endpoints and waits
// for the product to run, as most tests begin.
void install_and_run(EngineProduct& p) {
  ASSERT_GT(p.start(), 0);
  ASSERT_EQ(p.install(), kFirstInstallation);
  ASSERT_NE(p.post("/api/finish"), nullptr);
  ASSERT_EQ(p.wait_for("running", 60s), "running");
}

// The engine's answer for a user without access to its socket: the app's docker is the real one,
// run as nobody (outside the docker group) with nobody's own home. The test runs as root, so it
// takes a user of less.
void docker_as_nobody(const EngineProduct& p) {
  const std::string real = trimmed(sh("command -v docker").out);
  write_file(
      p.folder.bin / "docker",
      "#!/bin/sh\nHOME=/nonexistent exec setpriv --reuid=nobody --regid=nogroup --clear-groups " +
          quoted(real) + " \"$@\"\n");
  std::filesystem::permissions(p.folder.bin / "docker", std::filesystem::perms::owner_all);
}

bool can_drop_to_nobody() {
  return sh("setpriv --reuid=nobody --regid=nogroup --clear-groups true").rc == 0 &&
         sh("setpriv --reuid=nobody --regid=nogroup --clear-groups docker version").rc != 0;
}

// The prerequisite result and the status snapshot name the engine's state as Docker gives it:
// running, not running (a DOCKER_HOST with nothing behind it), and no access.
TEST(Engine, Prerequisites) {
  REQUIRE_ENGINE();
  EngineProduct p;
  // The program and its plugin answer with no engine behind them; the engine query tells.
  const std::map<std::string, std::string> dead = {
      {"DOCKER_HOST", "unix://" + (p.folder.root.path() / "nothing.sock").string()}};
  struct Case {
    const char* engine;
    std::map<std::string, std::string> env;
    bool as_nobody;  // the real docker run as a user without access to its socket
  } cases[] = {{"running", {}, false}, {"not-running", dead, false}, {"no-access", {}, true}};
  const bool nobody = can_drop_to_nobody();
  const auto start = [&](const Case& c) {
    if (c.as_nobody) docker_as_nobody(p);
    return p.start(c.env) > 0;
  };
  const auto stop = [&](const Case& c) {
    p.stop_polling();
    p.app.reset();
    if (c.as_nobody) std::filesystem::remove(p.folder.bin / "docker");
  };

  for (const auto& c : cases) {
    if (c.as_nobody && !nobody) continue;
    ASSERT_TRUE(start(c)) << c.engine;
    const bool up = std::string(c.engine) == "running";
    EXPECT_EQ(p.prerequisites(), json({{"docker", up},
                                       {"tool", true},
                                       {"engine", c.engine},
                                       {"images", true},
                                       {"data", false}}))
        << c.engine;
    stop(c);
  }

  // The status refresher of an installed product says the same.
  write_file(p.folder.product / ".env", "TLS_DISABLE=\n");
  const auto engine_word = [&p](const std::string& want) {
    std::string seen;
    for (auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
      json s = p.post("/api/get_states");
      seen = s.is_object() ? s["engine"].get<std::string>() : "";
      if (seen == want) break;
      std::this_thread::sleep_for(200ms);
    }
    return seen;
  };
  for (const auto& c : cases) {
    if (c.as_nobody && !nobody) continue;
    ASSERT_TRUE(start(c)) << c.engine;
    EXPECT_EQ(engine_word(c.engine), c.engine);
    stop(c);
  }
  if (!nobody) GTEST_SKIP() << "no user of less than root to run docker as (setpriv, nobody)";
}

// First installation, the container's view of it, and the states of its life as Docker moves
// them, read by an app in the C locale (the listing holds the folder's non-ASCII path).
TEST(Engine, InstallRunStopRestartAndOutsideChanges) {
  REQUIRE_ENGINE();
  EngineProduct p;
  ASSERT_GT(p.start({{"LC_ALL", "C"}, {"LANG", "C"}}), 0);
  ASSERT_EQ(p.install(), kFirstInstallation);
  ASSERT_NE(p.post("/api/finish"), nullptr);

  // The server comes up a few seconds after the container: starting, then running.
  EXPECT_EQ(p.wait_for("starting", 20s), "starting");
  EXPECT_EQ(p.wait_for("running", 60s), "running");
  EXPECT_EQ(read_file(p.folder.product / "data" / "seen-env"),
            "SECRET_KEY=" + p.env_value("SECRET_KEY") + "\nTLS_DISABLE=\n");

  // The product's log: its own lines as they are, markup and all, and more of them later.
  json log = p.post("/api/logs");
  ASSERT_TRUE(log.is_object());
  EXPECT_EQ(log["msg"], "");
  std::string text = log["text"];
  // Compose starts each line with a terminal code of its own; the page gets text.
  EXPECT_EQ(text.find('\x1B'), std::string::npos) << text;
  for (const char* line : {"Gr\xC3\xBC\xC3\x9F"
                           "e \xE2\x80\x94 \xC3\xBCn\xC3\xAF"
                           "c\xC3\xB6"
                           "d\xC3\xA9 \xE2\x9C\x93",
                           "<script>alert(1)</script>", "tick "}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  }
  auto ticks = [](const std::string& t) {
    std::size_t n = 0;
    for (std::size_t i = t.find("tick "); i != std::string::npos; i = t.find("tick ", i + 1)) ++n;
    return n;
  };
  std::this_thread::sleep_for(2500ms);
  log = p.post("/api/logs");
  ASSERT_TRUE(log.is_object());
  EXPECT_GT(ticks(log["text"]), ticks(text)) << "new lines arrive";

  // Changes made outside the app.
  const std::string id = p.containers();
  ASSERT_EQ(sh("docker pause " + id).rc, 0);
  EXPECT_EQ(p.wait_for("paused", 20s), "paused");
  ASSERT_EQ(sh("docker unpause " + id).rc, 0);
  EXPECT_EQ(p.wait_for("running", 20s), "running");
  write_file(p.folder.product / "data" / "unhealthy", "");
  EXPECT_EQ(p.wait_for("unhealthy", 30s), "unhealthy") << "a failing health check";
  std::filesystem::remove(p.folder.product / "data" / "unhealthy");
  EXPECT_EQ(p.wait_for("running", 30s), "running");
  ASSERT_EQ(sh("docker kill " + id).rc, 0);
  EXPECT_EQ(p.wait_for("stopped", 20s), "stopped") << "Compose leaves the killed container out";

  // Restart brings it back, Stop leaves no container.
  EXPECT_EQ(p.post("/api/restart", 300s), json({{"msg", ""}}));
  EXPECT_EQ(p.wait_for("running", 60s), "running");
  EXPECT_EQ(p.post("/api/stop", 300s), json({{"msg", ""}}));
  EXPECT_EQ(p.containers(), "");
  EXPECT_EQ(p.wait_for("stopped", 20s), "stopped");
}

constexpr const char* kFollowing =
    "states: following docker events -- asking Compose on each event, else every 30 s";
// How far the snapshot may lag behind Docker's event here: well inside the 30 s the refresher
// waits between passes while it follows docker events, so that only an event's wake-up meets it,
// and loose enough for a loaded machine. bench/engine-idle measures the lag itself.
constexpr auto kWokenWithin = 10s;

// A `docker events` of the test's own for the product's containers: Docker's time of each.
class DockerEvents {
 public:
  explicit DockerEvents(const std::string& project) {
    pipe_ =
        ::popen(("echo $$; exec docker events --filter type=container --filter " +
                 quoted("label=com.docker.compose.project=" + project) + " --format '{{json .}}'")
                    .c_str(),
                "r");
    if (!pipe_) return;
    char line[65536];
    if (std::fgets(line, sizeof line, pipe_)) pid_ = std::atoi(line);
    reader_ = std::thread([this] {
      char buf[65536];
      while (std::fgets(buf, sizeof buf, pipe_)) {
        json e = json::parse(buf, nullptr, false);
        std::lock_guard<std::mutex> lock(m_);
        if (e.is_object()) events_.push_back(e);
      }
    });
    // Connected well before the first change.
    std::this_thread::sleep_for(1s);
  }
  ~DockerEvents() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    if (reader_.joinable()) reader_.join();
    if (pipe_) ::pclose(pipe_);
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(m_);
    return events_.size();
  }
  // Docker's time of the first event from `from` on whose Action is `action`, once it came.
  std::optional<std::chrono::system_clock::time_point> time_of(const std::string& action,
                                                               std::size_t from) {
    for (auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
      {
        std::lock_guard<std::mutex> lock(m_);
        for (std::size_t i = from; i < events_.size(); ++i) {
          if (events_[i].value("Action", "") == action) {
            return std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::nanoseconds(events_[i]["timeNano"].get<long long>())));
          }
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

 private:
  FILE* pipe_ = nullptr;
  int pid_ = 0;
  std::thread reader_;
  std::mutex m_;
  std::vector<json> events_;
};

// The snapshot's state as a page would see it, asked every 50 ms on a thread of its own: each
// change with the time it was first seen.
class SnapshotWatch {
 public:
  explicit SnapshotWatch(int port)
      : poller_([this, port] {
          httplib::Client cli("127.0.0.1", port);
          while (!stop_) {
            auto res = cli.Post("/api/get_states", "{}", "application/json");
            auto now = std::chrono::system_clock::now();
            if (res && res->status == 200) {
              std::string state = json::parse(res->body, nullptr, false).value("state", "");
              std::lock_guard<std::mutex> lock(m_);
              if (changes_.empty() || changes_.back().second != state) {
                changes_.emplace_back(now, state);
              }
            }
            std::this_thread::sleep_for(50ms);
          }
        }) {}
  ~SnapshotWatch() {
    stop_ = true;
    poller_.join();
  }
  // Waits until the latest state seen is `state`; false when it is not within `limit`.
  bool showing(const std::string& state, std::chrono::seconds limit) {
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
      {
        std::lock_guard<std::mutex> lock(m_);
        if (!changes_.empty() && changes_.back().second == state) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // The snapshot's first change at or after `since`, with its time, once it came within `limit`.
  std::optional<std::pair<std::chrono::system_clock::time_point, std::string>> change_after(
      std::chrono::system_clock::time_point since, std::chrono::seconds limit) {
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
      {
        std::lock_guard<std::mutex> lock(m_);
        for (const auto& change : changes_) {
          if (change.first >= since) return change;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<std::pair<std::chrono::system_clock::time_point, std::string>> changes_;
  std::thread poller_;
};

// A change made outside the app, and what it may bring.
struct OutsideStep {
  const char* name;
  const char* before;  // the snapshot's state it starts from
  std::function<void()> act;
  const char* action;            // Docker's event
  std::set<std::string> states;  // what the snapshot may change to
};

// Makes each change in turn: each must reach the snapshot soon after Docker's own event.
void expect_each_woken(const std::vector<OutsideStep>& steps, DockerEvents& events,
                       SnapshotWatch& snapshot) {
  for (const auto& step : steps) {
    ASSERT_TRUE(snapshot.showing(step.before, 30s)) << step.name << ": not " << step.before;
    const auto from = events.count();
    const auto began = std::chrono::system_clock::now();
    step.act();
    auto event = events.time_of(step.action, from);
    ASSERT_TRUE(event) << step.name << ": no " << step.action << " event";
    auto change = snapshot.change_after(began, 30s);
    ASSERT_TRUE(change) << step.name << ": the snapshot never changed";
    EXPECT_EQ(step.states.count(change->second), 1u) << step.name << ": " << change->second;
    const double lag_s = std::chrono::duration<double>(change->first - *event).count();
    std::printf("%s: the snapshot %.3f s after Docker's event\n", step.name, lag_s);
    EXPECT_LE(change->first - *event, kWokenWithin)
        << step.name << ": the snapshot took " << lag_s << " s after the event";
  }
}

// Changes made outside the app wake the refresher through their docker events: each reaches
// the snapshot soon after Docker's own event, though a pass is due only every 30 s.
TEST(Engine, OutsideChangesReachTheSnapshotSoonAfterTheirEvent) {
  REQUIRE_ENGINE();
  EngineProduct p;
  ASSERT_NO_FATAL_FAILURE(install_and_run(p));
  ASSERT_EQ(p.wait_for_modes(1, 10s), std::vector<std::string>{kFollowing});
  const std::string id = p.containers();
  const auto unhealthy = p.folder.product / "data" / "unhealthy";

  const std::vector<OutsideStep> steps = {
      {"docker stop", "running", [&] { sh("docker stop " + id); }, "die", {"stopped"}},
      {"docker start", "stopped", [&] { sh("docker start " + id); }, "start", {"starting"}},
      {"healthy once its server is up", "starting", [] {}, "health_status: healthy", {"running"}},
      {"docker pause", "running", [&] { sh("docker pause " + id); }, "pause", {"paused"}},
      // A check that fell in the pause counts as failed, and the health is then unhealthy.
      {"docker unpause",
       "paused",
       [&] { sh("docker unpause " + id); },
       "unpause",
       {"running", "unhealthy"}},
      {"an unhealthy check",
       "running",
       [&] { write_file(unhealthy, ""); },
       "health_status: unhealthy",
       {"unhealthy"}},
      {"a healthy check",
       "unhealthy",
       [&] { std::filesystem::remove(unhealthy); },
       "health_status: healthy",
       {"running"}},
  };
  DockerEvents events(p.project);
  SnapshotWatch snapshot(p.port);
  expect_each_woken(steps, events, snapshot);
  // All along by the events, not by 3 s passes.
  EXPECT_EQ(p.modes(), std::vector<std::string>{kFollowing});
}

// A container made by hand, by `docker compose up` in a shell that reached the product folder by
// another path (on Windows: in another letter case), carries that spelling in its working-folder
// label. It is the product's project all the same, and the refresher follows it.
TEST(Engine, AContainerMadeByHandFromTheProductFolderIsFollowed) {
  REQUIRE_ENGINE();
  EngineProduct p;
  // The same folder through a link of the same name, so that Compose names the same project.
  const auto other = p.folder.root.path() / "another way";
  std::filesystem::create_directories(other);
  const auto link = other / p.folder.product.filename();
  std::filesystem::create_directory_symlink(p.folder.product, link);
  ASSERT_NO_FATAL_FAILURE(install_and_run(p));
  ASSERT_EQ(p.wait_for_modes(1, 10s), std::vector<std::string>{kFollowing});

  const Shell up = sh("cd " + quoted(link.string()) + " && docker compose up -d --force-recreate");
  ASSERT_EQ(up.rc, 0) << up.out;
  const std::string id = p.containers();
  ASSERT_EQ(trimmed(sh("docker inspect --format "
                       "'{{index .Config.Labels \"com.docker.compose.project.working_dir\"}}' " +
                       id)
                        .out),
            link.string())
      << "the container was not made in the other spelling";
  ASSERT_EQ(p.wait_for("running", 60s), "running");

  const std::vector<OutsideStep> steps = {
      {"docker stop", "running", [&] { sh("docker stop " + id); }, "die", {"stopped"}},
      {"docker start", "stopped", [&] { sh("docker start " + id); }, "start", {"starting"}},
      {"healthy once its server is up", "starting", [] {}, "health_status: healthy", {"running"}},
      {"docker pause", "running", [&] { sh("docker pause " + id); }, "pause", {"paused"}},
  };
  DockerEvents events(p.project);
  SnapshotWatch snapshot(p.port);
  expect_each_woken(steps, events, snapshot);
  EXPECT_EQ(p.modes(), std::vector<std::string>{kFollowing});
}

// With nothing happening the refresher asks Compose only as a safety net; when its docker events
// child dies it asks every 3 s, and follows a new child 30 s later.
TEST(Engine, FewPassesWhileQuietAndBackToEventsAfterTheChildDies) {
  REQUIRE_ENGINE();
  EngineProduct p;
  p.record_docker_calls();
  ASSERT_NO_FATAL_FAILURE(install_and_run(p));
  ASSERT_EQ(p.wait_for_modes(1, 10s), std::vector<std::string>{kFollowing});
  std::this_thread::sleep_for(3s);

  auto before = p.ps_calls();
  std::this_thread::sleep_for(60s);
  EXPECT_LE(p.ps_calls() - before, 3u) << "compose ps calls in a quiet minute";

  auto children = p.calls_of("events ");
  ASSERT_EQ(children.size(), 1u);
  ASSERT_EQ(::kill(static_cast<pid_t>(children[0]), SIGKILL), 0);
  auto modes = p.wait_for_modes(2, 5s);
  ASSERT_EQ(modes.size(), 2u);
  EXPECT_EQ(
      modes[1],
      "states: docker events failed (rc 137) -- asking Compose every 3 s, docker events again "
      "in 30 s");
  before = p.ps_calls();
  std::this_thread::sleep_for(10s);
  // Following, there would be one at most.
  EXPECT_GE(p.ps_calls() - before, 2u) << "no 3 s passes once docker events died";

  modes = p.wait_for_modes(3, 30s);
  ASSERT_EQ(modes.size(), 3u);
  EXPECT_EQ(modes[2], kFollowing);
  EXPECT_EQ(p.calls_of("events ").size(), 2u);
  std::this_thread::sleep_for(2s);
  before = p.ps_calls();
  std::this_thread::sleep_for(10s);
  EXPECT_LE(p.ps_calls() - before, 1u) << "still asking every 3 s";
  ASSERT_EQ(sh("docker pause " + p.containers()).rc, 0);
  EXPECT_EQ(p.wait_for("paused", kWokenWithin), "paused") << "not woken by the pause's event";
}

// With .env moved away, the product looks new, but Docker still holds it: the check says so, an
// installation that was not confirmed clears nothing, and a confirmed one takes down what the
// earlier one left, volumes included, although the product folder holds no .env at that moment.
TEST(Engine, AFirstInstallationClearsTheEarlierOneOnlyWhenConfirmed) {
  REQUIRE_ENGINE();
  EngineProduct p;
  ASSERT_GT(p.start(), 0);
  ASSERT_EQ(p.install(), kFirstInstallation);
  ASSERT_EQ(p.exec("echo old > /state/marker").rc, 0);
  const std::string first_key = p.env_value("SECRET_KEY");
  const std::string volumes = "docker volume ls -q --filter " + quoted(p.label());
  const auto data_held = [&p] {
    json r = p.prerequisites();
    return r.is_object() ? r.value("data", false) : false;
  };

  // Left as a user would: the container still running, .env renamed, the app started again.
  std::filesystem::rename(p.folder.product / ".env", p.folder.product / ".env.edit");
  p.stop_polling();
  p.app.reset();
  p.since = 0;
  ASSERT_GT(p.start(), 0);
  EXPECT_TRUE(data_held()) << "a running container";
  const V refused = {
      "failed: Kestrune is already installed in Docker, with its data. Installing again deletes "
      "that data."};
  EXPECT_EQ(p.install(), refused);
  EXPECT_EQ(trimmed(p.exec("cat /state/marker").out), "old");
  EXPECT_FALSE(std::filesystem::exists(p.folder.product / ".env"));

  // Stop removes the container and keeps the volume, which is the product's data all the same.
  write_file(p.folder.product / ".env", read_file(p.folder.product / ".env.edit"));
  ASSERT_EQ(p.post("/api/stop", 300s), json({{"msg", ""}}));
  std::filesystem::remove(p.folder.product / ".env");
  ASSERT_EQ(p.containers(), "");
  ASSERT_NE(trimmed(sh(volumes).out), "");
  EXPECT_TRUE(data_held()) << "a volume alone";
  EXPECT_EQ(p.install(), refused);
  EXPECT_NE(trimmed(sh(volumes).out), "");

  V again = kFirstInstallation;
  again.erase(std::find(again.begin(), again.end(), "Generating TLS certificate..."));
  ASSERT_EQ(p.install(R"({"deleteData":true})"), again) << "the certificate stays";
  EXPECT_NE(p.env_value("SECRET_KEY"), first_key);
  Shell marker = p.exec("cat /state/marker");
  EXPECT_NE(marker.rc, 0) << "the earlier installation's volume survived: " << marker.out;
  EXPECT_FALSE(std::filesystem::exists(p.folder.product / ".env.tmp"));
}

// While the engine answers but Compose cannot read the product's compose file, what runs is not
// known: the snapshot says so instead of "stopped", and the trace names Compose's error once.
TEST(Engine, ABrokenComposeFileReadsAsUnknown) {
  REQUIRE_ENGINE();
  EngineProduct p;
  ASSERT_NO_FATAL_FAILURE(install_and_run(p));
  const auto file = p.folder.product / "docker-compose.yml";
  write_file(file, std::string(kComposeFile) + "  broken: [\n");
  // The pause's event brings a pass at once.
  const std::string id = p.containers();
  ASSERT_EQ(sh("docker pause " + id).rc, 0);
  EXPECT_EQ(p.wait_for("unknown", 20s), "unknown");
  json snap = p.post("/api/get_states");
  ASSERT_TRUE(snap.is_object());
  EXPECT_EQ(snap["engine"], "running");
  ASSERT_EQ(sh("docker unpause " + id).rc, 0);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(p.state(), "unknown");
  write_file(file, kComposeFile);
  ASSERT_EQ(sh("docker pause " + id).rc, 0);
  EXPECT_EQ(p.wait_for("paused", 20s), "paused");
  const auto traced = p.folder.traced("listing: ");
  ASSERT_EQ(traced.size(), 2u);
  EXPECT_EQ(traced[0].rfind("listing: compose ps failed (rc ", 0), 0u) << traced[0];
  EXPECT_NE(traced[0].find("yaml"), std::string::npos) << traced[0];
  EXPECT_EQ(traced[1], "listing: compose ps answers again");
}

// Killed while Docker loads a larger archive, the app's next start leads back to the set-up
// page, and its installation keeps the configuration and starts the product.
TEST(Engine, KilledDuringALoadTheNextStartFinishesTheInstallation) {
  REQUIRE_ENGINE();
  const char* large = std::getenv("KESTRUNE_ENGINE_LARGE_IMAGE");
  ASSERT_TRUE(large) << "KESTRUNE_ENGINE_LARGE_IMAGE names no archive";
  EngineProduct p;
  std::filesystem::copy_file(large, p.folder.product / "images" / "kestrune.tar",
                             std::filesystem::copy_options::overwrite_existing);
  ASSERT_GT(p.start(), 0);
  p.post("/api/install");
  // Killed as soon as the load begins: the poll comes every 10 ms, the load takes longer.
  const V seen = p.first_progress(0, 5);
  ::kill(p.app->pid(), SIGKILL);
  ASSERT_EQ(seen.size(), 5u) << "the load did not begin";
  ASSERT_EQ(seen.back(), "Loading image 1 of 1 (kestrune.tar)...");
  p.app->wait_exit(5s);
  const std::string key = p.env_value("SECRET_KEY");
  ASSERT_FALSE(key.empty());

  p.since = 0;
  ASSERT_GT(p.start(), 0);
  httplib::Client cli("127.0.0.1", p.port);
  auto page = cli.Get("/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("<h2>Set up</h2>"), std::string::npos);
  EXPECT_EQ(p.install(), (V{"Preparing folders...", "Creating configuration...",
                            "Existing configuration found -- keeping it.",
                            "Loading image 1 of 1 (kestrune.tar)...", "Starting the container...",
                            "Done.", "installed"}));
  EXPECT_EQ(p.env_value("SECRET_KEY"), key);
  ASSERT_NE(p.post("/api/finish"), nullptr);
  EXPECT_EQ(p.wait_for("running", 60s), "running");
  page = cli.Get("/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("<h2>Status</h2>"), std::string::npos);
}

// The next version's archive (scripts/docker-images test2): the same tag, another image ID.
std::string next_image_archive() {
  const char* p = std::getenv("KESTRUNE_ENGINE_IMAGE_V2");
  return p ? p : "";
}

// Replaces images/kestrune.tar whole, as unpacking a new release over the folder does.
void ship_archive(const EngineProduct& p, const std::string& content_from) {
  const auto dest = p.folder.product / "images" / "kestrune.tar";
  const auto tmp = p.folder.root.path() / "shipped.tar";
  std::filesystem::copy_file(content_from, tmp, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::rename(tmp, dest);
}
void ship_text(const EngineProduct& p, const std::string& content) {
  const auto tmp = p.folder.root.path() / "shipped.tar";
  write_file(tmp, content);
  std::filesystem::rename(tmp, p.folder.product / "images" / "kestrune.tar");
}

// The snapshot's update field once `want` holds for it, or the last one seen.
json wait_for_update(EngineProduct& p, const std::function<bool(const json&)>& want,
                     std::chrono::seconds limit = 15s) {
  json u;
  for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
    const json s = p.post("/api/get_states");
    if (s.is_object() && s.contains("update")) {
      u = s["update"];
      if (want(u)) break;
    }
    std::this_thread::sleep_for(200ms);
  }
  return u;
}

// Waits until the update check has traced `n` lines.
void wait_for_checks(const EngineProduct& p, std::size_t n) {
  for (auto deadline = Clock::now() + 20s;
       Clock::now() < deadline && p.folder.traced("update: ").size() < n;) {
    std::this_thread::sleep_for(50ms);
  }
}

// Knowing that the folder holds a newer version: nothing while the archive is the one
// installed (also after a new start, and without a load), the offer once the next version's
// archive replaces it, and no offer for an archive that is not a tar or holds no manifest.
TEST(Engine, ANewerArchiveInTheFolderIsOfferedAndNothingElseIs) {
  REQUIRE_ENGINE();
  ASSERT_FALSE(next_image_archive().empty()) << "KESTRUNE_ENGINE_IMAGE_V2 names no archive";
  EngineProduct p;
  p.record_docker_calls();
  ASSERT_GT(p.start(), 0);
  ASSERT_EQ(p.install(), kFirstInstallation);
  ASSERT_NE(p.post("/api/finish"), nullptr);
  EXPECT_EQ(p.wait_for("running", 60s), "running");
  const std::string v1 =
      trimmed(sh("docker image inspect --format '{{.Id}}' kestrune/server:latest").out);
  ASSERT_EQ(v1.rfind("sha256:", 0), 0u) << v1;

  // The check begins once the installation has ended, and finds the engine holding the image.
  wait_for_checks(p, 1);
  const json none = {{"available", false},
                     {"version", p.post("/api/get_states")["version"]},
                     {"running_image", ""},
                     {"running_version", "1.0.0"}};
  EXPECT_EQ(wait_for_update(p, [](const json& u) { return u["available"] == false; }), none);

  // A new start of the installed product checks at once: still nothing, and no load.
  p.stop_polling();
  p.app.reset();
  ASSERT_GT(p.start(), 0);
  wait_for_checks(p, 2);
  EXPECT_EQ(wait_for_update(p, [](const json&) { return true; }), none);
  EXPECT_EQ(p.calls_of("load").size(), 1u);
  EXPECT_GE(p.calls_of("image inspect --format {{.Id}} kestrune/server:latest").size(), 2u);

  // The next version unpacked over the folder, its version file with it: offered within a few
  // seconds, with its version and the image the container runs.
  write_file(p.folder.product / "__version__.txt", "__version__ = \"9.1\"\n");
  ship_archive(p, next_image_archive());
  const json offered = wait_for_update(
      p, [](const json& u) { return u["available"] == true; }, 15s);
  EXPECT_EQ(offered["available"], true) << offered;
  EXPECT_EQ(offered["version"], "9.1") << offered;
  EXPECT_EQ(offered["running_image"], v1) << offered;
  EXPECT_EQ(p.calls_of("load").size(), 1u) << "knowing of an update loads nothing";
  EXPECT_EQ(trimmed(sh("docker image inspect --format '{{.Id}}' kestrune/server:latest").out), v1);

  // An archive that is not a tar, then a tar without a manifest: nothing offered, nothing wrong.
  ship_text(p, std::string(5000, 'x'));
  EXPECT_EQ(wait_for_update(p, [](const json& u) { return u["available"] == false; })["available"],
            false);
  ship_archive(p, next_image_archive());
  EXPECT_EQ(wait_for_update(p, [](const json& u) { return u["available"] == true; })["available"],
            true);
  const auto src = p.folder.root.path() / "plain";
  std::filesystem::create_directories(src);
  write_file(src / "index.json", "{}");
  const auto plain = p.folder.root.path() / "plain.tar";
  ASSERT_EQ(
      sh("tar -C " + quoted(src.string()) + " -cf " + quoted(plain.string()) + " index.json").rc,
      0);
  ship_archive(p, plain.string());
  EXPECT_EQ(wait_for_update(p, [](const json& u) { return u["available"] == false; })["available"],
            false);
  EXPECT_EQ(p.state(), "running");
  EXPECT_EQ(p.calls_of("load").size(), 1u);
  const auto traced = p.folder.traced("update: ");
  EXPECT_TRUE(std::any_of(traced.begin(), traced.end(), [](const std::string& l) {
    return l.find("holds no manifest.json") != std::string::npos;
  }));
  EXPECT_TRUE(std::any_of(traced.begin(), traced.end(), [](const std::string& l) {
    return l.find("bad checksum") != std::string::npos;
  }));
  EXPECT_TRUE(p.app->running());
}

TEST(Engine, AStartFailureNamesItsCause) {
  REQUIRE_ENGINE();
  EngineProduct p;
  // Another program holds the product's port.
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(5009);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << "port 5009 is taken already";
  ASSERT_EQ(::listen(sock, 1), 0);

  ASSERT_GT(p.start(), 0);
  V lines = p.install();
  ASSERT_FALSE(lines.empty());
  const std::string failure = lines.back();
  EXPECT_EQ(failure.rfind("failed: Start failed: ", 0), 0u) << failure;
  EXPECT_NE(failure.find("5009"), std::string::npos) << failure;
  EXPECT_EQ(failure.find(" Container "), std::string::npos) << failure;
  EXPECT_EQ(failure.find(" Network "), std::string::npos) << failure;

  // Restart's message is cut shorter, and starts with the daemon's error all the same; its
  // cause, which Docker names last, shows.
  ASSERT_NE(p.post("/api/finish"), nullptr);
  json r = p.post("/api/restart", 300s);
  ASSERT_TRUE(r.is_object());
  const std::string msg = r["msg"];
  EXPECT_EQ(msg.rfind("Start failed: Error response from daemon: ", 0), 0u) << msg;
  const std::string cause = trimmed(msg);
  const auto ends_with = [&cause](const std::string& end) {
    return cause.size() >= end.size() &&
           cause.compare(cause.size() - end.size(), end.size(), end) == 0;
  };
  EXPECT_TRUE(ends_with("address already in use") || ends_with("port is already allocated")) << msg;
  std::size_t chars = 0;
  for (unsigned char b : msg) chars += (b & 0xC0) != 0x80;
  EXPECT_LE(chars, std::string("Start failed: ").size() + 200) << msg;
  // A container's ID as Docker's listings show it: no run of 64 digits.
  EXPECT_FALSE(std::regex_search(msg, std::regex("[0-9a-f]{64}"))) << msg;
  ::close(sock);
}

std::string image_archive_v2() {
  const char* p = std::getenv("KESTRUNE_ENGINE_IMAGE_V2");
  return p ? p : "";
}

const V kUpdateSteps = {"Saving a backup of the data...",
                        "Keeping the current image for a way back...",
                        "Loading image 1 of 1 (kestrune.tar)...",
                        "Recreating the container...",
                        "Waiting for Kestrune to start...",
                        "Done.",
                        "updated"};
const V kGoBackSteps = {"Saving a backup of the data...",
                        "Tagging the earlier image again...",
                        "Putting back the data from before the update...",
                        "Recreating the container...",
                        "Waiting for Kestrune to start...",
                        "Done.",
                        "updated"};

// An update that changes the compose files alone: no image to load.
const V kComposeOnlyUpdateSteps = {"Saving a backup of the data...",
                                   "Keeping the current image for a way back...",
                                   "Recreating the container...",
                                   "Waiting for Kestrune to start...",
                                   "Done.",
                                   "updated"};

// The folder's compose file with a label for its service: the same image, other files.
std::string labelled_compose_file() {
  std::string f = kComposeFile;
  f.insert(f.find("    image: "), "    labels:\n      kestrune.release: \"2\"\n");
  return f;
}

// The label that only labelled_compose_file gives the container; "" without it.
std::string release_label(const EngineProduct& p) {
  return trimmed(sh("docker inspect --format '{{index .Config.Labels \"kestrune.release\"}}' " +
                    p.containers())
                     .out);
}

// The same tag with a new ID: the update runs the new image with the data kept, Go back the
// earlier one, and the update is offered again.
TEST(Engine, UpdateKeepsTheDataAndGoBackRunsTheEarlierImage) {
  REQUIRE_ENGINE();
  ASSERT_FALSE(image_archive_v2().empty()) << "KESTRUNE_ENGINE_IMAGE_V2 names no archive";
  EngineProduct p;
  ASSERT_NO_FATAL_FAILURE(install_and_run(p));
  const std::string v1 = p.running_id();
  const std::string key = p.env_value("SECRET_KEY");
  ASSERT_EQ(p.exec("echo written-by-1 > /state/kept && cat /www/version.txt").out, "1\n");
  EXPECT_FALSE(p.wait_for_offer(false));
  EXPECT_FALSE(p.previous());

  std::filesystem::copy_file(image_archive_v2(), p.folder.product / "images" / "kestrune.tar",
                             std::filesystem::copy_options::overwrite_existing);
  ASSERT_TRUE(p.wait_for_offer(true)) << "the new archive is not offered";
  EXPECT_EQ(p.change("update"), kUpdateSteps);
  EXPECT_EQ(p.wait_for("running", 60s), "running");
  const std::string v2 = p.running_id();
  EXPECT_NE(v2, v1);
  EXPECT_EQ(v2, trimmed(sh("docker image inspect --format '{{.Id}}' kestrune/server:latest").out));
  EXPECT_EQ(p.exec("cat /www/version.txt /state/kept").out, "2\nwritten-by-1\n");
  EXPECT_EQ(p.env_value("SECRET_KEY"), key);
  EXPECT_TRUE(p.previous());
  EXPECT_FALSE(p.wait_for_offer(false)) << "the loaded archive is still offered";
  // What ran before stays in the engine under a tag of its own.
  EXPECT_EQ(trimmed(sh("docker image inspect --format '{{.Id}}' "
                       "kestrune/server:kestrune-previous")
                        .out),
            v1);

  ASSERT_EQ(p.exec("echo written-by-2 >> /state/kept").rc, 0);
  EXPECT_EQ(p.change("rollback"), kGoBackSteps);
  EXPECT_EQ(p.wait_for("running", 60s), "running");
  EXPECT_EQ(p.running_id(), v1);
  // The data from before the update is back; what was written since is in a backup.
  EXPECT_EQ(p.exec("cat /www/version.txt /state/kept").out, "1\nwritten-by-1\n");
  EXPECT_EQ(p.env_value("SECRET_KEY"), key);
  EXPECT_FALSE(p.previous());
  EXPECT_TRUE(p.wait_for_offer(true)) << "the newer archive is not offered again";

  // Restart and the next start keep what Go back chose.
  ASSERT_EQ(p.post("/api/restart", 300s), json({{"msg", ""}}));
  EXPECT_EQ(p.running_id(), v1);
  p.stop_polling();
  p.app.reset();
  p.since = 0;
  ASSERT_GT(p.start(), 0);
  EXPECT_TRUE(p.wait_for_offer(true));
  ASSERT_EQ(p.post("/api/restart", 300s), json({{"msg", ""}}));
  EXPECT_EQ(p.running_id(), v1);

  // Updating again runs the newer image once more.
  EXPECT_EQ(p.change("update"), kUpdateSteps);
  EXPECT_EQ(p.running_id(), v2);
}

// The image archive `from` saved again with its image under `tag` alone.
void save_under(const std::string& from, const std::string& tag, const std::filesystem::path& to) {
  ASSERT_EQ(sh("docker load -i " + quoted(from)).rc, 0);
  ASSERT_EQ(sh("docker tag kestrune/server:latest " + tag).rc, 0);
  ASSERT_EQ(sh("docker image rm kestrune/server:latest").rc, 0);
  ASSERT_EQ(sh("docker save -o " + quoted(to.string()) + " " + tag).rc, 0);
  ASSERT_EQ(sh("docker image rm " + tag).rc, 0);
}

std::string with_image(const std::string& tag) {
  std::string f = kComposeFile;
  const std::string was = "kestrune/server:latest";
  f.replace(f.find(was), was.size(), tag);
  return f;
}

// A vendor that ships versioned tags: the new version's compose file names a new tag, and the
// way back runs the earlier compose file, kept beside the record, in the same project.
TEST(Engine, AVersionedTagWithANewComposeFileAndTheWayBack) {
  REQUIRE_ENGINE();
  ASSERT_FALSE(image_archive_v2().empty()) << "KESTRUNE_ENGINE_IMAGE_V2 names no archive";
  EngineProduct p;
  const auto archives = p.folder.root.path() / "archives";
  std::filesystem::create_directories(archives);
  save_under(image_archive(), "kestrune/server:1.0", archives / "v1.tar");
  save_under(image_archive_v2(), "kestrune/server:1.1", archives / "v2.tar");
  std::filesystem::copy_file(archives / "v1.tar", p.folder.product / "images" / "kestrune.tar",
                             std::filesystem::copy_options::overwrite_existing);
  write_file(p.folder.product / "docker-compose.yml", with_image("kestrune/server:1.0"));
  ASSERT_NO_FATAL_FAILURE(install_and_run(p));
  const std::string v1 = p.running_id();
  ASSERT_EQ(p.exec("echo one > /state/kept").rc, 0);

  // The new release unpacked over the folder.
  std::filesystem::copy_file(archives / "v2.tar", p.folder.product / "images" / "kestrune.tar",
                             std::filesystem::copy_options::overwrite_existing);
  write_file(p.folder.product / "docker-compose.yml", with_image("kestrune/server:1.1"));
  ASSERT_TRUE(p.wait_for_offer(true));
  EXPECT_EQ(p.change("update"), kUpdateSteps);
  EXPECT_EQ(p.wait_for("running", 60s), "running");
  const std::string v2 = p.running_id();
  EXPECT_NE(v2, v1);
  EXPECT_EQ(p.exec("cat /www/version.txt /state/kept").out, "2\none\n");

  EXPECT_EQ(p.change("rollback"), kGoBackSteps);
  EXPECT_EQ(p.wait_for("running", 60s), "running");
  EXPECT_EQ(p.running_id(), v1);
  EXPECT_EQ(p.exec("cat /www/version.txt /state/kept").out, "1\none\n");
  // One container, in the product's own project, with the folder's .env.
  const std::string ids = p.containers();
  EXPECT_EQ(ids.find('\n'), std::string::npos) << ids;
  EXPECT_EQ(read_file(p.folder.product / "data" / "seen-env").substr(0, 11), "SECRET_KEY=");
  EXPECT_EQ(read_file(p.folder.product / "docker-compose.yml"), with_image("kestrune/server:1.1"))
      << "the folder's compose file was changed";
  // The engine holds the folder's image under its tag, yet the earlier one runs: offered again.
  EXPECT_TRUE(p.wait_for_offer(true)) << "the newer version is not offered again";

  // Stop, Restart and the next start run the compose file that Go back chose.
  ASSERT_EQ(p.post("/api/stop", 300s), json({{"msg", ""}}));
  EXPECT_EQ(p.containers(), "");
  p.stop_polling();
  p.app.reset();
  p.since = 0;
  ASSERT_GT(p.start(), 0);
  ASSERT_EQ(p.post("/api/restart", 300s), json({{"msg", ""}}));
  EXPECT_EQ(p.wait_for("running", 60s), "running");
  EXPECT_EQ(p.running_id(), v1);

  // Updating again runs the folder's compose file, with no load: the engine holds its image.
  ASSERT_TRUE(p.wait_for_offer(true));
  EXPECT_EQ(p.change("update"), kComposeOnlyUpdateSteps);
  EXPECT_EQ(p.wait_for("running", 60s), "running");
  EXPECT_EQ(p.running_id(), v2);
  EXPECT_FALSE(p.wait_for_offer(false)) << "offered while the folder's version runs";
}

// An update cut short during its load: the next start offers it again, the earlier image runs
// on and its kept tag is still there.
TEST(Engine, KilledDuringAnUpdatesLoadTheUpdateIsOfferedAgain) {
  REQUIRE_ENGINE();
  const char* large = std::getenv("KESTRUNE_ENGINE_LARGE_IMAGE");
  ASSERT_TRUE(large) << "KESTRUNE_ENGINE_LARGE_IMAGE names no archive";
  EngineProduct p;
  ASSERT_NO_FATAL_FAILURE(install_and_run(p));
  const std::string v1 = p.running_id();
  std::filesystem::copy_file(large, p.folder.product / "images" / "kestrune.tar",
                             std::filesystem::copy_options::overwrite_existing);
  ASSERT_TRUE(p.wait_for_offer(true));

  const long from = static_cast<long>(p.since);
  ASSERT_EQ(p.post("/api/update"), json({{"msg", ""}}));
  // The update's own steps; the snapshot's states events come between them.
  const V seen = p.first_progress(from, 3);
  ::kill(p.app->pid(), SIGKILL);
  ASSERT_EQ(seen.size(), 3u) << "the load did not begin";
  ASSERT_EQ(seen.back(), "Loading image 1 of 1 (kestrune.tar)...");
  p.app->wait_exit(5s);
  // The docker load the app started runs on to its end, moving the tag.
  for (auto deadline = Clock::now() + 120s;
       Clock::now() < deadline && sh("pgrep -f '[d]ocker load -i .*kestrune.tar'").rc == 0;) {
    std::this_thread::sleep_for(200ms);
  }

  p.since = 0;
  ASSERT_GT(p.start(), 0);
  ASSERT_NO_FATAL_FAILURE(p.wait_for_recovery());
  EXPECT_EQ(p.running_id(), v1);
  // As before the update: no way back, and no tag kept for one.
  EXPECT_FALSE(p.previous());
  EXPECT_EQ(tag_id("kestrune/server:kestrune-previous"), "");
  EXPECT_EQ(tag_id("kestrune/server:latest"), v1);
  // Restart runs what ran before, not a half-done update.
  ASSERT_EQ(p.post("/api/restart", 300s), json({{"msg", ""}}));
  EXPECT_EQ(p.running_id(), v1);
  EXPECT_TRUE(p.wait_for_offer(true)) << "the update is not offered again";
  EXPECT_EQ(p.change("update"), kUpdateSteps);
  EXPECT_NE(p.running_id(), v1);
}

// A registry on this machine, as far as a pull needs one: it takes each connection and closes
// it. An image named under its address is fetched from nowhere else, so each pull that Docker
// tries shows here, although none can succeed (the engine's events name only pulls that did).
class LoopbackRegistry {
 public:
  LoopbackRegistry() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    accepter_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0 && errno == EINTR) continue;
        if (c < 0) return;
        ++connections_;
        ::close(c);
      }
    });
  }
  ~LoopbackRegistry() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    if (accepter_.joinable()) accepter_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread accepter_;
};

std::string unix_now() {
  return trimmed(sh("date +%s.%N").out);
}

// The actions of the engine's image events from `since` until now.
V image_actions_since(const std::string& since) {
  V actions;
  const Shell r = sh("docker events --since " + since + " --until " + unix_now() +
                     " --filter type=image --format '{{.Action}}'");
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) actions.push_back(line);
  return actions;
}

// A compose file as a vendor ships it, without the test's own pull_policy: what keeps Compose
// from a registry is the app.
std::string release_compose_file(const std::string& tag) {
  std::string f = with_image(tag);
  const std::string policy = "    pull_policy: never\n";
  f.erase(f.find(policy), policy.size());
  return f;
}

// A release unpacked over the folder whose compose file names a tag the engine does not hold
// yet. Restart keeps to the files that started the container, and pulls nothing; with no copy of
// those (kept by an older app), it refuses before it takes anything down, and the product runs
// on. Update loads the tag, and Restart runs the new files from then on.
TEST(Engine, RestartWithATagNotYetLoadedRefusesAndPullsNothing) {
  REQUIRE_ENGINE();
  ASSERT_FALSE(image_archive_v2().empty()) << "KESTRUNE_ENGINE_IMAGE_V2 names no archive";
  LoopbackRegistry registry;
  ASSERT_GT(registry.port(), 0);
  const std::string tag = registry.address() + "/kestrune/server:2.0";
  struct Untag {
    std::string tag;
    ~Untag() { sh("docker image rm -f " + testing::quoted(tag)); }
  } untag{tag};
  EngineProduct p;
  const auto archives = p.folder.root.path() / "archives";
  std::filesystem::create_directories(archives);
  save_under(image_archive_v2(), tag, archives / "v2.tar");
  const std::string since = unix_now();
  ASSERT_NO_FATAL_FAILURE(install_and_run(p));
  const std::string v1 = p.running_id();

  std::filesystem::copy_file(archives / "v2.tar", p.folder.product / "images" / "kestrune.tar",
                             std::filesystem::copy_options::overwrite_existing);
  write_file(p.folder.product / "docker-compose.yml", release_compose_file(tag));
  EXPECT_EQ(p.post("/api/restart", 300s), json({{"msg", ""}}));
  EXPECT_EQ(p.wait_for("running", 60s), "running");
  EXPECT_EQ(p.running_id(), v1) << "Restart ran the unpacked release's files";
  EXPECT_EQ(registry.connections(), 0) << "Docker asked a registry for " << tag;

  // Without the copy of the files that started the container, the folder's are in force.
  std::size_t copies = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(p.folder.local)) {
    if (e.is_directory() && e.path().filename() == "running") {
      std::filesystem::remove_all(e.path());
      ++copies;
      break;
    }
  }
  ASSERT_EQ(copies, 1u) << "no copy of the files that started the container";
  const std::string container = p.containers();
  EXPECT_EQ(p.post("/api/restart", 300s),
            json({{"msg", "The image " + tag +
                              " is not loaded: press Update to load this folder's images."}}));
  EXPECT_EQ(p.containers(), container) << "the container was made again";
  EXPECT_EQ(trimmed(sh("docker inspect --format '{{.State.Status}}' " + container).out), "running");
  EXPECT_EQ(p.running_id(), v1);
  EXPECT_EQ(registry.connections(), 0) << "Docker asked a registry for " << tag;

  // What the refusal asks for.
  ASSERT_TRUE(p.wait_for_offer(true));
  EXPECT_EQ(p.change("update"), kUpdateSteps);
  EXPECT_EQ(p.wait_for("running", 60s), "running");
  const std::string v2 =
      trimmed(sh("docker image inspect --format '{{.Id}}' " + testing::quoted(tag)).out);
  EXPECT_EQ(p.running_id(), v2);
  EXPECT_NE(v2, v1);
  EXPECT_EQ(p.post("/api/restart", 300s), json({{"msg", ""}}));
  EXPECT_EQ(p.wait_for("running", 60s), "running");
  EXPECT_EQ(p.running_id(), v2);

  EXPECT_EQ(registry.connections(), 0) << "Docker asked a registry for " << tag;
  const V actions = image_actions_since(since);
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "pull"), 0) << json(actions).dump();
}

// New compose files unpacked over the same images: Stop and Restart keep to the files that
// started the container, the update is offered, and it runs the new files.
TEST(Engine, NewComposeFilesOverTheSameImagesRunOnlyOnUpdate) {
  REQUIRE_ENGINE();
  EngineProduct p;
  ASSERT_NO_FATAL_FAILURE(install_and_run(p));
  ASSERT_EQ(release_label(p), "");
  write_file(p.folder.product / "docker-compose.yml", labelled_compose_file());

  EXPECT_EQ(p.post("/api/stop", 300s), json({{"msg", ""}}));
  EXPECT_EQ(p.containers(), "") << "Stop missed the container";
  EXPECT_EQ(p.post("/api/restart", 300s), json({{"msg", ""}}));
  EXPECT_EQ(p.wait_for("running", 60s), "running");
  EXPECT_EQ(release_label(p), "") << "Restart ran the new files";

  ASSERT_TRUE(p.wait_for_offer(true));
  EXPECT_EQ(p.change("update"), kComposeOnlyUpdateSteps);
  EXPECT_EQ(p.wait_for("running", 60s), "running");
  EXPECT_EQ(release_label(p), "2");
  EXPECT_EQ(p.post("/api/restart", 300s), json({{"msg", ""}}));
  EXPECT_EQ(p.wait_for("running", 60s), "running");
  EXPECT_EQ(release_label(p), "2");
}

// An update of the compose files alone, the app killed while its `compose up` runs: the next
// start keeps to the files that ran before, Restart runs them, and the update is offered again.
TEST(Engine, KilledWhileAnUpdateRecreatesTheContainerTheEarlierFilesAreInForce) {
  REQUIRE_ENGINE();
  EngineProduct p;
  ASSERT_NO_FATAL_FAILURE(install_and_run(p));
  write_file(p.folder.product / "docker-compose.yml", labelled_compose_file());
  ASSERT_TRUE(p.wait_for_offer(true));

  const std::string up = "pgrep -f '[c]ompose .*up --pull never'";
  ASSERT_EQ(p.post("/api/update"), json({{"msg", ""}}));
  bool caught = false;
  for (auto deadline = Clock::now() + 60s; !caught && Clock::now() < deadline;) {
    caught = sh(up).rc == 0;
  }
  ::kill(p.app->pid(), SIGKILL);
  ASSERT_TRUE(caught) << "the update's compose up never ran";
  p.app->wait_exit(5s);
  // The compose up the app started runs on to its end.
  for (auto deadline = Clock::now() + 120s; Clock::now() < deadline && sh(up).rc == 0;) {
    std::this_thread::sleep_for(200ms);
  }

  p.since = 0;
  ASSERT_GT(p.start(), 0);
  ASSERT_NO_FATAL_FAILURE(p.wait_for_recovery());
  EXPECT_TRUE(p.wait_for_offer(true)) << "the update is not offered again";
  EXPECT_EQ(release_label(p), "") << "the files of the update that was cut short are in force";
  ASSERT_EQ(p.post("/api/restart", 300s), json({{"msg", ""}}));
  EXPECT_EQ(p.wait_for("running", 60s), "running");
  EXPECT_EQ(release_label(p), "") << "Restart ran the files of the update that was cut short";
  EXPECT_EQ(p.change("update"), kComposeOnlyUpdateSteps);
  EXPECT_EQ(p.wait_for("running", 60s), "running");
  EXPECT_EQ(release_label(p), "2");
}

// A start whose image the folder's archives do not hold fails with Compose's cause; it is not
// fetched from a registry under its name.
TEST(Engine, AnInstallationsStartPullsNothing) {
  REQUIRE_ENGINE();
  LoopbackRegistry registry;
  ASSERT_GT(registry.port(), 0);
  const std::string tag = registry.address() + "/kestrune/server:2.0";
  EngineProduct p;
  write_file(p.folder.product / "docker-compose.yml", release_compose_file(tag));
  ASSERT_GT(p.start(), 0);
  const V lines = p.install();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("failed: Start failed: ", 0), 0u) << lines.back();
  EXPECT_NE(lines.back().find(tag), std::string::npos) << lines.back();
  EXPECT_EQ(registry.connections(), 0) << "Docker asked a registry for " << tag;
}


// What a tree holds, entry by entry: type, mode, owner, size and the content's digest (a link's
// target), as `find` and `sha256sum` tell them, the tree's own name left out.
const char* kTreeListing =
    "cd \"$1\" && find . -mindepth 1 | LC_ALL=C sort | while IFS= read -r f; do "
    "printf '%s %s ' \"$f\" \"$(stat -c '%F %a %u:%g' \"$f\")\"; "
    "if [ -L \"$f\" ]; then readlink \"$f\"; elif [ -f \"$f\" ]; then "
    "sha256sum < \"$f\" | cut -c1-16; else echo; fi; done";

// The listing of a mount's content as a backup holds it: its member unpacked by GNU tar.
std::string listing_of_member(const std::filesystem::path& backup, const std::string& member,
                              const std::filesystem::path& scratch) {
  std::filesystem::remove_all(scratch);
  std::filesystem::create_directories(scratch);
  const std::string q = quoted(scratch.string());
  if (sh("tar -xf " + quoted(backup.string()) + " -C " + q + " " + member).rc != 0) return "";
  if (sh("mkdir " + q + "/x && tar -xpf " + q + "/" + member + " -C " + q + "/x").rc != 0) {
    return "";
  }
  // The member's root is the mount's own name.
  return sh("sh -c " + quoted(kTreeListing) + " - " + q + "/x/*").out;
}

// Odd names, links, an empty folder, an empty file, modes and another owner, in one mount.
const char* kOddTree =
    "mkdir -p \"$1/a folder/\xc3\xa1gnes\" \"$1/empty\" && "
    "printf 'one two' > \"$1/a folder/\xc3\xa1gnes/file with spaces.txt\" && "
    ": > \"$1/zero\" && ln -s 'a folder' \"$1/link\" && "
    "head -c 300000 /dev/urandom > \"$1/random.bin\" && chmod 0600 \"$1/random.bin\" && "
    "printf '#!/bin/sh' > \"$1/run.sh\" && chmod 0755 \"$1/run.sh\" && "
    "printf other > \"$1/theirs\" && chown 1234:5678 \"$1/theirs\"";

TEST(Engine, ABackupHoldsEachMountAndTheConfigurationAndTheProductRunsAgain) {
  REQUIRE_ENGINE();
  EngineProduct p;
  ASSERT_NO_FATAL_FAILURE(install_and_run(p));
  ASSERT_EQ(p.exec(std::string("set -e; f() { ") + kOddTree + "; }; f /state; f /data").rc, 0);
  const std::string volume = trimmed(
      sh("docker volume inspect --format '{{.Mountpoint}}' " + quoted(p.project + "_state")).out);
  const std::string state_before = sh("sh -c " + quoted(kTreeListing) + " - " + quoted(volume)).out;
  const std::string data_before =
      sh("sh -c " + quoted(kTreeListing) + " - " + quoted((p.folder.product / "data").string()))
          .out;
  ASSERT_NE(state_before.find("./theirs regular file 644 1234:5678"), std::string::npos)
      << state_before;

  const V lines = p.backup();
  ASSERT_GE(lines.size(), 6u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "Stopping the container...");
  // One step per mount, in the order Docker lists them, which it does not keep the same.
  EXPECT_TRUE((V(lines.begin() + 1, lines.begin() + 3) ==
               V{"Saving the data (1 of 2: /data)...", "Saving the data (2 of 2: /state)..."}) ||
              (V(lines.begin() + 1, lines.begin() + 3) ==
               V{"Saving the data (1 of 2: /state)...", "Saving the data (2 of 2: /data)..."}))
      << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[3], "Saving the configuration...");
  EXPECT_EQ(lines[4], "Starting the container...");
  ASSERT_EQ(lines.back().rfind("backedUp kestrune-", 0), 0u) << lines.back();
  const std::string name = lines.back().substr(std::string("backedUp ").size());
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(kestrune-\d{8}-\d{6}-1\.0\.0\.tar)"))) << name;
  EXPECT_EQ(lines[5], "Backup saved: " + name + lines[5].substr(14 + name.size()));

  const auto file = p.folder.product / "backups" / name;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the backup holds the key and SECRET_KEY";
  EXPECT_EQ(sh("ls -A " + quoted((p.folder.product / "backups").string())).out, name + "\n")
      << "a partial file was left";
  EXPECT_EQ(p.wait_for("running", 60s), "running");

  // The members, and each mount's content as it was, owners and modes kept.
  const std::string members = sh("tar -tf " + quoted(file.string()) + " | LC_ALL=C sort").out;
  EXPECT_EQ(members,
            "backup.json\nmounts/1.tar\nmounts/2.tar\nproduct/.env\n"
            "product/data/tls/server.crt\nproduct/data/tls/server.key\n"
            "product/docker-compose.yml\n");
  const json info =
      json::parse(sh("tar -xOf " + quoted(file.string()) + " backup.json").out, nullptr, false);
  ASSERT_TRUE(info.is_object());
  EXPECT_EQ(info["format"], 1);
  EXPECT_EQ(info["kind"], "manual");
  EXPECT_EQ(info["version"], "1.0.0");
  EXPECT_EQ(info["project"], p.project);
  ASSERT_EQ(info["mounts"].size(), 2u);
  const auto scratch = p.folder.root.path() / "unpacked";
  for (std::size_t i = 0; i < 2; ++i) {
    const json& m = info["mounts"][i];
    const std::string member = "mounts/" + std::to_string(i + 1) + ".tar";
    const std::string got = listing_of_member(file, member, scratch);
    if (m["destination"] == "/data") {
      EXPECT_EQ(m["type"], "bind");
      EXPECT_EQ(m["source"], "data");
      EXPECT_EQ(got, data_before);
    } else {
      EXPECT_EQ(m["destination"], "/state");
      EXPECT_EQ(m["type"], "volume");
      EXPECT_EQ(m["source"], p.project + "_state");
      EXPECT_EQ(got, state_before);
    }
    EXPECT_GT(m["entries"].get<int>(), 8) << m.dump();
    EXPECT_GT(m["bytes"].get<long>(), 300000) << m.dump();
  }
  EXPECT_EQ(sh("tar -xOf " + quoted(file.string()) + " product/.env").out,
            read_file(p.folder.product / ".env"));

  // The list the page shows.
  httplib::Client cli("127.0.0.1", p.port);
  auto res = cli.Get("/api/backups");
  ASSERT_TRUE(res);
  const json list = json::parse(res->body);
  ASSERT_EQ(list["backups"].size(), 1u) << res->body;
  EXPECT_EQ(list["backups"][0]["name"], name);
  EXPECT_EQ(list["backups"][0]["kind"], "manual");
  EXPECT_EQ(list["backups"][0]["readable"], true);
  EXPECT_EQ(list["backups"][0]["bytes"], static_cast<long>(st.st_size));
}

// Stop removes the container: a backup then makes one to copy from, and removes it again.
TEST(Engine, ABackupOfAStoppedProductLeavesItStopped) {
  REQUIRE_ENGINE();
  EngineProduct p;
  ASSERT_NO_FATAL_FAILURE(install_and_run(p));
  ASSERT_EQ(p.exec("echo kept > /state/kept").rc, 0);
  ASSERT_EQ(p.post("/api/stop", 300s), json({{"msg", ""}}));
  ASSERT_EQ(p.containers(), "");

  const V lines = p.backup();
  ASSERT_GE(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0].rfind("Saving the data (1 of 2: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[2], "Saving the configuration...");
  ASSERT_EQ(lines.back().rfind("backedUp ", 0), 0u) << lines.back();
  EXPECT_EQ(p.containers(), "") << "the container made for the copy stayed";
  const auto file = p.folder.product / "backups" / lines.back().substr(9);
  const auto scratch = p.folder.root.path() / "unpacked";
  const std::string both = listing_of_member(file, "mounts/1.tar", scratch) +
                           listing_of_member(file, "mounts/2.tar", scratch);
  EXPECT_NE(both.find("./kept regular file"), std::string::npos) << both;
}


// A restore puts back each mount, matched by its destination, and .env; the image's own files
// at a volume's destination do not come back, and the data of before is kept as a backup.
TEST(Engine, ARestorePutsBackEachMountAndEnvAndNothingOfTheImage) {
  REQUIRE_ENGINE();
  EngineProduct p;
  std::string compose = kComposeFile;
  compose.replace(compose.find("state:/state"), 12, "state:/www");
  write_file(p.folder.product / "docker-compose.yml", compose);
  ASSERT_NO_FATAL_FAILURE(install_and_run(p));
  // Docker filled the new volume with the image's /www; the product deletes a file of it.
  ASSERT_EQ(p.exec(std::string("set -e; f() { ") + kOddTree +
                   "; }; f /data; mkdir /www/odd; f /www/odd; rm /www/version.txt; "
                   "head -c 100000000 /dev/urandom > /data/big; "
                   "head -c 100000000 /dev/urandom > /www/odd/big")
                .rc,
            0);
  const std::string volume = trimmed(
      sh("docker volume inspect --format '{{.Mountpoint}}' " + quoted(p.project + "_state")).out);
  const auto listing = [&](const std::string& dir) {
    return sh("sh -c " + quoted(kTreeListing) + " - " + quoted(dir)).out;
  };
  const std::string data_dir = (p.folder.product / "data").string();
  const std::string data_before = listing(data_dir);
  const std::string www_before = listing(volume);
  const std::string env_before = read_file(p.folder.product / ".env");
  ASSERT_EQ(www_before.find("./version.txt"), std::string::npos);

  const V saved = p.backup();
  ASSERT_FALSE(saved.empty());
  ASSERT_EQ(saved.back().rfind("backedUp ", 0), 0u) << saved.back();
  const std::string name = saved.back().substr(9);

  // Everything changes after the backup.
  ASSERT_EQ(p.exec("set -e; rm -rf /data/* /www/odd; echo new > /data/new; echo new > /www/new").rc,
            0);
  write_file(p.folder.product / ".env", "SECRET_KEY=changed\n");

  EXPECT_EQ(p.post("/api/restore", 60s, json({{"name", "../" + name}}).dump()),
            json({{"msg", "There is no such backup."}}));
  const V lines = p.restore(name);
  ASSERT_GE(lines.size(), 7u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "Saving the current data first...");
  EXPECT_EQ(lines[1], "Stopping the container...");
  const std::set<std::string> putting(lines.begin() + 2, lines.begin() + 4);
  EXPECT_EQ(putting, (std::set<std::string>{"Putting back the data (1 of 2: /data)...",
                                            "Putting back the data (2 of 2: /www)..."}))
      << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[4], "Putting back the configuration...");
  EXPECT_EQ(lines[5], "Starting the container...");
  EXPECT_TRUE(std::regex_match(lines.back(),
                               std::regex(R"(restored Restored the backup of \d+ \w+ \d{4}, )"
                                          R"(\d\d:\d\d \(version 1\.0\.0\)\.)")))
      << lines.back();
  EXPECT_EQ(p.wait_for("running", 60s), "running");

  EXPECT_EQ(read_file(p.folder.product / ".env"), env_before);
  EXPECT_EQ(listing(volume), www_before) << "the volume is not as it was";
  EXPECT_EQ(listing(data_dir), data_before) << "the bind folder is not as it was";
  EXPECT_EQ(p.exec("cat /data/seen-env").out.substr(0, 11), "SECRET_KEY=");
  EXPECT_EQ(p.exec("grep -c changed /data/seen-env || true").out, "0\n")
      << "the container runs with the .env of after the backup";
  // The data of before the restore is a backup of its own; nothing is left aside.
  const std::string files = sh("ls -A " + quoted(p.folder.product.string())).out;
  EXPECT_EQ(files.find("before-restore"), std::string::npos) << files;
  httplib::Client cli("127.0.0.1", p.port);
  auto res = cli.Get("/api/backups");
  ASSERT_TRUE(res);
  const json list = json::parse(res->body)["backups"];
  ASSERT_EQ(list.size(), 2u) << res->body;
  EXPECT_EQ(list[0]["kind"], "before-restore");
  EXPECT_EQ(list[1]["name"], name);

  // The folder's compose files stay in force; the outcome says when the backup's were others.
  write_file(p.folder.product / "docker-compose.yml", compose + "# changed since\n");
  const V again = p.restore(name);
  ASSERT_FALSE(again.empty());
  EXPECT_TRUE(again.back().ends_with(
      "). The backup was made with other compose files; this folder's stay in force."))
      << again.back();
  EXPECT_EQ(read_file(p.folder.product / "docker-compose.yml"), compose + "# changed since\n");
}


// The app killed at each step of a backup and of a restore: the next start leaves no half file
// in backups/, and the product runs with whole data: the backup's when the restore had put it
// all back, else that of before the restore.
TEST(Engine, KilledAtEachStepOfABackupOrARestoreTheNextStartPutsItRight) {
  REQUIRE_ENGINE();
  struct Moment {
    const char* action;  // "backup" or "restore"
    const char* call;    // the docker call the app is killed at, before it runs
  } all_moments[] = {
      {"backup", "compose stop"},      {"backup", "cp -a"},
      {"backup", "compose start"},     {"restore", "compose stop"},
      {"restore", "rm -f"},            {"restore", "volume rm"},
      {"restore", "create --mount"},   {"restore", "cp -a -"},
      {"restore", "compose up"},       {"restore", "volume create"},
  };
  // KESTRUNE_KILL_MOMENT picks one, for a closer look.
  std::vector<Moment> moments(std::begin(all_moments), std::end(all_moments));
  if (const char* only = std::getenv("KESTRUNE_KILL_MOMENT")) {
    std::erase_if(moments, [only](const Moment& m) { return std::string(m.call) != only; });
  }
  for (const auto& m : moments) {
    SCOPED_TRACE(std::string(m.action) + " killed at " + m.call);
    EngineProduct p;
    ASSERT_NO_FATAL_FAILURE(install_and_run(p));
    ASSERT_EQ(p.exec("echo first > /state/which && echo first > /data/which").rc, 0);
    std::string name;
    if (std::string(m.action) == "restore") {
      const V saved = p.backup();
      ASSERT_FALSE(saved.empty());
      ASSERT_EQ(saved.back().rfind("backedUp ", 0), 0u) << saved.back();
      name = saved.back().substr(9);
      ASSERT_EQ(p.exec("echo second > /state/which && echo second > /data/which").rc, 0);
    }
    // The next held call of its kind is the moment: a restore's own backup comes first.
    p.hold_docker_call(m.call);
    if (name.empty()) {
      ASSERT_EQ(p.post("/api/backup"), json({{"msg", ""}}));
    } else {
      ASSERT_EQ(p.post("/api/restore", 60s, json({{"name", name}}).dump()), json({{"msg", ""}}));
    }
    if (!p.kill_at_held_call(120s)) {
      ADD_FAILURE() << "no " << m.call << " came";
      continue;
    }
    ASSERT_GT(p.start(), 0);
    EXPECT_EQ(p.wait_for("running", 120s), "running")
        << ::testing::PrintToString(p.folder.traced("backup: "));
    // Put right before anything else: until then every action is refused.
    for (auto deadline = Clock::now() + 120s; Clock::now() < deadline;) {
      const json r = p.post("/api/backup");
      if (r.is_object() && r["msg"] == "") break;
      std::this_thread::sleep_for(500ms);
    }
    p.events_until({"backedUp", "failed"}, 300s);
    const std::string listed = sh("ls -A " + quoted((p.folder.product / "backups").string())).out;
    EXPECT_EQ(listed.find(".partial"), std::string::npos) << listed;
    const std::string which = p.exec("cat /state/which /data/which").out;
    if (std::string(m.action) == "backup") {
      EXPECT_EQ(which, "first\nfirst\n");
    } else {
      // Either whole state, never a mix: the restore's own backup of "second", or "first".
      EXPECT_TRUE(which == "second\nsecond\n" || which == "first\nfirst\n") << which;
    }
    const std::string files = sh("ls -A " + quoted(p.folder.product.string())).out;
    EXPECT_EQ(files.find("before-restore-"), std::string::npos) << files;
  }
}


// A new computer: a fresh copy of the folder with its backups/, nothing of the project in
// Docker. The set-up page's restore installs from the backup: the old data and SECRET_KEY run,
// in a project of the new folder's name.
TEST(Engine, ANewComputerInstallsFromTheBackup) {
  REQUIRE_ENGINE();
  std::string name, key, data, state;
  std::filesystem::path kept;
  {
    EngineProduct p;
    ASSERT_NO_FATAL_FAILURE(install_and_run(p));
    ASSERT_EQ(p.exec(std::string("set -e; f() { ") + kOddTree + "; }; f /state; f /data").rc, 0);
    const V saved = p.backup();
    ASSERT_FALSE(saved.empty());
    ASSERT_EQ(saved.back().rfind("backedUp ", 0), 0u) << saved.back();
    name = saved.back().substr(9);
    key = p.env_value("SECRET_KEY");
    data = sh("sh -c " + quoted(kTreeListing) + " - " +
              quoted((p.folder.product / "data").string()))
               .out;
    kept = std::filesystem::temp_directory_path() / ("kestrune-moved-" + name);
    std::filesystem::copy_file(p.folder.product / "backups" / name, kept);
  }  // the first computer's folder and everything Docker held of it are gone

  EngineProduct q;
  std::filesystem::create_directories(q.folder.product / "backups");
  std::filesystem::copy_file(kept, q.folder.product / "backups" / name);
  std::filesystem::remove(kept);
  ASSERT_GT(q.start(), 0);
  const V lines = q.restore(name);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Preparing folders...");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Loading image 1 of 1 (kestrune.tar)..."),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Putting back the configuration..."),
            lines.end());
  EXPECT_TRUE(lines.back().starts_with("restored Restored the backup of ")) << lines.back();
  ASSERT_EQ(q.wait_for("running", 60s), "running");
  EXPECT_EQ(q.env_value("SECRET_KEY"), key);
  EXPECT_EQ(q.exec("cat /data/seen-env").out.substr(0, 11 + key.size()), "SECRET_KEY=" + key);
  // The bind folder as it was; the volume holds the old files under the new project's name.
  const std::string got =
      sh("sh -c " + quoted(kTreeListing) + " - " + quoted((q.folder.product / "data").string())).out;
  EXPECT_EQ(got, data);
  EXPECT_EQ(q.exec("cat '/state/a folder/\xc3\xa1gnes/file with spaces.txt'").out, "one two");
  EXPECT_EQ(q.exec("stat -c %u:%g /state/theirs").out, "1234:5678\n");
}


// A disk of 1 MB on `folder` while the test runs; `mounted` false where none can be mounted (not
// root).
struct SmallDisk {
  explicit SmallDisk(const std::filesystem::path& folder) : folder(folder) {
    std::filesystem::create_directories(folder);
    mounted = sh("mount -t tmpfs -o size=1m tmpfs " + quoted(folder.string())).rc == 0;
  }
  ~SmallDisk() {
    if (mounted) sh("umount " + quoted(folder.string()));
  }
  std::filesystem::path folder;
  bool mounted = false;
};

// A disk too small for the data: the backup is refused before anything stops.
TEST(Engine, ABackupThatCannotFitIsRefusedBeforeTheContainerStops) {
  REQUIRE_ENGINE();
  EngineProduct p;
  const auto backups = p.folder.product / "backups";
  const SmallDisk disk(backups);
  if (!disk.mounted) GTEST_SKIP() << "cannot mount a small disk here (not root)";
  p.record_docker_calls();
  ASSERT_NO_FATAL_FAILURE(install_and_run(p));
  ASSERT_EQ(p.exec("head -c 3000000 /dev/urandom > /data/big").rc, 0);

  const V lines = p.backup();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(std::regex_match(lines[0],
                               std::regex(R"(failed: Not enough free space for a backup: it needs )"
                                          R"(about 3 MB, and the disk of the product folder has )"
                                          R"(1 MB free\.)")))
      << lines[0];
  EXPECT_TRUE(p.calls_of("compose stop").empty()) << "the container was stopped for nothing";
  EXPECT_EQ(p.state(), "running");
  EXPECT_EQ(sh("ls -A " + quoted(backups.string())).out, "");
}


// --- An update as one transaction ---

const char* kUnfinishedRefusal =
    "What the last run of the app left unfinished is put right first, as soon as Docker answers.";

std::string archive_from(const char* variable) {
  const char* p = std::getenv(variable);
  return p ? p : "";
}

// A release of version `version` with the image archive `archive` unpacked over the folder.
void unpack_release(EngineProduct& p, const std::string& archive, const std::string& version) {
  std::filesystem::copy_file(archive, p.folder.product / "images" / "kestrune.tar",
                             std::filesystem::copy_options::overwrite_existing);
  write_file(p.folder.product / "__version__.txt", "__version__ = \"" + version + "\"\n");
}


// The backups of the folder as /api/backups lists them: kind and version, newest first.
std::vector<std::pair<std::string, std::string>> backup_kinds(EngineProduct& p) {
  httplib::Client cli("127.0.0.1", p.port);
  auto res = cli.Get("/api/backups");
  std::vector<std::pair<std::string, std::string>> out;
  if (!res) return out;
  const json list = json::parse(res->body);
  for (const auto& b : list["backups"]) {
    out.emplace_back(b["kind"].get<std::string>(), b["version"].get<std::string>());
  }
  return out;
}

// The name of the newest backup of `kind`; "" when there is none.
std::string newest_backup(EngineProduct& p, const std::string& kind) {
  httplib::Client cli("127.0.0.1", p.port);
  auto res = cli.Get("/api/backups");
  if (!res) return "";
  const json list = json::parse(res->body);
  for (const auto& b : list["backups"]) {
    if (b["kind"] == kind) return b["name"].get<std::string>();
  }
  return "";
}

// The steps of an update up to the wait for the new container.
V update_steps_until_the_wait() {
  return V(kUpdateSteps.begin(), kUpdateSteps.end() - 2);
}

// A new version that never becomes well: the update fails within its time, the version before
// runs again with the data from before the update, and what the new one wrote and logged is
// kept.
TEST(Engine, ANewVersionThatDoesNotStartWellIsPutBackWithTheDataFromBefore) {
  REQUIRE_ENGINE();
  struct Case {
    const char* variable;
    const char* cause;  // how the outcome says it went
  } cases[] = {
      {"KESTRUNE_ENGINE_IMAGE_SICK", R"(unhealthy after \d+ s)"},
      {"KESTRUNE_ENGINE_IMAGE_EXITS", R"((exited with code 3|restarted) after \d+ s|exited with code 3 and was restarted after \d+ s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    const std::string archive = archive_from(c.variable);
    ASSERT_FALSE(archive.empty()) << c.variable << " names no archive";
    EngineProduct p;
    ASSERT_NO_FATAL_FAILURE(install_and_run(p));
    const std::string v1 = p.running_id();
    ASSERT_EQ(p.exec("echo one > /state/kept && echo one > /data/kept").rc, 0);

    unpack_release(p, archive, "1.1.0");
    ASSERT_TRUE(p.wait_for_offer(true));
    const V lines = p.change("update");
    V want = update_steps_until_the_wait();
    want.push_back("(the step failed)");
    want.push_back("Keeping the log of version 1.1.0...");
    want.push_back("Going back to version 1.0.0...");
    ASSERT_EQ(lines.size(), want.size() + 1) << ::testing::PrintToString(lines);
    EXPECT_EQ(V(lines.begin(), lines.end() - 1), want);
    EXPECT_TRUE(std::regex_match(
        lines.back(), std::regex(std::string("putBack: Version 1\\.1\\.0 did not start: (") +
                                 c.cause +
                                 ")\\. Kestrune runs version 1\\.0\\.0 again, with its data from "
                                 "before the update\\.")))
        << lines.back();

    EXPECT_EQ(p.wait_for("running", 60s), "running");
    EXPECT_EQ(p.running_id(), v1);
    EXPECT_EQ(p.exec("cat /www/version.txt /state/kept /data/kept").out, "1\none\none\n");
    const std::string ids = p.containers();
    EXPECT_EQ(ids.find('\n'), std::string::npos) << ids;
    // Neither the tags nor the way back changed; the update is still offered.
    EXPECT_EQ(tag_id("kestrune/server:latest"), v1);
    EXPECT_EQ(tag_id("kestrune/server:kestrune-previous"), "");
    EXPECT_FALSE(p.previous());
    EXPECT_TRUE(p.wait_for_offer(true));
    // The new version's log is kept for the page until the next action.
    const json logs = p.post("/api/logs");
    ASSERT_TRUE(logs.is_object() && logs.contains("kept")) << logs.dump();
    EXPECT_EQ(logs["kept"]["version"], "1.1.0");
    EXPECT_NE(logs["kept"]["text"].get<std::string>().find("kestrune test server starting"),
              std::string::npos);
    const auto kinds = backup_kinds(p);
    EXPECT_EQ(kinds, (std::vector<std::pair<std::string, std::string>>{
                         {"before-restore", "1.1.0"}, {"before-update", "1.0.0"}}));
    ASSERT_EQ(p.post("/api/restart", 300s), json({{"msg", ""}}));
    EXPECT_FALSE(p.post("/api/logs").contains("kept")) << "the kept log outlived the next action";
  }
}

// A version that migrates the data on its first start and is well: the update succeeds; Go back
// runs the earlier version with the files as they were before the update, and what the new one
// wrote is in a backup that restores as any backup does.
TEST(Engine, GoBackPutsBackTheDataFromBeforeTheUpdateAndKeepsTheDataOfNow) {
  REQUIRE_ENGINE();
  const std::string archive = archive_from("KESTRUNE_ENGINE_IMAGE_MIGRATES");
  ASSERT_FALSE(archive.empty()) << "KESTRUNE_ENGINE_IMAGE_MIGRATES names no archive";
  EngineProduct p;
  ASSERT_NO_FATAL_FAILURE(install_and_run(p));
  const std::string v1 = p.running_id();
  ASSERT_EQ(p.exec("echo 1 > /state/schema && echo 1 > /data/schema && echo one > /state/kept").rc,
            0);

  unpack_release(p, archive, "1.1.0");
  ASSERT_TRUE(p.wait_for_offer(true));
  EXPECT_EQ(p.change("update"), kUpdateSteps);
  EXPECT_EQ(p.exec("cat /state/schema /data/schema /state/kept").out, "2\n2\none\nmigrated-by-2\n");
  json s = p.post("/api/get_states");
  EXPECT_EQ(s["update"]["running_version"], "1.1.0");
  EXPECT_TRUE(s["previous"].get<bool>());
  const std::string line = s["way_back"]["line"].get<std::string>();
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(Go back to version 1\.0\.0 and its data from )"
                                                R"(before the update \(\d+ \w+ \d{4}, \d\d:\d\d\)\. )"
                                                R"(The data of now is kept in a backup\.)")))
      << line;
  ASSERT_EQ(p.exec("echo written-by-2 >> /state/kept").rc, 0);

  EXPECT_EQ(p.change("rollback"), kGoBackSteps);
  EXPECT_EQ(p.running_id(), v1);
  EXPECT_EQ(p.exec("cat /www/version.txt /state/schema /data/schema /state/kept").out,
            "1\n1\n1\none\n");
  s = p.post("/api/get_states");
  EXPECT_EQ(s["update"]["running_version"], "1.0.0");
  EXPECT_FALSE(s["previous"].get<bool>());
  EXPECT_TRUE(p.wait_for_offer(true)) << "the newer version is not offered again";

  // The data of 1.1.0 is in its backup.
  const std::string after = newest_backup(p, "before-restore");
  ASSERT_FALSE(after.empty());
  const V restored = p.restore(after);
  ASSERT_FALSE(restored.empty());
  EXPECT_EQ(restored.back().rfind("restored Restored the backup of ", 0), 0u) << restored.back();
  EXPECT_EQ(p.exec("cat /state/schema /data/schema /state/kept").out,
            "2\n2\none\nmigrated-by-2\nwritten-by-2\n");
}

// Without a health check the new container is well once it has run a while without a restart;
// one that exits in that time is put back all the same.
TEST(Engine, WithoutAHealthCheckAnUpdateWaitsForTheContainerToRunOn) {
  REQUIRE_ENGINE();
  struct Case {
    const char* variable;
    bool well;
  } cases[] = {{"KESTRUNE_ENGINE_IMAGE_V2", true}, {"KESTRUNE_ENGINE_IMAGE_EXITS", false}};
  std::string file = kComposeFile;
  file.replace(file.find("    healthcheck:\n"), std::string::npos,
               "    healthcheck:\n      disable: true\nvolumes:\n  state:\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    const std::string archive = archive_from(c.variable);
    ASSERT_FALSE(archive.empty()) << c.variable << " names no archive";
    EngineProduct p;
    write_file(p.folder.product / "docker-compose.yml", file);
    ASSERT_NO_FATAL_FAILURE(install_and_run(p));
    const std::string v1 = p.running_id();
    unpack_release(p, archive, "1.1.0");
    ASSERT_TRUE(p.wait_for_offer(true));
    const V lines = p.change("update");
    if (c.well) {
      EXPECT_EQ(lines, kUpdateSteps);
      EXPECT_NE(p.running_id(), v1);
    } else {
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(std::regex_match(
          lines.back(), std::regex(R"(putBack: Version 1\.1\.0 did not start: (exited with code 3 )"
                                   R"((and was restarted )?|restarted )after \d+ s\. Kestrune runs )"
                                   R"(version )"
                                   R"(1\.0\.0 again, with its data from before the update\.)")))
          << ::testing::PrintToString(lines);
      EXPECT_EQ(p.running_id(), v1);
    }
  }
}

// A backup that cannot be made stops the update before anything changes.
TEST(Engine, AnUpdateWhoseBackupCannotBeMadeChangesNothing) {
  REQUIRE_ENGINE();
  ASSERT_FALSE(image_archive_v2().empty()) << "KESTRUNE_ENGINE_IMAGE_V2 names no archive";
  EngineProduct p;
  const auto backups = p.folder.product / "backups";
  const SmallDisk disk(backups);
  if (!disk.mounted) GTEST_SKIP() << "cannot mount a small disk here (not root)";
  ASSERT_NO_FATAL_FAILURE(install_and_run(p));
  const std::string v1 = p.running_id();
  const std::string container = p.containers();
  ASSERT_EQ(p.exec("head -c 3000000 /dev/urandom > /data/big").rc, 0);
  unpack_release(p, image_archive_v2(), "1.1.0");
  ASSERT_TRUE(p.wait_for_offer(true));

  const V lines = p.change("update");
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "Saving a backup of the data...");
  EXPECT_EQ(lines[1].rfind("failed: Not enough free space for a backup: it needs about 3 MB", 0), 0u)
      << lines[1];
  EXPECT_EQ(p.state(), "running");
  EXPECT_EQ(p.containers(), container);
  EXPECT_EQ(p.running_id(), v1);
  EXPECT_EQ(tag_id("kestrune/server:latest"), v1);
  EXPECT_EQ(tag_id("kestrune/server:kestrune-previous"), "");
  EXPECT_FALSE(p.previous());
  EXPECT_TRUE(p.wait_for_offer(true));
  EXPECT_EQ(p.post("/api/get_states")["update"]["running_version"], "1.0.0");
}

// A shim first on the app's PATH that fails the docker calls whose arguments start with `args`
// while the file `armed` exists (taking it away after the first), and runs the real docker for
// the rest.
void fail_docker_call(EngineProduct& p, const std::string& args) {
  const std::string real = trimmed(sh("command -v docker").out);
  const std::string armed = (p.folder.root.path() / "armed").string();
  write_file(p.folder.bin / "docker",
             "#!/bin/sh\ncase \"$*\" in " + quoted(args) + "*) if [ -e " + quoted(armed) +
                 " ]; then rm -f " + quoted(armed) +
                 "; echo 'failure made by the test' >&2; exit 1; fi;; esac\nexec " + quoted(real) +
                 " \"$@\"\n");
  std::filesystem::permissions(p.folder.bin / "docker", std::filesystem::perms::owner_all);
  write_file(armed, "");
}

// A failed update keeps the way back of the update before it, and a failed Go back puts the tags
// and the data of now back.
TEST(Engine, AFailedUpdateOrGoBackLeavesTheTagsAndTheWayBackAsTheyWere) {
  REQUIRE_ENGINE();
  const std::string sick = archive_from("KESTRUNE_ENGINE_IMAGE_SICK");
  ASSERT_FALSE(image_archive_v2().empty() || sick.empty()) << "the test images are not named";
  EngineProduct p;
  ASSERT_NO_FATAL_FAILURE(install_and_run(p));
  const std::string v1 = p.running_id();
  ASSERT_EQ(p.exec("echo one > /state/kept").rc, 0);
  unpack_release(p, image_archive_v2(), "1.1.0");
  ASSERT_TRUE(p.wait_for_offer(true));
  ASSERT_EQ(p.change("update"), kUpdateSteps);
  const std::string v2 = p.running_id();
  ASSERT_EQ(p.exec("echo two >> /state/kept").rc, 0);

  // A load that fails.
  unpack_release(p, sick, "1.2.0");
  ASSERT_TRUE(p.wait_for_offer(true));
  fail_docker_call(p, "load -i");
  V lines = p.change("update");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "failed: Image load failed: failure made by the test") << lines.back();
  EXPECT_EQ(p.running_id(), v2);
  EXPECT_EQ(tag_id("kestrune/server:kestrune-previous"), v1);
  EXPECT_EQ(tag_id("kestrune/server:latest"), v2);
  EXPECT_TRUE(p.previous());
  EXPECT_EQ(p.exec("cat /state/kept").out, "one\ntwo\n");

  // A Go back whose start fails.
  unpack_release(p, image_archive_v2(), "1.1.0");
  fail_docker_call(p, "compose up");
  lines = p.change("rollback");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "putBack: Version 1.0.0 did not start: failure made by the test. Kestrune runs version "
            "1.1.0 again, with its data from before the way back.")
      << ::testing::PrintToString(lines);
  EXPECT_EQ(p.wait_for("running", 60s), "running");
  EXPECT_EQ(p.running_id(), v2);
  EXPECT_EQ(tag_id("kestrune/server:latest"), v2);
  EXPECT_EQ(tag_id("kestrune/server:kestrune-previous"), v1);
  EXPECT_EQ(p.exec("cat /www/version.txt /state/kept").out, "2\none\ntwo\n");
  EXPECT_TRUE(p.previous());
  EXPECT_EQ(p.post("/api/get_states")["update"]["running_version"], "1.1.0");

  // The way back still works.
  p.real_docker();
  EXPECT_EQ(p.change("rollback"), kGoBackSteps);
  EXPECT_EQ(p.running_id(), v1);
  EXPECT_EQ(p.exec("cat /state/kept").out, "one\n");
}

// An update while the product is stopped keeps its way back under a tag, and Go back is offered
// only while that image is in the engine.
TEST(Engine, AnUpdateOfAStoppedProductKeepsItsWayBackUnderATag) {
  REQUIRE_ENGINE();
  ASSERT_FALSE(image_archive_v2().empty()) << "KESTRUNE_ENGINE_IMAGE_V2 names no archive";
  EngineProduct p;
  ASSERT_NO_FATAL_FAILURE(install_and_run(p));
  const std::string v1 = p.running_id();
  ASSERT_EQ(p.post("/api/stop", 300s), json({{"msg", ""}}));
  ASSERT_EQ(p.containers(), "");
  unpack_release(p, image_archive_v2(), "1.1.0");
  ASSERT_TRUE(p.wait_for_offer(true));
  EXPECT_EQ(p.change("update"), kUpdateSteps);
  EXPECT_EQ(tag_id("kestrune/server:kestrune-previous"), v1);
  sh("docker image prune -f");
  EXPECT_EQ(tag_id("kestrune/server:kestrune-previous"), v1) << "the way back was pruned";
  EXPECT_TRUE(p.previous());

  // Without its image there is no way back to offer.
  ASSERT_EQ(sh("docker image rm kestrune/server:kestrune-previous").rc, 0);
  ASSERT_EQ(tag_id(v1), "");
  ASSERT_FALSE(p.backup().empty());  // an action's end decides the offers again
  for (auto deadline = Clock::now() + 30s; Clock::now() < deadline && p.previous();) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_FALSE(p.previous()) << "Go back is offered without its image";
}

// A release whose compose file names another project: the old project's container is taken
// down before the new one starts, and Go back takes the new one down; never two at once.
TEST(Engine, AReleaseThatRenamesTheProjectNeverRunsTwoServers) {
  REQUIRE_ENGINE();
  ASSERT_FALSE(image_archive_v2().empty()) << "KESTRUNE_ENGINE_IMAGE_V2 names no archive";
  EngineProduct p;
  const std::string renamed = "kestrune-prod-" + p.project.substr(p.project.size() - 5);
  struct Clean {
    std::string label;
    ~Clean() {
      sh("docker ps -aq --filter " + testing::quoted(label) + " | xargs -r docker rm -f");
      sh("docker volume ls -q --filter " + testing::quoted(label) + " | xargs -r docker volume rm -f");
      sh("docker network ls -q --filter " + testing::quoted(label) + " | xargs -r docker network rm");
    }
  } clean{"label=com.docker.compose.project=" + renamed};
  const auto running_in = [](const std::string& project) {
    return trimmed(sh("docker ps -q --filter " +
                      quoted("label=com.docker.compose.project=" + project))
                       .out);
  };
  const auto archives = p.folder.root.path() / "archives";
  std::filesystem::create_directories(archives);
  save_under(image_archive_v2(), "kestrune/server:1.1", archives / "v2.tar");
  ASSERT_NO_FATAL_FAILURE(install_and_run(p));
  const std::string v1 = p.running_id();

  std::filesystem::copy_file(archives / "v2.tar", p.folder.product / "images" / "kestrune.tar",
                             std::filesystem::copy_options::overwrite_existing);
  write_file(p.folder.product / "docker-compose.yml",
             "name: " + renamed + "\n" + with_image("kestrune/server:1.1"));
  write_file(p.folder.product / "__version__.txt", "__version__ = \"1.1.0\"\n");
  ASSERT_TRUE(p.wait_for_offer(true));
  EXPECT_EQ(p.state(), "running") << "the status reads the new file's project";

  EXPECT_EQ(p.change("update"), kUpdateSteps);
  EXPECT_EQ(running_in(p.project), "") << "the old project still runs";
  EXPECT_NE(running_in(renamed), "");
  EXPECT_EQ(p.wait_for("running", 60s), "running");

  EXPECT_EQ(p.change("rollback"), V(kGoBackSteps.begin(), kGoBackSteps.end()));
  EXPECT_EQ(running_in(renamed), "") << "the new project still runs";
  EXPECT_NE(running_in(p.project), "");
  EXPECT_EQ(p.running_id(), v1);
  EXPECT_EQ(p.wait_for("running", 60s), "running");
  sh("docker image rm -f kestrune/server:1.1");
}

// The app killed at each step of an update, of its going back and of a Go back: the next start,
// once Docker answers, brings the product to one whole state before anything else runs: the
// version before with its data while the new one was not proven well.
TEST(Engine, KilledAtEachStepOfAnUpdateOrGoBackTheNextStartPutsItRight) {
  REQUIRE_ENGINE();
  const std::string sick = archive_from("KESTRUNE_ENGINE_IMAGE_SICK");
  ASSERT_FALSE(image_archive_v2().empty() || sick.empty()) << "the test images are not named";
  struct Moment {
    const char* action;  // "update", "failing update" (to the sick version) or "go back"
    const char* call;    // the docker call the app is killed at, before it runs
  } all_moments[] = {
      {"update", "compose * stop"},
      {"update", "cp -a"},
      {"update", "tag"},
      {"update", "load -i"},
      {"update", "compose up"},
      {"update", "inspect --type container"},
      {"failing update", "compose logs"},
      {"failing update", "cp -a -"},
      {"failing update", "image rm"},
      {"go back", "compose * stop"},
      {"go back", "tag"},
      {"go back", "cp -a -"},
      {"go back", "inspect --type container"},
  };
  std::vector<Moment> moments(std::begin(all_moments), std::end(all_moments));
  if (const char* only = std::getenv("KESTRUNE_KILL_MOMENT")) {
    std::erase_if(moments, [only](const Moment& m) {
      return std::string(m.action) + ": " + m.call != only;
    });
  }
  for (const auto& m : moments) {
    const std::string action = m.action;
    SCOPED_TRACE(action + " killed at " + m.call);
    EngineProduct p;
    ASSERT_NO_FATAL_FAILURE(install_and_run(p));
    const std::string v1 = p.running_id();
    ASSERT_EQ(p.exec("echo first > /state/which && echo first > /data/which").rc, 0);
    std::string v2;
    if (action == "go back") {
      unpack_release(p, image_archive_v2(), "1.1.0");
      ASSERT_TRUE(p.wait_for_offer(true));
      ASSERT_EQ(p.change("update"), kUpdateSteps);
      v2 = p.running_id();
      ASSERT_EQ(p.exec("echo second > /state/which && echo second > /data/which").rc, 0);
    } else {
      unpack_release(p, action == "update" ? image_archive_v2() : sick, "1.1.0");
      ASSERT_TRUE(p.wait_for_offer(true));
    }
    // A failing update's calls of these kinds come once its wait has failed.
    p.hold_docker_call(m.call);
    ASSERT_EQ(p.post(action == "go back" ? "/api/rollback" : "/api/update"), json({{"msg", ""}}));
    if (!p.kill_at_held_call(300s)) {
      ADD_FAILURE() << "no " << m.call << " came";
      continue;
    }
    ASSERT_GT(p.start(), 0);
    // Put right before anything else: until then every action is refused.
    EXPECT_EQ(p.post("/api/backup")["msg"], kUnfinishedRefusal);
    ASSERT_NO_FATAL_FAILURE(p.wait_for_recovery());
    EXPECT_EQ(p.wait_for("running", 120s), "running")
        << ::testing::PrintToString(p.folder.traced("update: "));
    const std::string ids = p.containers();
    EXPECT_EQ(ids.find('\n'), std::string::npos) << ids;
    if (action == "go back") {
      EXPECT_EQ(p.running_id(), v2);
      EXPECT_EQ(p.exec("cat /state/which /data/which").out, "second\nsecond\n");
      EXPECT_EQ(tag_id("kestrune/server:latest"), v2);
      EXPECT_TRUE(p.previous());
    } else {
      EXPECT_EQ(p.running_id(), v1);
      EXPECT_EQ(p.exec("cat /state/which /data/which").out, "first\nfirst\n");
      EXPECT_EQ(tag_id("kestrune/server:latest"), v1);
      EXPECT_EQ(tag_id("kestrune/server:kestrune-previous"), "");
      EXPECT_FALSE(p.previous());
      EXPECT_TRUE(p.wait_for_offer(true)) << "the update is not offered again";
    }
    const std::string listed = sh("ls -A " + quoted((p.folder.product / "backups").string())).out;
    EXPECT_EQ(listed.find(".partial"), std::string::npos) << listed;
    const std::string folder = sh("ls -A " + quoted(p.folder.product.string())).out;
    EXPECT_EQ(folder.find("before-restore-"), std::string::npos) << folder;
  }
}

// Docker not answering at the next start: the port is served at once, and what the killed
// update left is put right once the engine answers, not dropped.
TEST(Engine, AKilledUpdateIsPutRightOnceTheEngineAnswers) {
  REQUIRE_ENGINE();
  ASSERT_FALSE(image_archive_v2().empty()) << "KESTRUNE_ENGINE_IMAGE_V2 names no archive";
  EngineProduct p;
  ASSERT_NO_FATAL_FAILURE(install_and_run(p));
  const std::string v1 = p.running_id();
  unpack_release(p, image_archive_v2(), "1.1.0");
  ASSERT_TRUE(p.wait_for_offer(true));
  p.hold_docker_call("compose up");
  ASSERT_EQ(p.post("/api/update"), json({{"msg", ""}}));
  const long held = p.wait_for_held(300s);
  ASSERT_NE(held, 0) << "the update's compose up never came";
  p.kill_while_held(held);

  // An engine that does not answer yet.
  write_file(p.folder.bin / "docker",
             "#!/bin/sh\necho 'Cannot connect to the Docker daemon at unix:///var/run/docker.sock. "
             "Is the docker daemon running?' >&2\nexit 1\n");
  std::filesystem::permissions(p.folder.bin / "docker", std::filesystem::perms::owner_all);
  p.since = 0;
  ASSERT_GT(p.start(), 0);
  for (auto deadline = Clock::now() + 60s;
       Clock::now() < deadline && p.folder.traced("main: waiting for Docker").empty();) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(p.folder.traced("main: waiting for Docker").empty());
  EXPECT_EQ(p.post("/api/update")["msg"], kUnfinishedRefusal);

  p.real_docker();
  ASSERT_NO_FATAL_FAILURE(p.wait_for_recovery());
  EXPECT_EQ(p.wait_for("running", 120s), "running");
  EXPECT_EQ(p.running_id(), v1);
  EXPECT_EQ(tag_id("kestrune/server:latest"), v1);
  EXPECT_TRUE(p.wait_for_offer(true));
}

}  // namespace
}  // namespace kestrune::testing
