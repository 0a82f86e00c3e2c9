// The real binary as a Linux desktop user meets it: an app window in the desktop's default
// browser or a Chromium-family one on PATH, one instance per local folder, the folders that the
// XDG variables name, and the page's address on the terminal.
#include <signal.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app_process.h"
#include "desktop.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

std::vector<std::string> app_window_argv(int port, const std::filesystem::path& profile) {
  return {"--app=http://127.0.0.1:" + std::to_string(port) + "/",
          "--user-data-dir=" + profile.string(), "--no-first-run", "--no-default-browser-check",
          "--window-size=700,620"};
}

// The children of process `pid` that have ended and not been waited for.
std::vector<std::string> zombie_children(int pid) {
  std::vector<std::string> zombies;
  std::error_code ec;
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  // Linux lists a child under the thread that created it, so every thread's list is read, not just
  // the main one's. With `ec`, a process that is already gone yields an empty loop instead of an
  // exception.
  for (const auto& task : std::filesystem::directory_iterator(proc / "task", ec)) {
    std::ifstream children(task.path() / "children");
    for (std::string child; children >> child;) {
      std::string stat = read_file(std::filesystem::path("/proc") / child / "stat");
      // The stat line reads "pid (name) state ...", and the name may itself hold spaces and
      // parentheses, so only the last ')' marks its end. In "412 (a) b) Z 1" that is index 9, and
      // the state letter stands two further on, at 11.
      auto close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') {
        zombies.push_back(stat);
      }
    }
  }
  return zombies;
}

// Once no child of `pid` stays a zombie, or what is left after 5 s.
std::vector<std::string> zombies_left(int pid) {
  auto zombies = zombie_children(pid);
  // A child is a zombie for a moment between its end and its parent's wait, so a single sighting
  // proves nothing; only one that outlasts 100 looks 50 ms apart is reported.
  for (int i = 0; i < 100 && !zombies.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    zombies = zombie_children(pid);
  }
  return zombies;
}

TEST(Desktop, OpensTheAppWindowInAChromiumFamilyBrowser) {
  struct Case {
    const char* name;
    bool firefox_default;  // else the desktop's default is a Chromium-family browser
    bool xdg_folders;      // TEMP and LOCALAPPDATA unset; XDG_STATE_HOME and TMPDIR set
    const char* started;   // the browser's file name
  };
  const Case cases[] = {
      {"the default browser that xdg-settings names", false, false, "browser"},
      {"Firefox as the default gives way to chromium on PATH; XDG folders", true, true, "chromium"},
  };
  for (const auto& c : cases) {
    ProductFolder folder;
    Desktop desk = c.firefox_default ? Desktop(folder, "firefox-esr.desktop", "firefox-esr %u")
                                     : Desktop(folder);
    // Both browsers are there in both cases, so the desktop's default alone decides: the first
    // case must pass over chromium for the default, the second must pass over Firefox for
    // chromium.
    desk.browser(folder.bin / "firefox-esr");
    desk.browser(folder.bin / "chromium");
    AppOptions options{.env = desk.env()};
    auto local = folder.local / "KestruneServer";
    auto trace_file = folder.trace_file();
    if (c.xdg_folders) {
      options.unset_env = {"TEMP", "LOCALAPPDATA"};
      options.env["XDG_STATE_HOME"] = (desk.root() / "state").string();
      options.env["TMPDIR"] = (desk.root() / "tmpdir").string();
      // The expected places move along with the environment, so that the checks below serve both
      // cases.
      local = desk.root() / "state" / "KestruneServer";
      trace_file = desk.root() / "tmpdir" / "kestrune_control_trace.log";
    }
    AppProcess app(folder, options);
    int port = app.wait_until_serving(local / "control-port.txt");
    ASSERT_GT(port, 0) << c.name;

    auto starts = desk.starts(1);
    // An assertion, since the lines below index `starts[0]`. It ends the whole test, so a later
    // case does not run after it fails.
    ASSERT_EQ(starts.size(), 1u) << c.name;
    EXPECT_EQ(starts[0]["argv"], json(app_window_argv(port, local / "ui-profile"))) << c.name;
    EXPECT_EQ(starts[0]["fds"], json::array()) << c.name << ": descriptors leaked into the browser";
    EXPECT_TRUE(std::filesystem::is_directory(local / "ui-profile")) << c.name;
    // The line break at the end makes the browser's name match in full: "chromium" would not pass
    // for a longer name that begins with it.
    const std::string via = std::string("  ui: app-mode window via ") + c.started + "\n";
    EXPECT_NE(trace_with(trace_file, via).find(via), std::string::npos) << c.name;
    EXPECT_FALSE(std::filesystem::exists(folder.opened_urls_file())) << c.name << ": a tab opened";
    // The stand-in browser ends at once, and the app, which started it, is left with no zombie.
    EXPECT_EQ(zombies_left(app.pid()), std::vector<std::string>{}) << c.name;
    if (c.xdg_folders) {
      // The mask drops the set-id and sticky bits; what remains must be exactly 0700, with nothing
      // for group or others.
      EXPECT_EQ(std::filesystem::status(local).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_all);
      // The app runs in root: nothing of it may land there.
      EXPECT_FALSE(std::filesystem::exists(desk.root() / "KestruneServer")) << c.name;
      EXPECT_FALSE(std::filesystem::exists(desk.root() / "kestrune_control_trace.log")) << c.name;
      EXPECT_FALSE(std::filesystem::exists(folder.local / "KestruneServer")) << c.name;
    }
  }
}

TEST(Desktop, ASecondStartOpensAWindowOntoTheFirstAndEnds) {
  struct Case {
    const char* name;
    bool second_in_other_folder;  // one without docker-compose.yml, with the same local folder
  };
  for (const auto& c :
       {Case{"the same folder", false}, Case{"a folder without docker-compose.yml", true}}) {
    ProductFolder folder;
    Desktop desk(folder);
    AppProcess first(folder, AppOptions{.env = desk.env()});
    int port = first.wait_until_serving();
    ASSERT_GT(port, 0) << c.name;
    // The first window must be recorded before the second app starts, or `starts[1]` below might
    // not be the second app's.
    ASSERT_EQ(desk.starts(1).size(), 1u) << c.name;

    ProductFolder other(/*with_compose_file=*/false);
    AppOptions options{.env = desk.env()};
    if (c.second_in_other_folder) {
      // Sharing the local folder makes the two starts one instance, although their product folders
      // differ.
      options.env["LOCALAPPDATA"] = folder.local.string();
      options.env["KESTRUNE_DOCKER_STATE"] = folder.docker.state().string();
    }
    AppProcess second(c.second_in_other_folder ? other : folder, options);
    EXPECT_EQ(second.wait_exit(10s), 0) << c.name;
    EXPECT_EQ(second.stderr_text(), "") << c.name;

    auto starts = desk.starts(2);
    ASSERT_EQ(starts.size(), 2u) << c.name << ": the hand-off opened no window";
    // Equal arguments mean the same port and the same browser profile, so the new window shows the
    // first app's page.
    EXPECT_EQ(starts[1]["argv"], starts[0]["argv"]) << c.name;
    EXPECT_TRUE(first.running()) << c.name;
    // The second start must not have replaced the port on record with one of its own.
    EXPECT_EQ(read_file(folder.port_file()), std::to_string(port)) << c.name;
    httplib::Client cli("127.0.0.1", port);
    EXPECT_TRUE(cli.Head("/")) << c.name << ": the first no longer serves";
  }
}

TEST(Desktop, AKilledInstanceHoldsNoLaterStartBack) {
  ProductFolder folder;
  // A browser that stays, as a window would, after the app is gone.
  Desktop desk(folder, "kestrune-browser.desktop", "ROOT/opt/staying-browser");
  const auto pids = desk.root() / "browser-pids";
  // `exec` keeps the shell's process id, so the id written is that of the `sleep` that stays.
  // Appending keeps the ids of both apps' browsers for the clean-up at the end.
  write_file(desk.root() / "opt" / "staying-browser",
             "#!/bin/sh\necho $$ >> '" + pids.string() + "'\nexec /bin/sleep 60\n");
  std::filesystem::permissions(desk.root() / "opt" / "staying-browser",
                               std::filesystem::perms::owner_all);

  AppProcess first(folder, AppOptions{.env = desk.env()});
  int first_port = first.wait_until_serving();
  ASSERT_GT(first_port, 0);
  for (int i = 0; i < 200 && read_file(pids).empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(read_file(pids).empty()) << "the browser did not start";
  ::kill(first.pid(), SIGKILL);
  // A death by signal is reported as 128 plus its number, here 128 + 9 = 137.
  ASSERT_EQ(first.wait_exit(5s), 128 + SIGKILL);
  // The killed app had no chance to remove its lock file. The second start must meet that
  // leftover, or the test would show nothing.
  ASSERT_TRUE(std::filesystem::exists(folder.local / "KestruneServer" / "control-app.lock"));

  AppProcess second(folder, AppOptions{.env = desk.env()});
  int second_port = second.wait_until_serving();
  EXPECT_GT(second_port, 0) << second.stderr_text();
  EXPECT_EQ(read_file(folder.port_file()), std::to_string(second_port));

  std::ifstream in(pids);
  // The browsers outlive the apps that started them, so they are ended here by their recorded ids.
  for (int pid; in >> pid;) ::kill(pid, SIGKILL);
}

TEST(Desktop, TellsTheTerminalWhereThePageIs) {
  struct Case {
    const char* name;
    bool on_terminal, compose_file;
    const char* expected;  // PORT stands for the port served
  };
  // A terminal turns each "\n" written to it into "\r\n", hence the line ends expected here.
  const Case cases[] = {
      {"serving", true, true,
       "Kestrune Server: serving the control page at "
       "http://127.0.0.1:PORT/\r\n"},
      {"refusing", true, false,
       "Kestrune Server: docker-compose.yml not found next to this app.\r\n"
       "Run the app from the product folder.\r\n"},
      {"serving with standard error in a file", false, true, ""},
  };
  for (const auto& c : cases) {
    ProductFolder folder(c.compose_file);
    AppOptions options;
    options.stderr_on_terminal = c.on_terminal;
    AppProcess app(folder, options);
    std::string expected = c.expected;
    if (c.compose_file) {
      int port = app.wait_until_serving();
      ASSERT_GT(port, 0) << c.name;
      if (auto at = expected.find("PORT"); at != std::string::npos) {
        expected.replace(at, 4, std::to_string(port));
      }
    } else {
      // Refusing to run still ends with status 0; only the text tells the user why.
      ASSERT_EQ(app.wait_exit(10s), 0) << c.name;
    }
    std::string told = app.stderr_text();
    // The text may arrive a little after the port or the exit is seen, so it gets up to 50 waits
    // of 20 ms, 1 s in all. An empty expectation skips the wait.
    for (int i = 0; i < 50 && told.size() < expected.size(); ++i) {
      std::this_thread::sleep_for(20ms);
      told = app.stderr_text();
    }
    // Compared whole, so anything printed beyond the expected text fails too.
    EXPECT_EQ(told, expected) << c.name;
  }
}

}  // namespace
}  // namespace kestrune::testing
