/*
 * Shows a page in a browser's app window, or in a plain browser tab when no window comes of it.
 * open_ui fills a UiOps with the system's own operations, adds the caller's wait for a poll and
 * passes both to open_ui_with, which walks the browsers: the default one first, then the fixed
 * list. With a wait, a launch counts only once a page has polled; without one, the first launch
 * that does not throw ends the walk.
 */
#include <algorithm>
#include <exception>
#include <utility>

#include "base/base.h"
#include "launcher/launcher.h"

namespace kestrune {

namespace {

constexpr std::size_t kBrowserTraceCutChars = 80;

std::string file_name_of(const std::string& exe) {
  auto slash = exe.find_last_of(
#ifdef _WIN32
      "/\\"
#else
      "/"
#endif
  );
  return slash == std::string::npos ? exe : exe.substr(slash + 1);
}

// Cuts the fraction off, so 2.9 gives "2".
std::string whole_seconds(double s) {
  return std::to_string(static_cast<long long>(s));
}

}  // namespace

// In the order they are tried. The %NAME% parts are still unexpanded here; open_ui_with passes
// each path through ops.expand.
const std::vector<std::string>& windows_browser_candidates() {
  static const std::vector<std::string> candidates = {
      "%ProgramFiles%\\Google\\Chrome\\Application\\chrome.exe",
      "%ProgramFiles(x86)%\\Google\\Chrome\\Application\\chrome.exe",
      "%LOCALAPPDATA%\\Google\\Chrome\\Application\\chrome.exe",
      "%ProgramFiles%\\BraveSoftware\\Brave-Browser\\Application\\brave.exe",
      "%ProgramFiles(x86)%\\Microsoft\\Edge\\Application\\msedge.exe",
      "%ProgramFiles%\\Microsoft\\Edge\\Application\\msedge.exe",
  };
  return candidates;
}

// Bare command names, which find_on_path turns into full paths; one that is not on PATH becomes
// "", which open_ui_with skips.
const std::vector<std::string>& linux_browser_candidates() {
  static const std::vector<std::string> candidates = {
      "google-chrome",    "google-chrome-stable", "chromium",
      "chromium-browser", "brave-browser",        "microsoft-edge",
  };
  return candidates;
}

namespace {

// The executable followed by the app-window arguments.
std::vector<std::string> app_window_args(const std::string& exe, const std::string& url,
                                         const std::filesystem::path& profile) {
  // With a profile folder of its own, Chromium runs as a separate instance instead of passing the
  // URL to one already open under the user's profile.
  return {exe,
          "--app=" + url,
          "--user-data-dir=" + path_to_utf8(profile),
          "--no-first-run",
          "--no-default-browser-check",
          "--window-size=700,620"};
}

}  // namespace

bool open_ui_with(const std::string& url, const std::filesystem::path& profile, const UiOps& ops) {
  std::vector<std::string> candidates;
  // A failed lookup costs only the default browser's place at the front; the fixed candidates are
  // still tried.
  try {
    if (auto def = ops.default_browser()) candidates.push_back(*def);
  } catch (const std::exception& e) {
    ops.trace("default-browser lookup failed: " +
              cut_keeping_cause(e.what(), kBrowserTraceCutChars));
  }
  for (const auto& c : ops.candidates) candidates.push_back(ops.expand(c));

  // The result is not looked at: the launch goes ahead even when the folder could not be made.
  std::error_code ec;
  std::filesystem::create_directories(profile, ec);

  const bool walk_on = static_cast<bool>(ops.wait_for_poll);
  auto polled_within = [&](double seconds, const std::string& after) {
    if (ops.wait_for_poll(seconds)) {
      ops.trace("ui: a page polled, the window walk ends");
      return true;
    }
    ops.trace("ui: no page polled " + whole_seconds(seconds) + " s after " + after);
    return false;
  };

  // The default browser may come up again in the list: /usr/bin/chromium as the default and
  // "chromium" expanded to the same path are one launch, not two. A path is noted before its
  // start, so one that failed is not started again either.
  std::vector<std::string> tried;
  for (const auto& exe : candidates) {
    if (exe.empty() || std::find(tried.begin(), tried.end(), exe) != tried.end() ||
        !ops.exists(exe)) {
      continue;
    }
    tried.push_back(exe);
    try {
      ops.start(app_window_args(exe, url, profile));
    } catch (const std::exception& e) {
      ops.trace("ui: app-mode launch failed: " +
                cut_keeping_cause(e.what(), kBrowserTraceCutChars));
      continue;
    }
    // A browser that starts and quits at once (a launcher of a sandboxed package, one that
    // takes no --app) shows nothing: only a poll tells that the window is there.
    ops.trace("ui: app-mode window via " + file_name_of(exe));
    if (!walk_on || polled_within(kWindowPollWaitS, "the window via " + file_name_of(exe))) {
      return true;
    }
  }
  // With a wait, a failed tab is only traced, as a window launched earlier may still poll during
  // the last wait below. Without one, the caller gets the exception.
  try {
    ops.open_tab(url);
    ops.trace("ui: fallback browser tab");
  } catch (const std::exception& e) {
    if (!walk_on) throw;
    ops.trace("ui: fallback browser tab failed: " +
              cut_keeping_cause(e.what(), kBrowserTraceCutChars));
  }
  return !walk_on || polled_within(kNoPageEndWaitS, "the last launch");
}

UiOps system_ui_ops() {
  UiOps ops;
  ops.default_browser = [] { return default_browser_exe(); };
#ifdef _WIN32
  ops.candidates = windows_browser_candidates();
  ops.expand = [](const std::string& s) { return expand_env_refs(s); };
#else
  // Without a display no browser window can show: the plain open is all there is (the default
  // browser is not asked either), rather than a walk of launches that each quit at once.
  if (graphical_session()) ops.candidates = linux_browser_candidates();
  ops.expand = [](const std::string& s) { return find_on_path(s); };
#endif
  ops.exists = [](const std::string& s) {
    std::error_code ec;
    return std::filesystem::exists(path_from_utf8(s), ec);
  };
  ops.start = [](const std::vector<std::string>& argv) { spawn_detached(argv); };
  ops.open_tab = [](const std::string& url) { open_url_in_default_browser(url); };
  ops.trace = [](std::string_view msg) { trace(msg); };
  return ops;
}

// An empty wait_for_poll means that the first launch that starts is taken as shown.
bool open_ui(const std::string& url, std::function<bool(double seconds)> wait_for_poll) {
  UiOps ops = system_ui_ops();
  ops.wait_for_poll = std::move(wait_for_poll);
  return open_ui_with(url, local_dir() / PROFILE_DIR_NAME, ops);
}

}  // namespace kestrune
