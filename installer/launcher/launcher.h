// The top of the program: start-up, lifetime and the app window.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"

namespace kestrune {

// --- App window ---

// A window whose page has not polled this long after its launch is taken not to have shown, and
// the next way is tried.
inline constexpr double kWindowPollWaitS = 15;
// When every way has been tried and no page has polled this long after the last launch, nobody
// sees the app: it ends.
inline constexpr double kNoPageEndWaitS = 60;

// What the window walk (open_ui_with) needs from the system, so that the walk can be tested.
struct UiOps {
  // Tried after the default browser, in this order, each as written before `expand`.
  std::vector<std::string> candidates;
  // Throws std::exception with the reason when the lookup itself fails.
  std::function<std::optional<std::string>()> default_browser;
  // A candidate as a path: %NAME% references expanded on Windows, a program name looked up on
  // PATH on Linux ("" when it is not there).
  std::function<std::string(const std::string&)> expand;
  std::function<bool(const std::string&)> exists;
  // Starts a browser detached; throws std::exception with the system's message on failure.
  std::function<void(const std::vector<std::string>& argv)> start;
  // Opens the URL in the default browser the ordinary way; throws when it cannot even try.
  std::function<void(const std::string& url)> open_tab;
  std::function<void(std::string_view)> trace;
  // Waits until a page has polled or `seconds` have passed; whether one has polled. Unset (a
  // second start, which cannot see the running instance's polls): the first launch ends the walk.
  std::function<bool(double seconds)> wait_for_poll;
};

// Windows: Chrome, Brave and Edge at their install paths, with %NAME% references.
const std::vector<std::string>& windows_browser_candidates();
// Linux: the program names of Chrome, Chromium, Brave and Edge, looked up on PATH.
const std::vector<std::string>& linux_browser_candidates();
// The window walk: tries the default browser and the fixed candidates as app windows, then falls
// back to a plain tab. With `wait_for_poll`, a launch counts only once a page polls, else the next
// way is tried; false when no page has polled kNoPageEndWaitS after the last. True otherwise.
bool open_ui_with(const std::string& url, const std::filesystem::path& profile, const UiOps& ops);
// The system's ways, without `wait_for_poll`.
UiOps system_ui_ops();
// The walk on the system, with the profile in the local folder.
bool open_ui(const std::string& url, std::function<bool(double seconds)> wait_for_poll = {});
// Windows: the https association's executable. Linux: the program of the desktop entry that
// `xdg-settings get default-web-browser` names. Nothing when it is missing or Firefox; throws with
// the reason when the lookup itself fails.
std::optional<std::string> default_browser_exe();
// %NAME% references expanded on Windows (an unset one stays as written); unchanged elsewhere.
std::string expand_env_refs(const std::string& s);

// Steps of finding Linux's default browser. The program that the Exec key of a desktop entry's
// [Desktop Entry] group starts (after an "env NAME=VALUE ..." prefix); nullopt when it has none.
std::optional<std::string> desktop_entry_program(std::string_view desktop_file_text);
// The first executable file named `name` in PATH's folders; a name with a slash is kept as it is;
// "" when there is none.
std::string find_on_path(const std::string& name);
// Whether there is a display (X11 or Wayland) for a browser window to show on.
bool graphical_session();

// --- Start-up and lifetime ---

// Linux: one malloc arena for all threads, so that memory stays small although every open
// connection has a thread of its own.
void tune_memory();
bool single_instance();
// Windows: whether this is the first instance, from what CreateMutexW gave (a handle or none)
// and the error it left. A mutex made by an elevated instance cannot be opened at all
// (ERROR_ACCESS_DENIED): another instance holds it too.
inline constexpr unsigned long kWindowsErrorAccessDenied = 5;
inline constexpr unsigned long kWindowsErrorAlreadyExists = 183;
bool first_instance(bool got_mutex, unsigned long error);
void msgbox(const std::string& text);
// One line on standard error when that is a terminal, for a user who started the app there.
void tell_terminal(const std::string& text);
void set_thread_name(const char* name);
// POSIX: SIGTERM, SIGINT and SIGHUP end the followed docker commands before they end the app,
// which those would outlive. Windows: nothing, the commands' job objects end them with the app.
void end_children_on_signals();
// The whole start-up sequence; returns the process's exit status on its early exits.
int app_main();

}  // namespace kestrune
