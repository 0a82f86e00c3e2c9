#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "launcher/launcher.h"

namespace kestrune {
namespace {

// Records what the app-window walk does, against a made-up system.
struct FakeSystem {
  // Unset means that the lookup found no default browser; an empty string is a separate case with
  // its own row below.
  std::optional<std::string> default_browser;
  // Compared letter for letter after expansion, so paths differing only in case are different
  // programs here.
  std::set<std::string> existing;
  std::set<std::string> failing;  // exist, but fail to start
  // Full argument lists of the starts attempted, failed ones included.
  std::vector<std::vector<std::string>> started;
  // Addresses of tabs that did open; a failed attempt shows up only in `steps`.
  std::vector<std::string> tabs;
  std::vector<std::string> trace;
  bool tab_fails = false;
  // With the waiting walk: the wait (counted from 0) in which a page polls; none when unset.
  bool waiting = false;
  std::optional<std::size_t> poll_in_wait;
  // Starts, tabs and waits in the order they happened: "start EXE", "tab", "wait SECONDS".
  std::vector<std::string> steps;
  // Number of waits already answered, counted only while `poll_in_wait` is set.
  std::size_t waits = 0;

  // The callbacks hold `this`, so the FakeSystem has to stay alive and in place for as long as the
  // returned UiOps is used.
  UiOps ops() {
    UiOps o;
    o.candidates = windows_browser_candidates();
    o.default_browser = [this] { return default_browser; };
    o.expand = [](const std::string& s) {
      std::string out = s;
      for (auto [ref, value] :
           {std::pair{"%ProgramFiles%", "C:\\PF"}, std::pair{"%ProgramFiles(x86)%", "C:\\PF86"}}) {
        // Searches again from the start after each replacement; this ends because neither value
        // contains a reference. The closing percent sign keeps %ProgramFiles% from matching inside
        // %ProgramFiles(x86)%.
        for (auto at = out.find(ref); at != std::string::npos; at = out.find(ref)) {
          out.replace(at, std::string(ref).size(), value);
        }
      }
      return out;  // %LOCALAPPDATA% stays as written: unset
    };
    o.exists = [this](const std::string& p) { return existing.count(p) > 0; };
    o.start = [this](const std::vector<std::string>& argv) {
      // Logged before the throw, so a failing start still counts as an attempt in `started` and
      // `steps`.
      started.push_back(argv);
      steps.push_back("start " + argv[0]);
      if (failing.count(argv[0])) throw std::runtime_error("The system cannot start " + argv[0]);
    };
    o.open_tab = [this](const std::string& url) {
      // The step is logged before a possible failure and the address only after it, which lets a
      // test tell an attempted tab from an opened one.
      steps.push_back("tab");
      if (tab_fails) throw std::runtime_error("cannot run xdg-open");
      tabs.push_back(url);
    };
    // The view is copied into a string, since the text it points to may be gone once the call
    // returns.
    o.trace = [this](std::string_view m) { trace.emplace_back(m); };
    // Left empty unless asked for: an unset wait makes the walk end at the first launch that
    // succeeds.
    if (waiting) {
      o.wait_for_poll = [this](double seconds) {
        // Cast to int because to_string on a double would give "15.000000".
        steps.push_back("wait " + std::to_string(static_cast<int>(seconds)));
        // With `poll_in_wait` at 1, the first wait compares 0 >= 1 and reports nothing, and the
        // second compares 1 >= 1 and reports a page. Later waits would report one too, as a page
        // that is open keeps polling.
        return poll_in_wait && waits++ >= *poll_in_wait;
      };
    }
    return o;
  }

  std::vector<std::string> started_exes() const {
    std::vector<std::string> out;
    for (const auto& argv : started) out.push_back(argv[0]);
    return out;
  }
};

const std::string kUrl = "http://127.0.0.1:4242/";
// These paths must equal what the fake `expand` makes of the built-in candidates, with C:\PF for
// %ProgramFiles% and C:\PF86 for the x86 folder. A path spelled otherwise would never be found in
// `existing`.
const std::string kChrome = "C:\\PF\\Google\\Chrome\\Application\\chrome.exe";
const std::string kChrome86 = "C:\\PF86\\Google\\Chrome\\Application\\chrome.exe";
const std::string kBrave = "C:\\PF\\BraveSoftware\\Brave-Browser\\Application\\brave.exe";
const std::string kEdge86 = "C:\\PF86\\Microsoft\\Edge\\Application\\msedge.exe";
const std::string kEdge = "C:\\PF\\Microsoft\\Edge\\Application\\msedge.exe";

TEST(AppWindow, StartsTheFirstExistingCandidateWithTheAppArguments) {
  FakeSystem sys;
  // Forward slashes let every platform find the file name brave.exe, which the trace line below
  // shows. The space checks that the path stays a single argument.
  const std::string brave = "/opt/Brave Browser/brave.exe";
  sys.default_browser = brave;
  sys.existing = {brave, kEdge};
  // The test does not create this folder; the walk has to, as checked further down.
  std::filesystem::path profile = std::filesystem::temp_directory_path() / "kestrune ui-profile";
  open_ui_with(kUrl, profile, sys.ops());
  // Stops the test here on a wrong count, because the next check reads the first element.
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
    // Attempts in order, failed ones included. Programs in `existing` but not here must be left
    // alone because an earlier one started.
    std::vector<std::string> started;
    // Whether the walk ends in a browser tab instead of a window.
    bool tab;
  };
  const std::string kChromeUpper = "C:\\PF\\Google\\Chrome\\Application\\CHROME.EXE";
  // The row with an empty default browser also puts "" in `existing`, so the existence check would
  // say yes and the walk has to reject the empty name by itself. In the row where the default
  // fails, Chrome is both the default and a built-in candidate, yet it is started once.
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
    // rfind with position 0 matches only at the start, so this checks the prefix of the last trace
    // line.
    EXPECT_EQ(
        sys.trace.back().rfind(c.tab ? "ui: fallback browser tab" : "ui: app-mode window via ", 0),
        0u)
        << c.name;
    // One line for each failed start plus one for the way that worked: three when both Chrome and
    // Brave fail and a tab opens. Skipped candidates leave no line. The sum holds because the walk
    // reaches every failing program in these rows.
    EXPECT_EQ(sys.trace.size(), c.failing.size() + 1) << c.name;
  }
  std::filesystem::remove_all(std::filesystem::temp_directory_path() / "kestrune-ui-test");
}

// A launch counts once a page polls; until then the walk goes on to the next way, and gives up
// a minute after the last one.
TEST(AppWindow, WalksOnWhileNoPagePolls) {
  struct Case {
    const char* name;
    std::optional<std::string> default_browser;
    std::set<std::string> existing, failing;
    bool tab_fails;
    std::optional<std::size_t> poll_in_wait;
    // A window that started gets 15 seconds and the tab 60. A start that failed has no wait after
    // it.
    std::vector<std::string> steps;
    // What the walk returns: whether a page polled before it gave up.
    bool seen;
  };
  const std::string vivaldi = "/opt/vivaldi";
  // In the first row the wait after Vivaldi is number 0 and sees nothing, and the one after Chrome
  // is number 1 and sees the page, so Edge is never started although it exists.
  const Case cases[] = {
      {"a default browser that shows nothing gives way to the next candidate",
       vivaldi,
       {vivaldi, kChrome, kEdge},
       {},
       false,
       1,
       {"start " + vivaldi, "wait 15", "start " + kChrome, "wait 15"},
       true},
      {"no page ever: every candidate, the tab, then a minute",
       vivaldi,
       {vivaldi, kEdge},
       {},
       false,
       std::nullopt,
       {"start " + vivaldi, "wait 15", "start " + kEdge, "wait 15", "tab", "wait 60"},
       false},
      {"a page that polled already ends the walk at the first launch",
       std::nullopt,
       {kChrome, kEdge},
       {},
       false,
       0,
       {"start " + kChrome, "wait 15"},
       true},
      {"a start that fails is not waited on",
       std::nullopt,
       {kChrome, kEdge},
       {kChrome},
       false,
       0,
       {"start " + kChrome, "start " + kEdge, "wait 15"},
       true},
      {"a page from the tab",
       std::nullopt,
       {kBrave},
       {},
       false,
       1,
       {"start " + kBrave, "wait 15", "tab", "wait 60"},
       true},
      {"nothing installed: the tab, then a minute",
       std::nullopt,
       {},
       {},
       false,
       std::nullopt,
       {"tab", "wait 60"},
       false},
      {"a tab that cannot open still leaves a minute for the printed address",
       std::nullopt,
       {},
       {},
       true,
       0,
       {"tab", "wait 60"},
       true},
  };
  for (const auto& c : cases) {
    FakeSystem sys;
    sys.waiting = true;
    sys.default_browser = c.default_browser;
    sys.existing = c.existing;
    sys.failing = c.failing;
    sys.tab_fails = c.tab_fails;
    sys.poll_in_wait = c.poll_in_wait;
    bool seen = false;
    // The assignment sits inside the macro so that one call checks both the result and that
    // nothing is thrown. In the last row the tab fails, which must not escape from a walk that
    // waits.
    EXPECT_NO_THROW(seen = open_ui_with(kUrl,
                                        std::filesystem::temp_directory_path() / "kestrune-ui-test",
                                        sys.ops()))
        << c.name;
    EXPECT_EQ(sys.steps, c.steps) << c.name;
    EXPECT_EQ(seen, c.seen) << c.name;
    EXPECT_EQ(sys.trace.back(), c.seen ? "ui: a page polled, the window walk ends"
                                       : "ui: no page polled 60 s after the last launch")
        << c.name;
  }
  std::filesystem::remove_all(std::filesystem::temp_directory_path() / "kestrune-ui-test");
}

TEST(AppWindow, TracesEachStepOfTheWalk) {
  FakeSystem sys;
  sys.waiting = true;
  sys.default_browser = "/opt/vivaldi";
  // No `poll_in_wait` is set, so each wait ends without a page and the walk runs through to its
  // last line.
  sys.existing = {"/opt/vivaldi", kChrome, kBrave};
  sys.failing = {kChrome};
  sys.tab_fails = true;
  // The trace names a browser by its file name, which only Windows sees in these paths.
#ifdef _WIN32
  const std::string brave = "brave.exe";
#else
  const std::string brave = kBrave;
#endif
  EXPECT_FALSE(
      open_ui_with(kUrl, std::filesystem::temp_directory_path() / "kestrune-ui-test", sys.ops()));
  // Chrome's failed start is followed directly by Brave's window, with no line about a wait. The
  // failed tab is traced, and the final minute still runs.
  EXPECT_EQ(sys.trace, (std::vector<std::string>{
                           "ui: app-mode window via vivaldi",
                           "ui: no page polled 15 s after the window via vivaldi",
                           "ui: app-mode launch failed: The system cannot start " + kChrome,
                           "ui: app-mode window via " + brave,
                           "ui: no page polled 15 s after the window via " + brave,
                           "ui: fallback browser tab failed: cannot run xdg-open",
                           "ui: no page polled 60 s after the last launch",
                       }));
  std::filesystem::remove_all(std::filesystem::temp_directory_path() / "kestrune-ui-test");
}

TEST(AppWindow, ASecondStartOpensOneWindowAndWaitsForNothing) {
  // Without the wait, as on a hand-off: the first start that succeeds ends the walk, and a tab
  // that cannot open is the caller's failure.
  FakeSystem sys;
  sys.existing = {kChrome, kEdge};
  // True here means only that a launch succeeded, as there is no wait that could see a page.
  EXPECT_TRUE(
      open_ui_with(kUrl, std::filesystem::temp_directory_path() / "kestrune-ui-test", sys.ops()));
  EXPECT_EQ(sys.steps, std::vector<std::string>{"start " + kChrome});
  // Nothing exists on this system, so the walk goes straight to the tab, whose failure has to
  // reach the caller.
  FakeSystem none;
  none.tab_fails = true;
  EXPECT_THROW(
      open_ui_with(kUrl, std::filesystem::temp_directory_path() / "kestrune-ui-test", none.ops()),
      std::runtime_error);
  std::filesystem::remove_all(std::filesystem::temp_directory_path() / "kestrune-ui-test");
}

TEST(AppWindow, LaunchFailureIsTracedCutTo80Characters) {
  FakeSystem sys;
  // The failure text has 151 characters: 24 before the path, 3 for "C:\", 120 for the name and 4
  // for ".exe".
  const std::string long_name = "C:\\" + std::string(120, 'x') + ".exe";
  sys.default_browser = long_name;
  sys.existing = {long_name};
  sys.failing = {long_name};
  open_ui_with(kUrl, std::filesystem::temp_directory_path() / "kestrune-ui-test", sys.ops());
  // Both trace lines are read by index below, so a wrong count must stop the test.
  ASSERT_EQ(sys.trace.size(), 2u);
  const std::string prefix = "ui: app-mode launch failed: ";
  // The program's name ends the text: its end is kept.
  EXPECT_EQ(sys.trace[0], prefix + "The system cannot start C:\\" + std::string(11, 'x') +
                              " \u2026 " + std::string(35, 'x') + ".exe");
  EXPECT_EQ(sys.trace[1], "ui: fallback browser tab");
  std::filesystem::remove_all(std::filesystem::temp_directory_path() / "kestrune-ui-test");
}

TEST(AppWindow, EnvironmentReferencesInCandidates) {
#ifdef _WIN32
  testing::ScopedEnv env;
  env.set("KESTRUNE_SET", "C:\\Pro gram");
  env.set("KESTRUNE_UNSET", nullptr);
  EXPECT_EQ(expand_env_refs("%KESTRUNE_SET%\\a.exe"), "C:\\Pro gram\\a.exe");
  // The reference keeps its percent signs when the variable is unset. Replacing it with nothing
  // would give "\a.exe", a real location at the root of the current drive.
  EXPECT_EQ(expand_env_refs("%KESTRUNE_UNSET%\\a.exe"), "%KESTRUNE_UNSET%\\a.exe");
#else
  // Outside Windows the text stays as it is.
  EXPECT_EQ(expand_env_refs("%ProgramFiles%\\x"), "%ProgramFiles%\\x");
#endif
}

#ifndef _WIN32
// A made-up Linux desktop: programs in root/bin (the whole PATH) and elsewhere under root, desktop
// entries in root/share (XDG_DATA_HOME, the only data folder), and an xdg-settings in root/bin
// that names the default browser's entry.
struct LinuxDesktop {
  // Replaces the variables that the lookups depend on, so browsers and desktop entries installed
  // on the test machine stay out of the results.
  explicit LinuxDesktop(bool display) {
    std::filesystem::create_directories(bin);
    env.set("PATH", bin.c_str());
    env.set("XDG_DATA_HOME", (root.path() / "share").c_str());
    // This folder is never created; it only takes the place of the system's data folders.
    env.set("XDG_DATA_DIRS", (root.path() / "no-data").c_str());
    env.set("DISPLAY", display ? ":7" : nullptr);
    // Cleared in every case, so that `display` alone decides and a Wayland session on the test
    // machine does not count as a display.
    env.set("WAYLAND_DISPLAY", nullptr);
  }
  void program(const std::string& under_root) {
    // An empty shell script is enough, because the walk test replaces `start` and these programs
    // only have to be found.
    testing::write_file(root.path() / under_root, "#!/bin/sh\n");
    std::filesystem::permissions(root.path() / under_root, std::filesystem::perms::owner_all);
  }
  void default_entry(const std::string& id) {
    // Makes the file and its execute bit first; the write that follows replaces the content and
    // counts on the bit staying. The script works although PATH holds nothing but root/bin, as
    // /bin/sh is an absolute path and echo is built into the shell.
    program("bin/xdg-settings");
    testing::write_file(bin / "xdg-settings", "#!/bin/sh\necho " + id + "\n");
  }
  void entry(const std::string& id, const std::string& exec) {
    // The id is the file name itself, the same text that the fake xdg-settings prints.
    testing::write_file(root.path() / "share" / "applications" / id,
                        "[Desktop Entry]\nType=Application\nName=Browser\nExec=" + exec + "\n");
  }
  std::string at(const std::string& under_root) const {
    return (root.path() / under_root).string();
  }

  // Declared before `bin`, which is built from it; members are initialised in the order of their
  // declaration.
  testing::TempDir root;
  std::filesystem::path bin = root.path() / "bin";
  testing::ScopedEnv env;
};

TEST(AppWindow, LinuxWalkAsksXdgThenThePath) {
  struct Case {
    const char* name;
    bool display;
    const char* default_entry;  // what xdg-settings answers; nullptr: there is no xdg-settings
    std::vector<std::pair<std::string, std::string>> entries;  // id, Exec value
    std::vector<std::string> programs, failing, started;       // paths under root
    std::vector<std::string> trace;
  };
  // The message ends with the system's own text for a missing file.
  const std::string no_xdg =
      "default-browser lookup failed: cannot run xdg-settings: No such file or directory";
  // ROOT stands for the temporary folder, known only once a row's desktop exists. The Firefox row
  // has its program installed, so it is passed over for not being Chromium-family rather than for
  // being missing. In the row without a display, both the default entry and Chromium are in place,
  // which leaves the display as the only reason for the tab.
  const Case cases[] = {
      {"xdg default that is Chromium-family, Exec quoted with a space",
       true,
       "kestrune-chromium.desktop",
       {{"kestrune-chromium.desktop", "\"ROOT/opt/Chromium Web/chromium\" --incognito %U"}},
       {"opt/Chromium Web/chromium", "bin/google-chrome"},
       {},
       {"opt/Chromium Web/chromium"},
       {"ui: app-mode window via chromium"}},
      {"xdg default that is Firefox gives way to the PATH",
       true,
       "firefox-esr.desktop",
       {{"firefox-esr.desktop", "firefox-esr %u"}},
       {"bin/firefox-esr", "bin/chromium"},
       {},
       {"bin/chromium"},
       {"ui: app-mode window via chromium"}},
      {"no xdg default: the PATH names in their order, past a failing one",
       true,
       nullptr,
       {},
       {"bin/microsoft-edge", "bin/brave-browser", "bin/chromium-browser"},
       {"bin/chromium-browser"},
       {"bin/chromium-browser", "bin/brave-browser"},
       {no_xdg,
        "ui: app-mode launch failed: The system cannot start " + std::string("ROOT") +
            "/bin/chromium-browser",
        "ui: app-mode window via brave-browser"}},
      {"nothing at all opens a tab",
       true,
       nullptr,
       {},
       {},
       {},
       {},
       {no_xdg, "ui: fallback browser tab"}},
      {"a failed default found on the PATH is not started again as a PATH name",
       true,
       "chromium.desktop",
       {{"chromium.desktop", "chromium %U"}},
       {"bin/chromium", "bin/google-chrome-stable"},
       {"bin/chromium"},
       {"bin/chromium", "bin/google-chrome-stable"},
       {"ui: app-mode launch failed: The system cannot start ROOT/bin/chromium",
        "ui: app-mode window via google-chrome-stable"}},
      {"an entry xdg names but nobody has",
       true,
       "gone.desktop",
       {},
       {"bin/google-chrome-stable"},
       {},
       {"bin/google-chrome-stable"},
       {"default-browser lookup failed: no desktop entry gone.desktop in the applications folders",
        "ui: app-mode window via google-chrome-stable"}},
      {"no display: no browser could show, so the tab",
       false,
       "chromium.desktop",
       {{"chromium.desktop", "chromium %U"}},
       {"bin/chromium"},
       {},
       {},
       {"ui: fallback browser tab"}},
  };
  for (const auto& c : cases) {
    // A new desktop for each row, set up before system_ui_ops() is called, so the real lookups see
    // this row's variables and files.
    LinuxDesktop desk(c.display);
    const std::string root = desk.root.path().string();
    auto rooted = [&](std::string s) {
      for (auto at = s.find("ROOT"); at != std::string::npos; at = s.find("ROOT"))
        s.replace(at, 4, root);
      return s;
    };
    if (c.default_entry) desk.default_entry(c.default_entry);
    for (const auto& [id, exec] : c.entries) desk.entry(id, rooted(exec));
    for (const auto& p : c.programs) desk.program(p);
    std::set<std::string> failing;
    for (const auto& p : c.failing) failing.insert(desk.at(p));

    FakeSystem sys;
    // Lookups of the default browser and the candidates stay real. The three callbacks replaced
    // below keep a browser from being launched and collect the trace.
    UiOps ops = system_ui_ops();
    UiOps fake = sys.ops();
    ops.start = [&](const std::vector<std::string>& argv) {
      sys.started.push_back(argv);
      if (failing.count(argv[0])) throw std::runtime_error("The system cannot start " + argv[0]);
    };
    ops.open_tab = fake.open_tab;
    ops.trace = fake.trace;
    // The profile lies inside the row's own folder, so it needs no cleanup of its own.
    open_ui_with(kUrl, desk.root.path() / "profile", ops);

    std::vector<std::string> started, trace;
    for (const auto& p : c.started) started.push_back(desk.at(p));
    for (const auto& t : c.trace) trace.push_back(rooted(t));
    EXPECT_EQ(sys.started_exes(), started) << c.name;
    EXPECT_EQ(sys.trace, trace) << c.name;
    // A tab is expected exactly when no start is. That fits this table because each row with a
    // failing program goes on to one that starts.
    EXPECT_EQ(sys.tabs,
              started.empty() ? std::vector<std::string>{kUrl} : std::vector<std::string>{})
        << c.name;
  }
}

TEST(AppWindow, ProgramOfADesktopEntry) {
  // Only a plain Exec key in the [Desktop Entry] group counts: TryExec, Exec[de] and the Exec of
  // an action group are passed over, while spaces around the key and \r\n endings are accepted. A
  // leading env and its NAME=value words are skipped, so "env A=1" names no program. Backslashes
  // are undone twice, once for the file's strings and once for the quoting, so four become two and
  // then one.
  struct Case {
    const char* text;
    std::optional<std::string> program;
  };
  const Case cases[] = {
      {"[Desktop Entry]\nExec=/usr/bin/chromium %U\n", "/usr/bin/chromium"},
      {"# c\r\n\r\n[Desktop Entry]\r\nTryExec=/a\r\nExec[de]=/b\r\n  Exec = chromium --x\r\n",
       "chromium"},
      {"[Desktop Entry]\nExec=\"/opt/My Browser/chrome\" %U\n", "/opt/My Browser/chrome"},
      // Four backslashes in the file are one in the argument; an escaped quote stays in it.
      {"[Desktop Entry]\nExec=\"/opt/a\\\\\\\\b/c\\\"d\" %U\n", "/opt/a\\b/c\"d"},
      {"[Desktop Entry]\nExec=env BAMF_DESKTOP_FILE_HINT=/x.desktop GDK=1 /snap/bin/chromium %U\n",
       "/snap/bin/chromium"},
      {"[Desktop Action new-window]\nExec=/usr/bin/other\n[Desktop Entry]\nExec=/usr/bin/brave\n",
       "/usr/bin/brave"},
      {"[Desktop Entry]\nName=x\n[Desktop Action new-window]\nExec=/usr/bin/other\n", std::nullopt},
      {"Exec=/usr/bin/chromium\n", std::nullopt},  // outside any group
      {"[Desktop Entry]\nExec=\n", std::nullopt},
      {"[Desktop Entry]\nExec=env A=1\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_entry_program(c.text), c.program) << c.text;
}

TEST(SpawnDetached, ReportsAProgramThatCannotStart) {
  try {
    // The failure has to come back to the caller as an exception. If it does not, FAIL ends the
    // test on the next line.
    spawn_detached({"kestrune-no-such-program"});
    FAIL() << "expected a failure";
  } catch (const std::exception& e) {
    // The message must name the program, since it is what tells a user which start went wrong.
    EXPECT_NE(std::string(e.what()).find("kestrune-no-such-program"), std::string::npos);
  }
  EXPECT_NO_THROW(spawn_detached({"true"}));
}
#endif

// What CreateMutexW gave, read as "this is the first instance" or "hand off".
TEST(SingleInstance, ReadsWhatTheMutexCallGave) {
  // A handle alone does not settle it: CreateMutexW also returns one when the mutex already
  // exists, and only the error code tells the two apart. Access denied gives no handle but still
  // proves that another instance holds the name. Other failures prove nothing, so the program runs
  // as the first. The decision works on plain values, which lets this test run on every platform.
  struct Case {
    const char* name;
    bool got_mutex;
    unsigned long error;
    bool first;
  } cases[] = {
      {"made it", true, 0, true},
      {"opened another instance's", true, kWindowsErrorAlreadyExists, false},
      {"an elevated instance's, which cannot be opened", false, kWindowsErrorAccessDenied, false},
      {"failed otherwise: run all the same", false, 8 /* ERROR_NOT_ENOUGH_MEMORY */, true},
  };
  for (const auto& c : cases) EXPECT_EQ(first_instance(c.got_mutex, c.error), c.first) << c.name;
}

}  // namespace
}  // namespace kestrune
