// The ground every module stands on: constants, folders, version, trace log, text helpers,
// whole-file reading and atomic writes, the command runner, Windows quoting and opening a URL.
// Includes no module.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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
std::filesystem::path local_dir();
std::filesystem::path port_file();
// Whether base holds an entry named .env.
bool env_file_exists(const std::filesystem::path& base);
// A record about `base` in the local folder's subfolder `dir_name`, keyed by the folder's full
// path: a short portable file name ending in `ext` (the record itself names the folder).
std::filesystem::path folder_record_path(const std::filesystem::path& base,
                                         std::string_view dir_name, std::string_view ext);
// The folder's full path as records name it.
std::string folder_record_key(const std::filesystem::path& base);

// The value of an environment variable; nullopt when unset (set but empty gives "").
std::optional<std::string> env_var(const char* name);
// Path from UTF-8 text, and back.
std::filesystem::path path_from_utf8(std::string_view s);
std::string path_to_utf8(const std::filesystem::path& p);

// The version a version file's text assigns, or "" when it assigns none (or is not UTF-8).
std::string version_from_text(std::string_view text);
// Version lookup over the given folders in order; "1.0.0" when none yields one.
std::string read_version_from(const std::vector<std::filesystem::path>& folders);
// Where read_version() looks, in its order: the product folder, then the build's own copy.
std::vector<std::filesystem::path> version_folders();
// The version from the product folder, then from the build's own copy.
std::string read_version();

// "14:03:07.045": local time of day, milliseconds truncated.
std::string time_of_day_text(std::chrono::system_clock::time_point t);
enum class OwnFileWrite { written, not_ours, failed };
// Appends `text` to `file`, made with mode 0600 when missing. On POSIX only a regular file of
// this user is written to: a link, a file of another user or of another kind is left untouched
// (not_ours).
OwnFileWrite append_to_own_file(const std::filesystem::path& file, std::string_view text);
// Appends one time-stamped line to `file` (as append_to_own_file); never throws.
OwnFileWrite trace_to(const std::filesystem::path& file, std::string_view msg);
// Appends one line to the trace log in TEMP (Linux: see linux_trace_dir); never throws. When the
// file there is not this user's own, the trace goes to local_dir() instead from then on.
void trace(std::string_view msg);

// Linux's folders. The first of LOCALAPPDATA, $XDG_STATE_HOME (absolute) and $HOME/.local/state
// whose LOCAL_DIR_NAME is or can be made a folder this user may write in (what is missing made
// with mode 0700), else LOCAL_DIR_NAME in the working folder. A variable set but empty is unset.
std::filesystem::path linux_local_dir();
// The trace log's folder on Linux: the first of TEMP, TMPDIR and /tmp that is or can be made a
// folder this user may write in, else the working folder.
std::filesystem::path linux_trace_dir();

// --- Text ---

// Whether `cp` has the Unicode White_Space property.
bool is_unicode_space(char32_t cp);
// The code point of the UTF-8 sequence that begins at s[i], its length put in `len`; nullopt
// (and `len` untouched) when the bytes there are not well-formed UTF-8: no overlongs, no
// surrogates, nothing above U+10FFFF. The program's one UTF-8 decoder.
std::optional<char32_t> decode_utf8_at(std::string_view s, std::size_t i, std::size_t& len);
// Whether `s` is well-formed UTF-8, as decode_utf8_at reads it.
bool valid_utf8(std::string_view s);
// `s` without Unicode white space at either end; bytes that are not valid UTF-8 are not space.
std::string_view strip_ws(std::string_view s);
// `s` with each byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string utf8_with_replacement(std::string_view s);
// The first `n` characters (code points) of UTF-8 text.
std::string cut_chars(std::string_view s, std::size_t n);
// Docker's error text within `n` characters, its cause kept: each run of exactly 64 hex digits
// (an ID) becomes its first 12, as Docker's listings show IDs; a text still too long keeps its
// start (up to the first ": " when that leaves at least half the room) and as much of its end as
// fits, joined by " … ": the end begins at a word when one begins within a few characters of the
// cut, else inside the word (at a character). Docker names the cause last, after the endpoint and
// the container that fill most of the text.
std::string cut_keeping_cause(std::string_view s, std::size_t n);
// The end of `s`, at most `limit` bytes of it, beginning at a line's start where one lies in
// those bytes (a line ending only at the very end does not count), else at a character's start.
std::string tail_from_line_start(std::string_view s, std::size_t limit);
// `s` without terminal control sequences: ESC '[' with its parameter and intermediate bytes and
// its final byte, and ESC with the one character after it (a control character after ESC is
// kept, and so is a second ESC, which begins a sequence of its own). A sequence cut off by the
// end of `s` goes too; everything else is kept as it is.
std::string without_terminal_codes(std::string_view s);
// Lines ended by CR LF, LF or CR; a final line ending adds no empty line.
std::vector<std::string> split_lines(std::string_view s);
std::string lower_ascii(std::string_view s);
// Text safe to place in HTML element content or an attribute value.
std::string html_escape(std::string_view s);
// The bytes in Base64 (RFC 4648, with padding), as a data: URI carries them.
std::string base64(std::string_view bytes);
// The same digits appended to `out`.
void append_base64(std::string& out, std::string_view bytes);
// How many digits base64 gives for `bytes` bytes.
constexpr std::size_t base64_size(std::size_t bytes) {
  return (bytes + 2) / 3 * 4;
}

// JSON text of `j`, with each byte that is not valid UTF-8 replaced by U+FFFD.
std::string json_text(const nlohmann::json& j);

// --- Files ---

// Whole file as bytes; nullopt when it cannot be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& p);
// Replaces `file` whole with `content` through a temporary file in the same folder, so that a
// reader or a crash never meets half a file; throws on failure, leaving the old file in place.
// With `owner_only` the file is readable by its owner alone from the moment it is created.
void write_file_atomically(const std::filesystem::path& file, const std::string& content,
                           bool owner_only = false);
// Windows only: a self-relative security descriptor whose protected access list lets the user
// running the app alone in (write_whole_file's owner_only); throws std::system_error.
std::vector<unsigned char> owner_only_security();
// Creates or truncates `file` and writes `content`, flushed to disk; throws std::system_error
// on failure.
void write_whole_file(const std::filesystem::path& file, const std::string& content,
                      bool owner_only = false);

// --- Command runner ---

inline constexpr double kRunTimeoutS = 600;

// How a command failed to run to its end, when it did; its exit status then tells nothing.
enum class CommandFailure {
  none,             // it ran and ended with its own exit status
  not_started,      // it could not be started (not found, not allowed, no command given)
  timed_out,        // it ran past its time-out and was killed
  not_text,         // it wrote bytes that no encoding in use reads as text
  wait_failed,      // its output or its end could not be waited for
  line_too_long,    // a followed command wrote a line longer than kFollowedLineMaxBytes
  ended_by_reader,  // a followed command's reader asked for its end
  input_failed,     // its input could not be read from its file to the region's end; it was killed
};

// Outcome of one external command. With a failure, rc is 1 and err describes the failure in
// words for the trace; the failure itself is told by `failure`, never by the words.
struct CommandResult {
  int rc = 1;
  std::string out;
  std::string err;
  CommandFailure failure = CommandFailure::none;
  bool ok() const { return failure == CommandFailure::none && rc == 0; }
};

// How captured bytes become text: strictly (a byte that no encoding in use reads fails the
// command), or as UTF-8 with U+FFFD for every invalid byte, for output that is only shown.
enum class Decoding { strict, replace };

// Runs cmd (cmd[0] found on PATH, no shell) in the product folder, in a process group (POSIX) or
// job (Windows) of its own and with no console window, capturing its output. Past timeout_s it is
// killed with everything it started.
CommandResult run(const std::vector<std::string>& cmd, double timeout_s = kRunTimeoutS,
                  Decoding decoding = Decoding::strict);
// A part of a file: `length` bytes from `offset`, or to its end when length is nullopt.
struct FileRegion {
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> length;
};
// Where run_streaming takes a command's standard input from and puts its standard output.
struct CommandStreams {
  // Standard input: these bytes, then its end; none: empty input, as run() gives.
  std::optional<FileRegion> in = std::nullopt;
  // Standard output appended to this existing file as raw bytes; none: captured as run() does.
  std::optional<std::filesystem::path> out = std::nullopt;
};
// Runs cmd as run() does, with its standard input and output streamed from and to files and
// never held in memory, byte for byte. Standard error is captured and decoded as run() does
// strictly, only its end kept (as follow_output keeps it). result.out is "" when `out` is given.
// A file that cannot be opened, an input that is no file or a region past the end of its file
// fails it as not_started with the reason; an input file that cannot be read to the region's end
// while it runs fails it as input_failed. A command that stops reading its input early loses the
// rest of it and ends with its own exit status.
CommandResult run_streaming(const std::vector<std::string>& cmd, double timeout_s,
                            const CommandStreams& streams);
// How long a followed command that has closed its output is given to exit before it is killed.
inline constexpr double kFollowedExitTimeoutS = 5;
// The longest line a followed command may write; a longer one ends it.
inline constexpr std::size_t kFollowedLineMaxBytes = 1 << 20;
// Called by follow_output with each line of standard output as it comes (decoded as run()
// decodes strictly, without its LF or CR LF), and with nothing once, when the command has run
// for its settle time without ending. Returning false ends the command.
using OutputSink = std::function<bool(const std::optional<std::string>& line)>;
// Runs cmd as run() starts it, but for as long as it lasts, handing out its standard output line
// by line; it dies with the app. The result holds its exit status and the end of its standard
// error, or a failure when it could not start, wrote output that is not text or a line that is
// too long, was ended by on_output, or did not exit within kFollowedExitTimeoutS of closing its
// output.
CommandResult follow_output(const std::vector<std::string>& cmd, double settle_s,
                            const OutputSink& on_output);
// Kills every command follow_output runs, at once; safe in a signal handler. For the app's own
// endings on POSIX, which a followed command in its own process group would otherwise outlive;
// on Windows the commands' job objects end them with the app, and this does nothing.
void end_followed_commands();
// Windows: where a program named without a folder is found, looked for in the absolute folders
// of `path_list` (PATH, ';'-separated, quotes allowed) alone, not in the app's own folder or the
// working folder. A name with an extension is taken as it is; one without gets .COM or .EXE as
// `pathext` (PATHEXT) orders them, .EXE when it names neither. nullopt when no folder has it.
std::optional<std::filesystem::path> program_on_path(
    std::string_view name, std::string_view path_list, std::string_view pathext,
    const std::function<bool(const std::filesystem::path&)>& is_file);
// Captured bytes as UTF-8 text, with CR LF and a lone CR made LF: taken as they are when they are
// valid UTF-8, else strictly decoded from the locale's encoding; nullopt when neither reads them.
std::optional<std::string> decode_output(const std::string& bytes);

// --- Windows quoting, opening a URL ---

// Starts argv[0] (found on PATH) detached, with no handles of ours; throws on failure to start.
void spawn_detached(const std::vector<std::string>& argv);
// Opens a URL with the system's ordinary opener; throws when the opener cannot be started.
void open_url_in_default_browser(const std::string& url);

// One argument as the standard Windows command-line rules read it back whole: quoted when it is
// empty or holds a space or tab, with backslashes before quotes escaped.
std::string quote_windows_arg(const std::string& arg);
// The arguments joined into one Windows command line.
std::string windows_command_line(const std::vector<std::string>& argv);

#ifdef _WIN32
// Text at the Windows API boundary: UTF-8 inside the program, UTF-16 for the system.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// The system's message for an error code, without its line ending.
std::string system_error_text(unsigned long code);
#endif

}  // namespace kestrune
