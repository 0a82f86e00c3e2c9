#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "launcher/launcher.h"

namespace kestrune {
namespace {

// Records what the app-window walk does, against a made-up system.
struct FakeSystem {
  std::optional<std::string> default_browser;
  std::set<std::string> existing;
  std::set<std::string> failing;  // exist, but fail to start
  std::vector<std::vector<std::string>> started;
  std::vector<std::string> tabs;
  std::vector<std::string> trace;

  UiOps ops() {
    UiOps o;
    o.default_browser = [this] { return default_browser; };
    o.expand = [](const std::string& s) {
      std::string out = s;
      for (auto [ref, value] :
           {std::pair{"%ProgramFiles%", "C:\\PF"}, std::pair{"%ProgramFiles(x86)%", "C:\\PF86"}}) {
        for (auto at = out.find(ref); at != std::string::npos; at = out.find(ref)) {
          out.replace(at, std::string(ref).size(), value);
        }
      }
      return out;  // %LOCALAPPDATA% stays as written: unset
    };
    o.exists = [this](const std::string& p) { return existing.count(p) > 0; };
    o.start = [this](const std::vector<std::string>& argv) {
      started.push_back(argv);
      if (failing.count(argv[0])) throw std::runtime_error("The system cannot start " + argv[0]);
    };
    o.open_tab = [this](const std::string& url) { tabs.push_back(url); };
    o.trace = [this](std::string_view m) { trace.emplace_back(m); };
    return o;
  }

  std::vector<std::string> started_exes() const {
    std::vector<std::string> out;
    for (const auto& argv : started) out.push_back(argv[0]);
    return out;
  }
};

const std::string kUrl = "http://127.0.0.1:4242/";
const std::string kChrome = "C:\\PF\\Google\\Chrome\\Application\\chrome.exe";
const std::string kChrome86 = "C:\\PF86\\Google\\Chrome\\Application\\chrome.exe";
const std::string kBrave = "C:\\PF\\BraveSoftware\\Brave-Browser\\Application\\brave.exe";
const std::string kEdge86 = "C:\\PF86\\Microsoft\\Edge\\Application\\msedge.exe";
const std::string kEdge = "C:\\PF\\Microsoft\\Edge\\Application\\msedge.exe";

TEST(AppWindow, StartsTheFirstExistingCandidateWithTheAppArguments) {
  FakeSystem sys;
  const std::string brave = "/opt/Brave Browser/brave.exe";
  sys.default_browser = brave;
  sys.existing = {brave, kEdge};
  std::filesystem::path profile = std::filesystem::temp_directory_path() / "kestrune ui-profile";
  open_ui_with(kUrl, profile, sys.ops());
  ASSERT_EQ(sys.started.size(), 1u);
  EXPECT_EQ(sys.started[0],
            (std::vector<std::string>{brave, "--app=" + kUrl,
                                      "--user-data-dir=" + path_to_utf8(profile), "--no-first-run",
                                      "--no-default-browser-check", "--window-size=700,620"}));
  EXPECT_EQ(sys.trace, std::vector<std::string>{"ui: app-mode window via brave.exe"});
  EXPECT_TRUE(sys.tabs.empty());
  EXPECT_TRUE(std::filesystem::is_directory(profile));
  std::filesystem::remove_all(profile);
}

TEST(AppWindow, WalksCandidatesInOrderSkippingRepeatsAndMissing) {
  struct Case {
    const char* name;
    std::optional<std::string> default_browser;
    std::set<std::string> existing, failing;
    std::vector<std::string> started;
    bool tab;
  };
  const std::string kChromeUpper = "C:\\PF\\Google\\Chrome\\Application\\CHROME.EXE";
  const Case cases[] = {
      {"default browser first",
       std::string("/opt/vivaldi"),
       {"/opt/vivaldi", kChrome},
       {},
       {"/opt/vivaldi"},
       false},
      {"failed default is not retried as candidate 1",
       kChrome,
       {kChrome, kEdge86},
       {kChrome},
       {kChrome, kEdge86},
       false},
      {"other letter case is another candidate",
       kChromeUpper,
       {kChromeUpper, kChrome},
       {kChromeUpper},
       {kChromeUpper, kChrome},
       false},
      {"chrome before chrome x86, edge x86 before edge",
       std::nullopt,
       {kChrome86, kEdge, kEdge86},
       {kChrome86, kEdge86},
       {kChrome86, kEdge86, kEdge},
       false},
      {"missing default browser is skipped",
       std::string("C:\\gone\\browser.exe"),
       {kEdge},
       {},
       {kEdge},
       false},
      {"empty default browser is skipped", std::string(""), {""}, {}, {}, true},
      {"nothing installed opens a tab", std::nullopt, {}, {}, {}, true},
      {"every start fails opens a tab",
       std::nullopt,
       {kChrome, kBrave},
       {kChrome, kBrave},
       {kChrome, kBrave},
       true},
  };
  for (const auto& c : cases) {
    FakeSystem sys;
    sys.default_browser = c.default_browser;
    sys.existing = c.existing;
    sys.failing = c.failing;
    open_ui_with(kUrl, std::filesystem::temp_directory_path() / "kestrune-ui-test", sys.ops());
    EXPECT_EQ(sys.started_exes(), c.started) << c.name;
    EXPECT_EQ(sys.tabs, c.tab ? std::vector<std::string>{kUrl} : std::vector<std::string>{})
        << c.name;
    EXPECT_EQ(
        sys.trace.back().rfind(c.tab ? "ui: fallback browser tab" : "ui: app-mode window via ", 0),
        0u)
        << c.name;
    EXPECT_EQ(sys.trace.size(), c.failing.size() + 1) << c.name;
  }
  std::filesystem::remove_all(std::filesystem::temp_directory_path() / "kestrune-ui-test");
}

TEST(AppWindow, LaunchFailureIsTracedCutTo80Characters) {
  FakeSystem sys;
  const std::string long_name = "C:\\" + std::string(120, 'x') + ".exe";
  sys.default_browser = long_name;
  sys.existing = {long_name};
  sys.failing = {long_name};
  open_ui_with(kUrl, std::filesystem::temp_directory_path() / "kestrune-ui-test", sys.ops());
  ASSERT_EQ(sys.trace.size(), 2u);
  const std::string prefix = "ui: app-mode launch failed: ";
  EXPECT_EQ(sys.trace[0], prefix + ("The system cannot start " + long_name).substr(0, 80));
  EXPECT_EQ(sys.trace[1], "ui: fallback browser tab");
  std::filesystem::remove_all(std::filesystem::temp_directory_path() / "kestrune-ui-test");
}

TEST(AppWindow, EnvironmentReferencesInCandidates) {
#ifdef _WIN32
  testing::ScopedEnv env;
  env.set("KESTRUNE_SET", "C:\\Pro gram");
  env.set("KESTRUNE_UNSET", nullptr);
  EXPECT_EQ(expand_env_refs("%KESTRUNE_SET%\\a.exe"), "C:\\Pro gram\\a.exe");
  EXPECT_EQ(expand_env_refs("%KESTRUNE_UNSET%\\a.exe"), "%KESTRUNE_UNSET%\\a.exe");
#else
  // Outside Windows the candidates keep their text, and there is no default browser to ask.
  EXPECT_FALSE(_default_browser_exe());
  EXPECT_EQ(expand_env_refs("%ProgramFiles%\\x"), "%ProgramFiles%\\x");
#endif
}

#ifndef _WIN32
TEST(SpawnDetached, ReportsAProgramThatCannotStart) {
  try {
    spawn_detached({"kestrune-no-such-program"});
    FAIL() << "expected a failure";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("kestrune-no-such-program"), std::string::npos);
  }
  EXPECT_NO_THROW(spawn_detached({"true"}));
}
#endif

}  // namespace
}  // namespace kestrune
