// The process itself: constants, folders, version, trace log, start-up and the app window.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

inline constexpr const char* APP_TITLE = "Kestrune Server";
inline constexpr const char* BUILD_STAMP = "kestrune-b02";
inline constexpr const char* MUTEX_NAME = "KestruneServer_ControlApp";
inline constexpr const char* LOCAL_DIR_NAME = "KestruneServer";
inline constexpr const char* PORT_FILE_NAME = "control-port.txt";
inline constexpr const char* TRACE_FILE_NAME = "kestrune_control_trace.log";
inline constexpr const char* VERSION_FILE_NAME = "__version__.txt";
inline constexpr const char* PROFILE_DIR_NAME = "ui-profile";
// Held locked by the running instance on Linux, where it stands for the mutex.
inline constexpr const char* LOCK_FILE_NAME = "control-app.lock";
inline constexpr const char* UNFINISHED_DIR_NAME = "unfinished-installs";

#ifdef _WIN32
inline constexpr std::string_view kLineEnd = "\r\n";
#else
inline constexpr std::string_view kLineEnd = "\n";
#endif

// The version shown in the page and the status snapshot; set once by main before any thread starts.
extern std::string APP_VERSION;

// --- Folders, version, trace log ---

// Absolute folder that holds the running executable.
std::filesystem::path app_dir();
// Per-user data folder joined with LOCAL_DIR_NAME, created on every call when possible. Windows:
// LOCALAPPDATA, else TEMP, else ".". Linux: see linux_local_dir.
std::filesystem::path _local_dir();
std::filesystem::path _port_file();
// Whether base holds an entry named .env.
bool env_file_exists(const std::filesystem::path& base);
// True when the product folder holds no entry named .env, or a first installation of it began
// and has not reached its end.
bool needs_install();
// The record of an unfinished first installation of `base`, in the local folder, keyed by the
// folder's full path; its text names the path and the stage reached ("begun", "cleared").
std::filesystem::path unfinished_record_path(const std::filesystem::path& base);
std::string unfinished_record_text(const std::filesystem::path& base, std::string_view stage);
// The stage of base's unfinished installation; nullopt when there is none.
std::optional<std::string> unfinished_stage(const std::filesystem::path& base);

// The value of an environment variable; nullopt when unset (set but empty gives "").
std::optional<std::string> env_var(const char* name);
// Path from UTF-8 text, and back.
std::filesystem::path path_from_utf8(std::string_view s);
std::string path_to_utf8(const std::filesystem::path& p);

// The version a version file's text assigns, or "" when it assigns none (or is not UTF-8).
std::string version_from_text(std::string_view text);
// Version lookup over the given folders in order; "1.0.0" when none yields one.
std::string read_version_from(const std::vector<std::filesystem::path>& folders);
// The version from the product folder, then from the build's own copy.
std::string _read_version();

// "14:03:07.045": local time of day, milliseconds truncated.
std::string time_of_day_text(std::chrono::system_clock::time_point t);
// Appends one time-stamped line to the file at `file`; never fails.
void trace_to(const std::filesystem::path& file, std::string_view msg);
// Appends one line to the trace log in TEMP (Linux: see linux_trace_dir); never fails.
void _trace(std::string_view msg);

// Linux's folders. The first of these that is or can be made a folder, else the working folder:
// LOCALAPPDATA, $XDG_STATE_HOME (absolute), ~/.local/state; joined with LOCAL_DIR_NAME, what is
// missing made with mode 0700. A variable set but empty counts as unset.
std::filesystem::path linux_local_dir();
// The trace log's folder on Linux: TEMP, else TMPDIR, else /tmp, else the working folder.
std::filesystem::path linux_trace_dir();

// --- App window ---

// What the app-window walk needs from the system, so the walk itself can be tested.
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
};

// The executable followed by the app-window arguments.
std::vector<std::string> app_window_args(const std::string& exe, const std::string& url,
                                         const std::filesystem::path& profile);
// Windows: Chrome, Brave and Edge at their install paths, with %NAME% references.
const std::vector<std::string>& windows_browser_candidates();
// Linux: the program names of Chrome, Chromium, Brave and Edge, looked up on PATH.
const std::vector<std::string>& linux_browser_candidates();
// Tries the default browser and the fixed candidates, then falls back to a plain tab.
void open_ui_with(const std::string& url, const std::filesystem::path& profile, const UiOps& ops);
UiOps system_ui_ops();
void _open_ui(const std::string& url);
// Windows: the https association's executable. Linux: the program of the desktop entry that
// `xdg-settings get default-web-browser` names. Nothing when it is missing or Firefox; throws with
// the reason when the lookup itself fails.
std::optional<std::string> _default_browser_exe();
// %NAME% references expanded on Windows (an unset one stays as written); unchanged elsewhere.
std::string expand_env_refs(const std::string& s);

// Linux's default browser, in steps. The program that the Exec key of a desktop entry's
// [Desktop Entry] group starts (after an "env NAME=VALUE ..." prefix); nullopt when it has none.
std::optional<std::string> desktop_entry_program(std::string_view desktop_file_text);
// Where desktop entries are looked for: $XDG_DATA_HOME (~/.local/share), then each of
// $XDG_DATA_DIRS (/usr/local/share:/usr/share); relative ones are left out.
std::vector<std::filesystem::path> xdg_data_dirs();
// The first executable file named `name` in PATH's folders; a name with a slash is kept as it is;
// "" when there is none.
std::string find_on_path(const std::string& name);
// Whether there is a display (X11 or Wayland) for a browser window to show on.
bool graphical_session();

// Starts argv[0] (found on PATH) detached, with no handles of ours; throws on failure to start.
void spawn_detached(const std::vector<std::string>& argv);
// Opens a URL with the system's ordinary opener; throws when the opener cannot be started.
void open_url_in_default_browser(const std::string& url);

// One argument as the standard Windows command-line rules read it back whole: quoted when it is
// empty or holds a space or tab, with backslashes before quotes escaped.
std::string quote_windows_arg(const std::string& arg);
// The arguments joined into one Windows command line.
std::string windows_command_line(const std::vector<std::string>& argv);

// --- Start-up and lifetime ---

// Keeps memory per thread small: every open connection has a thread of its own.
void tune_memory();
bool _single_instance();
int _free_port();
void _start_exit_watch();
void _msgbox(const std::string& text);
// One line on standard error when that is a terminal, for a user who started the app there.
void tell_terminal(const std::string& text);
void set_thread_name(const char* name);
// Leaves the process at once, with no clean-up.
[[noreturn]] void exit_now(int status);
// The whole start-up sequence; returns the process's exit status on its early exits.
int app_main();

}  // namespace kestrune
