// The real binary with browsers that start and quit without showing a window: it walks on to the
// next browser while no page polls, then to a plain tab, and ends once nothing has polled a
// minute after its last launch. These wait out the walk (up to about 95 s).
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app_process.h"
#include "desktop.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A desktop whose default browser and the chromium on PATH both quit at once, showing nothing;
// each start is one line "NAME FIRST-ARGUMENT" in root/launches.
struct QuittingBrowsers {
  explicit QuittingBrowsers(const ProductFolder& folder)
      : desk(folder, "kestrune-browser.desktop", "ROOT/opt/quitting-browser %U") {
    browser(desk.root() / "opt" / "quitting-browser");
    browser(folder.bin / "chromium");
  }
  void browser(const std::filesystem::path& at) const {
    std::filesystem::create_directories(at.parent_path());
    write_file(at, "#!/bin/sh\necho \"${0##*/} $1\" >> '" + launches_file().string() + "'\n");
    std::filesystem::permissions(at, std::filesystem::perms::owner_all);
  }
  std::filesystem::path launches_file() const { return desk.root() / "launches"; }
  std::vector<std::string> launches() const {
    std::vector<std::string> lines;
    std::ifstream in(launches_file());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // When the launches reached `n`, waiting up to `limit`; nullopt when they did not.
  std::optional<Clock::time_point> launched(std::size_t n, std::chrono::seconds limit) const {
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
      if (launches().size() >= n) return Clock::now();
    }
    return std::nullopt;
  }

  Desktop desk;
};

// When the stand-in xdg-open was first asked to open a tab, waiting up to `limit`.
std::optional<Clock::time_point> tab_opened(const ProductFolder& folder,
                                            std::chrono::seconds limit) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
    if (!read_file(folder.opened_urls_file()).empty()) return Clock::now();
  }
  return std::nullopt;
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

TEST(WindowWalk, ANextBrowserFifteenSecondsAfterOneThatShowedNothing) {
  ProductFolder folder;
  QuittingBrowsers browsers(folder);
  AppProcess app(folder, AppOptions{.env = browsers.desk.env()});
  int port = app.wait_until_serving();
  ASSERT_GT(port, 0);
  const std::string app_arg = "--app=http://127.0.0.1:" + std::to_string(port) + "/";

  auto first = browsers.launched(1, 10s);
  ASSERT_TRUE(first) << "no browser started";
  auto second = browsers.launched(2, 25s);
  ASSERT_TRUE(second) << "no second browser after one that showed nothing";
  EXPECT_EQ(browsers.launches(),
            (std::vector<std::string>{"quitting-browser " + app_arg, "chromium " + app_arg}));
  EXPECT_GT(seconds(*second - *first), 14.0);
  EXPECT_LT(seconds(*second - *first), 20.0);

  // The second one's page comes: the walk ends there, with no tab and no third start.
  httplib::Client cli("127.0.0.1", port);
  ASSERT_TRUE(cli.Get("/api/poll?since=0"));
  const std::string ended = "  ui: a page polled, the window walk ends\n";
  EXPECT_NE(trace_with(folder.trace_file(), ended).find(ended), std::string::npos);
  EXPECT_FALSE(tab_opened(folder, 17s)) << "a tab opened after a page polled";
  EXPECT_EQ(browsers.launches().size(), 2u);
  EXPECT_TRUE(app.running());
  const auto trace = read_file(folder.trace_file());
  EXPECT_NE(trace.find("  ui: no page polled 15 s after the window via quitting-browser\n"),
            std::string::npos)
      << trace;
}

// `display`: the two quitting browsers, then the tab; without a display, the tab alone.
void ends_a_minute_after_the_last_launch(bool display) {
  ProductFolder folder;
  QuittingBrowsers browsers(folder);
  AppOptions options;
  if (display) options.env = browsers.desk.env();
  AppProcess app(folder, options);
  int port = app.wait_until_serving();
  ASSERT_GT(port, 0);

  auto tab = tab_opened(folder, display ? 40s : 10s);
  ASSERT_TRUE(tab) << "no tab";
  EXPECT_EQ(read_file(folder.opened_urls_file()),
            "http://127.0.0.1:" + std::to_string(port) + "/\n");
  EXPECT_EQ(browsers.launches().size(), display ? 2u : 0u);

  EXPECT_FALSE(app.wait_exit(55s)) << "ended before a minute after the tab";
  auto status = app.wait_exit(10s);
  const auto waited = Clock::now() - *tab;
  ASSERT_TRUE(status) << "still running 65 s after the tab, with no page ever";
  EXPECT_EQ(*status, 0);
  EXPECT_GT(seconds(waited), 59.0);
  const auto trace = read_file(folder.trace_file());
  for (const char* line :
       {"  ui: fallback browser tab\n", "  ui: no page polled 60 s after the last launch\n",
        "  main: no page has polled since the start, shutting down\n"}) {
    EXPECT_NE(trace.find(line), std::string::npos) << line << "in\n" << trace;
  }
}

TEST(WindowWalk, EndsAMinuteAfterTheTabWhenNoPageEverPolls) {
  ends_a_minute_after_the_last_launch(/*display=*/true);
}

TEST(WindowWalk, WithoutADisplayEndsAMinuteAfterTheTab) {
  ends_a_minute_after_the_last_launch(/*display=*/false);
}

}  // namespace
}  // namespace kestrune::testing
