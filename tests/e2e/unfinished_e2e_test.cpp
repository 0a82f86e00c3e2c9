// A first installation that did not finish leads back to the set-up page, and finishes there
// without clearing again or making a new configuration: the real binary, killed in each step
// of an installation against a docker double that holds that step, and started again.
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
using V = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

std::string page_heading(int port) {
  httplib::Client cli("127.0.0.1", port);
  auto res = cli.Get("/");
  if (!res) return "";
  for (const char* h : {"<h2>Set up</h2>", "<h2>Status</h2>"}) {
    if (res->body.find(h) != std::string::npos) return h;
  }
  return "neither page";
}

// Starts an installation through the page's endpoint and waits for its outcome event.
std::string install_through_page(int port) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(10s);
  std::size_t since = 0;
  if (auto res = cli.Get("/api/poll?since=0")) since = json::parse(res->body)["next"];
  if (!cli.Post("/api/install", "{}", "application/json")) return "no answer";
  auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline) {
    if (auto res = cli.Get("/api/poll?since=" + std::to_string(since))) {
      json a = json::parse(res->body);
      since = a["next"];
      for (const auto& e : a["events"]) {
        if (e["fn"] == "installed") return "installed";
        if (e["fn"] == "failed") return "failed: " + e["arg"].get<std::string>();
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  return "no outcome";
}

std::string secret_key(const ProductFolder& f) {
  std::istringstream in(read_file(f.product / ".env"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SECRET_KEY=", 0) == 0) return line;
  }
  return "";
}

bool is_clearing(const V& argv) {
  return std::find(argv.begin(), argv.end(), "down") != argv.end();
}

// An installation of three archives, held at one docker command of it until it is killed.
struct HeldProduct {
  HeldProduct() {
    for (const char* name : {"a.tar", "b.tar", "c.tar"}) {
      write_file(f.product / "images" / name, "fake image");
    }
  }
  ProductFolder f;
};

// Whether process `pid` has ended (reaped, or a zombie waiting for it).
bool ended(long pid) {
  return ::kill(static_cast<pid_t>(pid), 0) != 0 ||
         read_file("/proc/" + std::to_string(pid) + "/stat").find(") Z") != std::string::npos;
}

TEST(Unfinished, KilledAtAnyMomentTheNextStartFinishesTheInstallation) {
  // The n-th call of a command (a behaviour name) that the installation is killed in: the
  // clearing, the first load (the configuration is written before it), one between the
  // archives, the last, and the start.
  struct Moment {
    const char* command;
    int nth;
  };
  const Moment moments[] = {
      {"compose-down", 1}, {"load", 1}, {"load", 2}, {"load", 3}, {"compose-up", 1}};
  std::vector<std::unique_ptr<HeldProduct>> products;
  std::vector<std::thread> runs;
  std::vector<std::string> failures(std::size(moments));
  for (std::size_t i = 0; i < std::size(moments); ++i) {
    products.push_back(std::make_unique<HeldProduct>());
  }
  for (std::size_t i = 0; i < std::size(moments); ++i) {
    runs.emplace_back([&, i] {
      auto& f = products[i]->f;
      const Moment m = moments[i];
      const std::string at =
          "killed in " + std::string(m.command) + " " + std::to_string(m.nth) + ": ";
      auto fail = [&](const std::string& why) { failures[i] += at + why + "\n"; };
      const auto hold = [&m](int k) { return std::string(m.command) + "-" + std::to_string(k); };
      f.docker.hold(m.command, json::object(), hold(1));
      {
        AppProcess app(f);
        int port = app.wait_until_serving();
        if (port <= 0) return fail("did not serve");
        httplib::Client cli("127.0.0.1", port);
        if (!cli.Post("/api/install", "{}", "application/json")) return fail("no answer");
        // Each call before the n-th is let go once the next is held for.
        for (int k = 1; k <= m.nth; ++k) {
          if (!f.docker.wait_held(hold(k))) return fail("never reached " + hold(k));
          if (k == m.nth) break;
          f.docker.hold(m.command, json::object(), hold(k + 1));
          f.docker.release(hold(k));
        }
        ::kill(app.pid(), SIGKILL);
        app.wait_exit(5s);
      }
      // The orphaned docker command ends as it would have, before the next start.
      f.docker.normal(m.command);
      f.docker.release(hold(m.nth));
      for (const long pid : f.docker.held_pids(hold(m.nth))) {
        for (int t = 0; t < 500 && !ended(pid); ++t) std::this_thread::sleep_for(10ms);
        if (!ended(pid)) return fail("the orphaned docker command did not end");
      }
      const std::string key = secret_key(f);
      const bool cleared = [&] {
        for (const auto& a : f.docker.argvs()) {
          // A later step ran, so the clearing had ended; asking what Docker holds comes before.
          if (!is_clearing(a) && !asks_for_product_data(a)) return true;
        }
        return false;
      }();
      if (cleared != (std::string(m.command) != "compose-down")) fail("killed in another step");
      const std::size_t calls_before = f.docker.argvs().size();

      AppProcess again(f);
      int port = again.wait_until_serving();
      if (port <= 0) return fail("did not serve again");
      if (page_heading(port) != "<h2>Set up</h2>") fail("the page was " + page_heading(port));
      const std::string outcome = install_through_page(port);
      if (outcome != "installed") return fail(outcome);
      if (!key.empty() && secret_key(f) != key) fail("a new SECRET_KEY was written");
      if (secret_key(f).empty()) fail("no SECRET_KEY");
      auto argvs = f.docker.argvs();
      for (std::size_t c = calls_before; c < argvs.size(); ++c) {
        if (cleared && is_clearing(argvs[c])) fail("cleared again");
      }
      if (page_heading(port) != "<h2>Status</h2>") fail("after Done: " + page_heading(port));
    });
  }
  for (auto& t : runs) t.join();
  for (const auto& why : failures) EXPECT_EQ(why, "");
}

TEST(Unfinished, AFailedLoadThenANewStartShowsTheSetUpPageAndFinishes) {
  ProductFolder f;
  write_file(f.product / "images" / "k.tar", "fake image");
  f.docker.behave("load", {{"rc", 1}, {"stderr", "open k.tar: no space left on device"}});
  {
    AppProcess app(f);
    int port = app.wait_until_serving();
    ASSERT_GT(port, 0);
    EXPECT_EQ(install_through_page(port),
              "failed: Image load failed: open k.tar: no space left on device");
  }  // the window closed, the app ended
  ASSERT_FALSE(secret_key(f).empty());
  const std::string key = secret_key(f);
  f.docker.normal("load");
  std::filesystem::remove(f.docker.state() / "calls.jsonl");

  AppProcess app(f);
  int port = app.wait_until_serving();
  ASSERT_GT(port, 0);
  EXPECT_EQ(page_heading(port), "<h2>Set up</h2>");
  EXPECT_EQ(install_through_page(port), "installed");
  EXPECT_EQ(secret_key(f), key);
  // Beside them, the refresher's calls once the installation has ended.
  std::vector<V> installation;
  for (const auto& a : f.docker.argvs()) {
    if (!is_refresher_call(a)) installation.push_back(a);
  }
  EXPECT_EQ(installation,
            (std::vector<V>{{"load", "-i", (f.product / "images" / "k.tar").string()},
                            {"compose", "up", "--pull", "never", "-d", "--remove-orphans"}}))
      << "the images and the start, and no clearing";
  EXPECT_EQ(page_heading(port), "<h2>Status</h2>");
  EXPECT_TRUE(std::filesystem::is_empty(f.local / "KestruneServer" / "unfinished-installs"));
}

TEST(Unfinished, ARecordThatCannotBeWrittenLeavesTheInstallationAsBefore) {
  ProductFolder f;
  // A file where the records' folder belongs.
  write_file(f.local / "KestruneServer" / "unfinished-installs", "in the way");
  EXPECT_EQ(run_install(f).back(), "installed");
  EXPECT_NE(read_file(f.trace_file()).find("install: cannot record the unfinished installation"),
            std::string::npos);
  AppProcess app(f);
  int port = app.wait_until_serving();
  ASSERT_GT(port, 0);
  EXPECT_EQ(page_heading(port), "<h2>Status</h2>");
}

}  // namespace
}  // namespace kestrune::testing
